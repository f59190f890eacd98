#pragma once
// What the composers over one chat service keep for the run: the unsent draft of each
// thread (its text and files), the quotes waiting in each room, and the composer whose
// field is the drafts' source of truth. Several panes may show one service: the one typed
// in owns the drafts and the others mirror them; none owns them at start.
//
//   drafts.setOwner(this);                     // the field the user types in
//   drafts.setDraft(threadId, {paths, text});  // the composer removes an emptied one
//   drafts.addQuote(roomId, quote);            // a bubble's quote action
//   drafts.putBack(threadId, text, quotes, room);  // a not-sent message taken back
//
// Every call that changes something is followed by changed(); one that changes nothing
// says nothing. Nothing is written to disk.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include "chat/chat_records.h"
#include "ui/chat/composer/composer_rules.h"

namespace vq::chat {

class Composer;

class ComposerDrafts : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    std::optional<ComposerDraft> draft(const QString& threadId) const;
    void setDraft(const QString& threadId, const ComposerDraft& draft);
    void removeDraft(const QString& threadId);
    // The composer the drafts follow (none: no pane has been typed in yet).
    const Composer* owner() const { return owner_; }
    void setOwner(const Composer* owner);

    // A room's quotes in the order they came; a blank quote, or one of the same speaker
    // and text as one already there, is not added.
    QList<app::ChatQuote> quotes(const QString& roomId) const;
    void addQuote(const QString& roomId, const app::ChatQuote& quote);
    void removeQuote(const QString& roomId, int position);
    void clearQuotes(const QString& roomId);

    // A message taken back to edit: its text after the thread's draft (a blank line
    // between), its quotes among the room's (outside a room, quoted lines before its
    // text); the composers showing the thread show it at once (putBackTo).
    void putBack(const QString& threadId, const QString& text, const QList<app::ChatQuote>& quotes,
                 bool room);

    // Every thread's draft and quotes go (the rooms they were written in were let go).
    void clear();

  signals:
    void changed();
    void putBackTo(const QString& threadId);

  private:
    QHash<QString, ComposerDraft> drafts_;
    QHash<QString, QList<app::ChatQuote>> quotes_;
    const Composer* owner_ = nullptr;
};

}  // namespace vq::chat
