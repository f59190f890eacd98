#include "ui/chat/composer/composer_drafts.h"

namespace vq::chat {

// ---- drafts

std::optional<ComposerDraft> ComposerDrafts::draft(const QString& threadId) const {
    auto it = drafts_.constFind(threadId);
    if (it == drafts_.constEnd()) return std::nullopt;
    return *it;
}

void ComposerDrafts::setDraft(const QString& threadId, const ComposerDraft& draft) {
    auto it = drafts_.find(threadId);
    if (it != drafts_.end() && *it == draft) return;
    drafts_.insert(threadId, draft);
    emit changed();
}

void ComposerDrafts::removeDraft(const QString& threadId) {
    if (drafts_.remove(threadId)) emit changed();
}

void ComposerDrafts::setOwner(const Composer* owner) {
    if (owner_ == owner) return;
    owner_ = owner;
    emit changed();
}

// ---- quotes

QList<app::ChatQuote> ComposerDrafts::quotes(const QString& roomId) const {
    if (roomId.isEmpty()) return {};
    return quotes_.value(roomId);
}

void ComposerDrafts::addQuote(const QString& roomId, const app::ChatQuote& quote) {
    if (quote.text.trimmed().isEmpty()) return;
    QList<app::ChatQuote>& list = quotes_[roomId];
    for (const auto& q : list)
        if (q.speaker == quote.speaker && q.text == quote.text) return;
    list.append(quote);
    emit changed();
}

void ComposerDrafts::removeQuote(const QString& roomId, int position) {
    auto it = quotes_.find(roomId);
    if (it == quotes_.end() || position < 0 || position >= it->size()) return;
    it->removeAt(position);
    emit changed();
}

void ComposerDrafts::clearQuotes(const QString& roomId) {
    if (!quotes_.take(roomId).isEmpty()) emit changed();
}

void ComposerDrafts::putBack(const QString& threadId, const QString& text,
                             const QList<app::ChatQuote>& quotes, bool room) {
    QString back = text;
    if (room) {
        for (const app::ChatQuote& q : quotes) addQuote(threadId, q);
    } else if (!quotes.isEmpty()) {
        QStringList quoted;
        for (const app::ChatQuote& q : quotes)
            for (const QString& line : (q.speaker + QStringLiteral(": ") + q.text).split(u'\n'))
                quoted << QStringLiteral("> ") + line;
        back = quoted.join(u'\n') + (back.isEmpty() ? QString() : QStringLiteral("\n\n") + back);
    }
    ComposerDraft d = draft(threadId).value_or(ComposerDraft{});
    if (!back.isEmpty())
        d.text = d.text.trimmed().isEmpty() ? back : d.text + QStringLiteral("\n\n") + back;
    setDraft(threadId, d);
    emit putBackTo(threadId);
}

void ComposerDrafts::clear() {
    const bool had = !drafts_.isEmpty() || !quotes_.isEmpty();
    drafts_.clear();
    quotes_.clear();
    if (had) emit changed();
}

}  // namespace vq::chat
