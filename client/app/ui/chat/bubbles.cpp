#include "ui/chat/bubbles.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <limits>

#include "ai/engine/ai_engine.h"
#include "chat/ai_records.h"
#include "i18n/chat_texts.h"
#include "ui/chat/bubble_menus.h"
#include "ui/chat/cards/attachment_view.h"
#include "ui/chat/cards/link_card.h"
#include "ui/chat/cards/link_fetch.h"
#include "ui/chat/chat_pane_backend.h"
#include "ui/chat/chat_rules.h"
#include "ui/chat/chat_text.h"
#include "ui/chat/chat_widgets.h"
#include "ui/chat/rich_text.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "util/app_time.h"

namespace vq::chat {

using app::ChatMessage;
using app::ChatRole;
using namespace vq::chat_texts;

namespace {

constexpr int kPadL = 13, kPadT = 8, kPadR = 13, kPadB = 6;
constexpr int kFill = std::numeric_limits<int>::max() / 4;
constexpr qint64 kLongPressMs = 500;
// A text's parts (texts between fences, code blocks) a bubble builds at most: each block
// is widgets of its own, and a text of thousands of fences would take seconds and
// hundreds of megabytes; beyond them the rest of the text shows as it was written.
constexpr qsizetype kBodyParts = 64;

int lineH(const QFont& f) {
    return static_cast<int>(std::ceil(QFontMetricsF(f).height()));
}

// Texts the service did not touch share their data with the copy the list holds.
bool sameText(const QString& a, const QString& b) {
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

bool sameMessage(const ChatMessage& a, const ChatMessage& b) {
    return a.role == b.role && a.ts == b.ts && sameText(a.text, b.text) &&
           a.attachments == b.attachments && a.actions == b.actions &&
           a.highlights == b.highlights && a.sender == b.sender && a.botLabel == b.botLabel &&
           a.botBadge == b.botBadge && a.kind == b.kind && a.targets == b.targets &&
           a.partial == b.partial && a.marks == b.marks && a.guideAction == b.guideAction &&
           a.guideActionLabel == b.guideActionLabel && a.model == b.model &&
           a.modelFrom == b.modelFrom && a.modelWhy == b.modelWhy && a.modelRoute == b.modelRoute &&
           a.modelFlagS == b.modelFlagS && a.modelFlagT == b.modelFlagT && a.judge == b.judge &&
           a.pending == b.pending && a.notSent == b.notSent && a.clientMsgId == b.clientMsgId;
}

bool sameLadder(const QList<app::ModelChoice>& a, const QList<app::ModelChoice>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].label != b[i].label) return false;
    return true;
}

// The width a part wants within `inner`: text its widest line, fill parts the whole bubble.
int partNatural(const QWidget* w, bool fill, int inner) {
    if (fill) return kFill;
    if (auto* t = qobject_cast<const RichText*>(w)) return t->widthWithin(inner);
    return w->sizeHint().width();
}

int partHeight(const QWidget* w, int width) {
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

// A header line: an icon, an optional pill, a text cut with an ellipsis.
QWidget* headerRow(const PaneEnv& env, const QString& icon, const QColor& iconColor,
                   PillLabel* pill, const QString& text, VqColorRole ink, QWidget* parent,
                   QList<PillLabel*> trailing = {}) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(new VqIcon(icon, 12, iconColor, row), 0, Qt::AlignVCenter);
    h->addSpacing(4);
    if (pill) {
        pill->setParent(row);
        h->addWidget(pill, 0, Qt::AlignVCenter);
        h->addSpacing(5);
    }
    auto* label = new VqLabel(text, ink, env.title(11.5, 700), row);
    label->setElide(true);
    h->addWidget(label, 1, Qt::AlignVCenter);
    for (PillLabel* p : trailing) {
        p->setParent(row);
        h->addSpacing(5);
        h->addWidget(p, 0, Qt::AlignVCenter);
    }
    return row;
}

PillLabel* smallPill(const PaneEnv& env, const QString& text, Ink ink, Ink fill, int weight = 700) {
    PillLabel::Look look;
    look.font = env.title(9.5, weight);
    look.ink = std::move(ink);
    look.fill = std::move(fill);
    look.radius = 6;
    look.padding = {5, 1, 5, 1};
    return new PillLabel(text, look);
}

QColor markInk(MarkPill::Ink ink) {
    switch (ink) {
        case MarkPill::Ink::successInk:
            return VqColors::successInk();
        case MarkPill::Ink::noticeInk:
            return VqColors::noticeInk();
        case MarkPill::Ink::textMuted:
            return VqColors::textMuted();
        case MarkPill::Ink::danger:
            return VqColors::danger();
        case MarkPill::Ink::aiInk:
            return VqColors::aiInk();
        case MarkPill::Ink::accent:
            break;
    }
    return VqColors::accent();
}

// The "@" names of a text as the marks take them; kind 1 names the signed-in user.
QList<MentionRange> mentionsIn(const app::rooms::MentionPaint& paint, const QString& text) {
    if (!text.contains(u'@')) return {};
    QList<MentionRange> out;
    for (const app::rooms::MentionRange& r : paint.ranges(text))
        out.append({static_cast<int>(r.start), static_cast<int>(r.end), r.me ? 1 : 0});
    return out;
}

// Under a message its host did not take: why, then sending it again and taking it back
// to edit (only where the pane has a composer to take it).
class NotSentBar : public QWidget {
  public:
    NotSentBar(const PaneEnv& env, const app::PostRefusal& why, bool editable, QWidget* parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("notSent"));
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
        reason_ = new VqLabel(breakableRuns(notSentText(why)), &VqColors::dangerInk,
                              env.body(12, 600), this);
        reason_->setObjectName(QStringLiteral("notSentReason"));
        reason_->setWordWrap(true);
        again_ = button(env, vq::tr(kSendAgain), QStringLiteral("refresh"));
        again_->setObjectName(QStringLiteral("sendAgain"));
        if (editable) {
            edit_ = button(env, vq::tr(kEditUnsent), QStringLiteral("edit"));
            edit_->setObjectName(QStringLiteral("editUnsent"));
        }
    }
    TextButton* again() const { return again_; }
    TextButton* edit() const { return edit_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return reason_->heightForWidth(std::max(1, width)) + kGap + rowHeight();
    }
    QSize sizeHint() const override {
        const QFontMetricsF fm(reason_->font());
        int w = rowWidth();
        for (const QString& line : reason_->text().split(u'\n'))
            w = std::max(w, static_cast<int>(std::ceil(fm.horizontalAdvance(line))) + 1);
        return {w, heightForWidth(w)};
    }

  protected:
    void resizeEvent(QResizeEvent*) override {
        const int h = reason_->heightForWidth(std::max(1, width()));
        reason_->setGeometry(0, 0, width(), h);
        int x = 0;
        for (TextButton* b : {again_, edit_}) {
            if (!b) continue;
            const QSize s = b->sizeHint();
            b->setGeometry(x, h + kGap, s.width(), s.height());
            x += s.width() + kGap;
        }
    }

  private:
    static constexpr int kGap = 6;
    TextButton* button(const PaneEnv& env, const QString& text, const QString& icon) {
        TextButton::Look look;
        look.font = env.body(12.5, 600);
        look.ink = [] { return VqColors::accentInk(); };
        look.outline = [] { return withAlpha(VqColors::accentInk(), 0.45); };
        look.icon = icon;
        look.iconSize = 14;
        look.padding = vqDensePadding({10, 4, 10, 4}, kVqCompact);
        look.minimum = vqDenseMinimum({48, 40}, kVqCompact);
        return new TextButton(text, look, this);
    }
    int rowHeight() const {
        int h = 0;
        for (TextButton* b : {again_, edit_})
            if (b) h = std::max(h, b->sizeHint().height());
        return h;
    }
    int rowWidth() const {
        int w = 0;
        for (TextButton* b : {again_, edit_})
            if (b) w += b->sizeHint().width() + (w > 0 ? kGap : 0);
        return w;
    }

    VqLabel* reason_ = nullptr;
    TextButton* again_ = nullptr;
    TextButton* edit_ = nullptr;
};

QString baseName(const QString& path) {
    QString p = path;
    while (p.endsWith(u'/') || p.endsWith(u'\\')) p.chop(1);
    const qsizetype cut = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
    return cut < 0 ? p : p.mid(cut + 1);
}

}  // namespace

bool sameLook(const BubbleSpec& a, const BubbleSpec& b) {
    return a.index == b.index && a.findTerms == b.findTerms && a.highlighted == b.highlighted &&
           a.judgeAction == b.judgeAction && a.modelAction == b.modelAction &&
           sameLadder(a.ladder, b.ladder) && sameMessage(a.message, b.message) &&
           a.mentions.roster() == b.mentions.roster() &&
           a.mentions.meLabel() == b.mentions.meLabel();
}

MessageForm formOf(const ChatMessage& m) {
    if (m.role == ChatRole::system) return MessageForm::notice;
    if (isProcessMsg(m)) return MessageForm::folded;
    const QString kind = m.kind.value_or(QString());
    if (m.role == ChatRole::user && (kind == u"model_redo" || kind == u"judge_redo"))
        return MessageForm::none;
    if (m.role == ChatRole::assistant && m.text.isEmpty() && m.actions.isEmpty())
        return MessageForm::none;
    return MessageForm::bubble;
}

QWidget* makeDateChip(const PaneEnv& env, qint64 secs, QWidget* parent) {
    PillLabel::Look look;
    look.font = env.body(11, 600);
    look.ink = [] { return QColor(Qt::white); };
    look.fill = [] { return QColor(0, 0, 0, 0x2E); };
    look.radius = 12;
    look.padding = {12, 3, 12, 3};
    auto* chip = new PillLabel(dateLabel(secs, env.time ? env.time->nowMs() : 0, currentLang()),
                               look, parent);
    chip->setObjectName(QStringLiteral("dateChip"));
    return chip;
}

// ---- MessageBubble

MessageBubble::MessageBubble(PaneEnvPtr env, const BubbleSpec& spec, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), spec_(spec) {
    setObjectName(QStringLiteral("bubble"));
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    rebuild(spec, true);
}

MessageBubble::~MessageBubble() = default;

void MessageBubble::setSpec(const BubbleSpec& spec) {
    if (sameLook(spec, spec_)) return;
    const BubbleSpec old = spec_;
    spec_ = spec;
    rebuild(old, false);
}

void MessageBubble::clearHead() {
    qDeleteAll(head_);
    head_.clear();
}

// A rebuild runs its phases in the order the parts stand, top to bottom: the head (headers,
// chips, marks, sender, attachments), the body, the link preview, the action log, the guide button.
void MessageBubble::rebuild(const BubbleSpec& old, bool first) {
    const ChatMessage& m = spec_.message;
    mine_ = isMine(m, env_->email);
    coop_ = coopKind(m) != Coop::none;
    cleaned_ = cleanText(m.text);
    setGraphicsEffect(nullptr);
    if (m.modelFlagS) {
        auto* fade = new QGraphicsOpacityEffect(this);
        fade->setOpacity(0.6);
        setGraphicsEffect(fade);
    }

    clearHead();
    parts_.clear();
    const QString name = m.sender && !m.sender->isEmpty()
                             ? env_->backend->shortDisplayName(*m.sender)
                             : QStringLiteral("?");
    addHeader(name);
    addRerunChip();
    addMarks();
    addSender(name);
    addAttachments();
    rebuildBody();
    rebuildLinkPreview();
    rebuildActionLog();
    rebuildGuideButton();
    rebuildNotSent();

    for (const Part& p : parts_) showPlaced(p.w);
    Q_UNUSED(old);
    Q_UNUSED(first);
    setAccessibleName(cleaned_);
    updateGeometry();
    // Placed once the item has given it its width: not at the size it was born with.
    if (testAttribute(Qt::WA_Resized)) place(width(), true);
    update();
}

void MessageBubble::addHead(QWidget* w, int gap) {
    head_.append(w);
    parts_.append({w, gap, false});
}

// 1: a query or order header, or the bot that wrote the answer.
void MessageBubble::addHeader(const QString& name) {
    const ChatMessage& m = spec_.message;
    const Coop coop = coopKind(m);
    if (coop == Coop::query) {
        auto* pill = smallPill(
            *env_, vq::tr(kAiQueryPill), [] { return VqColors::aiInk(); },
            [] { return withAlpha(kAiOrange, 0.18); }, 800);
        addHead(headerRow(*env_, QStringLiteral("query"), VqColors::aiInk(), pill,
                          trArg(kAiQueryLine, name), &VqColors::aiInk, this),
                3);
    } else if (coop == Coop::order) {
        auto* pill = smallPill(
            *env_, vq::tr(kAiOrderPill), [] { return VqColors::aiInk(); },
            [] { return withAlpha(kAiOrange, 0.18); }, 800);
        const QString targets = m.targets.isEmpty() ? vq::tr(kAllBots) : m.targets.join(u", ");
        addHead(headerRow(*env_, QStringLiteral("order"), VqColors::aiInk(), pill,
                          trArg(kAiOrderLine, name, targets), &VqColors::aiInk, this),
                3);
    } else if (m.role != ChatRole::user && m.botLabel) {
        QList<PillLabel*> trailing;
        const QString badge = botBadgeShown(env_->backend->displayBotBadge(
            m.botBadge.value_or(QString()), m.botLabel.value_or(QString())));
        if (!badge.isEmpty())
            trailing.append(smallPill(
                *env_, badge, [] { return VqColors::accent(); },
                [] { return withAlpha(VqColors::accent(), 0.12); }));
        const QString kind = m.kind.value_or(QString());
        auto aiPill = [&](const QString& t) {
            return smallPill(
                *env_, t, [] { return VqColors::aiInk(); }, [] { return VqColors::aiBg(); });
        };
        if (kind == u"ai_order_reply")
            trailing.append(aiPill(vq::tr(m.partial ? kInProgress : kOrderResult)));
        else if (kind == u"ai_reply")
            trailing.append(aiPill(vq::tr(kQueryReply)));
        const QString label = m.botLabel->isEmpty() ? QStringLiteral("AI") : *m.botLabel;
        addHead(headerRow(*env_, QStringLiteral("ai_bot"), VqColors::accent(), nullptr, label,
                          &VqColors::accent, this, trailing),
                3);
    }
}

// 2: the model the answer was run again on.
void MessageBubble::addRerunChip() {
    const ChatMessage& m = spec_.message;
    if (m.role == ChatRole::user || !m.modelRoute || m.modelRoute->isEmpty()) return;
    PillLabel::Look look;
    look.font = env_->body(10.5, 700);
    look.ink = [] { return VqColors::accentInk(); };
    look.fill = [] { return withAlpha(VqColors::accent(), 0.14); };
    look.radius = 7;
    look.padding = {6, 1, 6, 1};
    auto* chip = new PillLabel(trArg(kRerunOn, app::modelLabelAny(*m.modelRoute)), look, this);
    chip->setObjectName(QStringLiteral("rerunChip"));
    addHead(chip, 3);
}

// 3: the marks line.
void MessageBubble::addMarks() {
    const ChatMessage& m = spec_.message;
    if (m.role == ChatRole::user || !m.marks) return;
    const QList<MarkPill> pills = markPills(m.marks);
    if (pills.isEmpty()) return;
    auto* wrap = new PillWrap(this);
    wrap->setObjectName(QStringLiteral("marks"));
    for (const MarkPill& mp : pills) {
        const MarkPill::Ink ink = mp.ink;
        const double alpha = mp.fillAlpha;
        Ink fill = ink == MarkPill::Ink::aiInk
                       ? Ink([] { return VqColors::aiBg(); })
                       : Ink([ink, alpha] { return withAlpha(markInk(ink), alpha); });
        wrap->addPill(smallPill(
            *env_, mp.text, [ink] { return markInk(ink); }, fill));
    }
    addHead(wrap, 3);
}

// 4: another person's name.
void MessageBubble::addSender(const QString& name) {
    if (spec_.message.role != ChatRole::user || mine_) return;
    auto* sender = new VqLabel(name, &VqColors::accentInk, env_->title(11.5, 700), this);
    sender->setObjectName(QStringLiteral("senderName"));
    addHead(sender, 3);
}

// 5: attachments: their views over the pane's source, else the file name.
void MessageBubble::addAttachments() {
    for (const QString& a : spec_.message.attachments) {
        if (cards::AttachmentSource* source = env_->attachments.get()) {
            auto* view = new cards::AttachmentView(a, env_->currentThreadId.value_or(QString()),
                                                   *source, this);
            view->setObjectName(QStringLiteral("attachment"));
            connect(view, &cards::AttachmentView::contentChanged, this, [this] {
                updateGeometry();
                if (testAttribute(Qt::WA_Resized)) place(width(), true);
                if (env_->relayout) env_->relayout(this);
            });
            addHead(view, 4);
            continue;
        }
        auto* file =
            new VqLabel(baseName(a), &VqColors::textSecondary, env_->body(12.5, 600), this);
        file->setObjectName(QStringLiteral("attachment"));
        file->setElide(true);
        addHead(file, 4);
    }
}

// 6: the text, split at fences; texts and code blocks are reused in place.
void MessageBubble::rebuildBody() {
    const ChatMessage& m = spec_.message;
    QList<QWidget*> oldBody = body_;
    body_.clear();
    if (!m.text.isEmpty()) {
        const QList<TextPart> textParts = splitFences(cleaned_, kBodyParts);
        for (qsizetype i = 0; i < textParts.size(); ++i) {
            const TextPart& tp = textParts[i];
            QWidget* reuse = i < oldBody.size() ? oldBody[i] : nullptr;
            if (tp.code) {
                auto* block = qobject_cast<CodeBlock*>(reuse);
                if (block) {
                    oldBody[i] = nullptr;
                    if (block->code() != tp.text) block->setCode(tp.lang, tp.text);
                } else {
                    block = new CodeBlock(env_, tp.lang, tp.text, this);
                    connect(block, &CodeBlock::menuRequested, this,
                            [this, block](QPoint at) { openSelectionMenu(block->body(), at); });
                    connect(block, &CodeBlock::bubbleMenuRequested, this, &MessageBubble::openMenu);
                }
                body_.append(block);
                parts_.append({block, 6, true});
            } else {
                auto* text = qobject_cast<RichText*>(reuse);
                if (text)
                    oldBody[i] = nullptr;
                else {
                    text = new RichText(env_, this);
                    connect(text, &RichText::menuRequested, this,
                            [this, text](QPoint at) { openSelectionMenu(text, at); });
                    connect(text, &RichText::bubbleMenuRequested, this, &MessageBubble::openMenu);
                }
                text->setRuns(styleRuns(tp.text, spec_.findTerms, m.highlights,
                                        mentionsIn(spec_.mentions, tp.text)),
                              {14, 1.45, &VqColors::textPrimary});
                body_.append(text);
                parts_.append({text, 6, false});
            }
        }
    }
    qDeleteAll(oldBody);
}

// 7: the first link's preview card, once the pane's cache has a preview for it (no space
// before); the cache's notice rebuilds the bubble.
void MessageBubble::rebuildLinkPreview() {
    const ChatMessage& m = spec_.message;
    delete link_;
    link_ = nullptr;
    const QStringList urls = m.text.isEmpty() ? QStringList() : extractUrls(m.text);
    previewUrl_ = urls.isEmpty() ? QString() : urls.first();
    cards::LinkPreviewCache* cache = env_->linkPreviews.get();
    if (!cache || previewUrl_.isEmpty()) return;
    if (!previewWatch_) {
        previewWatch_ =
            connect(cache, &cards::LinkPreviewCache::changed, this, [this](const QString& url) {
                if (url != previewUrl_) return;
                rebuild(spec_, false);
                if (env_->relayout) env_->relayout(this);
            });
    }
    const cards::LinkPreviewEntry& entry = cache->request(previewUrl_);
    if (!entry.done || !entry.meta) return;
    const auto env = env_;
    link_ = new cards::LinkPreviewCard(
        previewUrl_, *cache, [env](const QUrl& url) { env->backend->openUrl(url); }, this);
    link_->setObjectName(QStringLiteral("linkPreview"));
    // The card keeps its own 6 above.
    if (!parts_.isEmpty()) parts_.last().gapAfter = 0;
    parts_.append({link_, 6, false});
}

// 8: what the AI did.
void MessageBubble::rebuildActionLog() {
    const ChatMessage& m = spec_.message;
    const bool wantsLog =
        m.role != ChatRole::user && (!m.actions.isEmpty() || (m.model && !m.model->isEmpty()) ||
                                     (m.judge && !m.judge->isEmpty()));
    std::function<void()> onJudge, onModel;
    if (spec_.judgeAction) {
        const auto env = env_;
        onJudge = [env] {
            if (env->currentThreadId) env->backend->reclassAsTask(*env->currentThreadId);
        };
    }
    if (spec_.modelAction) {
        const auto env = env_;
        onModel = [env] {
            if (env->openModelSheet) env->openModelSheet();
        };
    }
    ActionLog::Input in{m.actions, m.judge, m.model, m.modelFrom, m.modelWhy, m.modelFlagT};
    if (wantsLog) {
        if (log_)
            log_->setInput(in, onJudge, onModel);
        else
            log_ = new ActionLog(env_, in, spec_.ladder, onJudge, onModel, this);
        parts_.append({log_, 0, true});
    } else {
        delete log_;
        log_ = nullptr;
    }
}

// 9: a guide chat's button.
void MessageBubble::rebuildGuideButton() {
    const ChatMessage& m = spec_.message;
    delete guide_;
    guide_ = nullptr;
    if (m.role == ChatRole::user || !m.guideAction) return;
    TextButton::Look look;
    look.font = env_->body(13, 600);
    look.ink = [] { return VqColors::accent(); };
    look.outline = [] { return withAlpha(VqColors::accent(), 0.6); };
    look.icon = QStringLiteral("guide");
    look.iconSize = 16;
    // Compact density: 12 at the sides, 6 less 8 above and below, at least 56 by 32.
    look.padding = vqDensePadding({12, 6, 12, 6}, kVqCompact);
    look.minimum = vqDenseMinimum({64, 40}, kVqCompact);
    const QString label =
        m.guideActionLabel && !m.guideActionLabel->isEmpty() ? *m.guideActionLabel : *m.guideAction;
    guide_ = new TextButton(label, look, this);
    guide_->setObjectName(QStringLiteral("guideAction"));
    const auto env = env_;
    connect(guide_, &QAbstractButton::clicked, this,
            [env, id = *m.guideAction] { env->backend->requestGuideAction(id); });
    if (!parts_.isEmpty()) parts_.last().gapAfter = std::max(parts_.last().gapAfter, 6);
    parts_.append({guide_, 2, false});
}

// 10: a message its host did not take: why, and what the user can do with it.
void MessageBubble::rebuildNotSent() {
    const ChatMessage& m = spec_.message;
    delete notSent_;
    notSent_ = nullptr;
    if (m.role != ChatRole::user || !m.notSent || !m.clientMsgId) return;
    // The thread is the pane's at the click: the bubble may be built before the pane
    // names its thread.
    const auto env = env_;
    auto* bar = new NotSentBar(*env_, *m.notSent, bool(env_->putBack), this);
    const QString cid = *m.clientMsgId;
    connect(bar->again(), &QAbstractButton::clicked, this, [env, cid] {
        if (const std::optional<QString> threadId = env->currentThreadId)
            env->backend->sendAgain(*threadId, cid);
    });
    if (TextButton* edit = bar->edit())
        connect(edit, &QAbstractButton::clicked, this, [env, cid] {
            const std::optional<QString> threadId = env->currentThreadId;
            if (!threadId || !env->putBack) return;
            if (const auto back = env->backend->takeBackUnsent(*threadId, cid))
                env->putBack(*threadId, *back);
        });
    notSent_ = bar;
    if (!parts_.isEmpty()) parts_.last().gapAfter = std::max(parts_.last().gapAfter, 6);
    parts_.append({bar, 2, false});
}

int MessageBubble::contentNatural(int inner) const {
    int w = 0;
    for (const Part& p : parts_) w = std::max(w, partNatural(p.w, p.fill, inner));
    if (spec_.message.ts > 0) {
        const QFontMetricsF fm(env_->body(10));
        const int time =
            static_cast<int>(std::ceil(fm.horizontalAdvance(QStringLiteral("00:00")))) +
            (spec_.message.pending || spec_.message.notSent ? 14 : 0);
        w = std::max(w, time);
    }
    return w;
}

int MessageBubble::widthFor(int maxWidth) const {
    const int limit = static_cast<int>(std::floor(520 * env_->widthFactor));
    const int outer = std::min(maxWidth, limit);
    const int inner = std::max(1, outer - kPadL - kPadR);
    return std::min(inner, contentNatural(inner)) + kPadL + kPadR;
}

int MessageBubble::place(int width, bool apply) const {
    const int inner = std::max(1, width - kPadL - kPadR);
    int y = kPadT;
    for (qsizetype i = 0; i < parts_.size(); ++i) {
        const Part& p = parts_[i];
        int w = inner;
        if (!p.fill && !qobject_cast<RichText*>(p.w) && !p.w->hasHeightForWidth())
            w = std::min(inner, p.w->sizeHint().width());
        const int h = partHeight(p.w, w);
        if (apply) p.w->setGeometry(kPadL, y, w, h);
        y += h;
        if (i + 1 < parts_.size()) y += p.gapAfter;
    }
    if (spec_.message.ts > 0) y += 2 + lineH(env_->body(10));
    return y + kPadB;
}

int MessageBubble::heightForWidth(int width) const {
    return place(width, false);
}

QSize MessageBubble::sizeHint() const {
    const int w = widthFor(kFill);
    return {w, heightForWidth(w)};
}

void MessageBubble::resizeEvent(QResizeEvent*) {
    place(width(), true);
}

QColor MessageBubble::borderColor() const {
    if (spec_.highlighted) return kAiOrange;
    if (mine_) return {};
    return coop_ ? VqColors::aiBorder() : VqColors::cardBorder();
}

double MessageBubble::borderWidth() const {
    if (spec_.highlighted) return 1.6;
    return mine_ ? 0 : 1;
}

void MessageBubble::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double bw = borderWidth();
    const QRectF r = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
    // 14 at the top and on the far side's bottom, 4 at the sender's bottom corner.
    const double tl = 14, tr = 14, bl = mine_ ? 14 : 4, br = mine_ ? 4 : 14;
    QPainterPath path;
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    path.quadTo(r.right(), r.top(), r.right(), r.top() + tr);
    path.lineTo(r.right(), r.bottom() - br);
    path.quadTo(r.right(), r.bottom(), r.right() - br, r.bottom());
    path.lineTo(r.left() + bl, r.bottom());
    path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bl);
    path.lineTo(r.left(), r.top() + tl);
    path.quadTo(r.left(), r.top(), r.left() + tl, r.top());
    const QColor fill =
        mine_ ? VqColors::myBubble() : (coop_ ? VqColors::aiBg() : VqColors::panel());
    p.setBrush(fill);
    p.setPen(bw > 0 ? QPen(borderColor(), bw) : Qt::NoPen);
    p.drawPath(path);

    const ChatMessage& m = spec_.message;
    if (m.ts > 0) {
        const QFont f = env_->body(10);
        const QColor ink = mine_ ? VqColors::myBubbleTime() : VqColors::textMuted();
        const QString time = fmtBubbleTime(m.ts);
        const QFontMetricsF fm(f);
        const double h = fm.height();
        const double y = height() - kPadB - h;
        double x = width() - kPadR - fm.horizontalAdvance(time);
        p.setFont(f);
        p.setPen(ink);
        p.drawText(QRectF(x, y, fm.horizontalAdvance(time) + 1, h), Qt::AlignVCenter, time);
        if (m.pending || m.notSent) {
            x -= 11 + 3;
            const QPixmap mark =
                m.notSent ? VqIcon::pixmap(QStringLiteral("error"), 11, VqColors::dangerInk(),
                                           devicePixelRatioF())
                          : VqIcon::pixmap(QStringLiteral("clock"), 11, ink, devicePixelRatioF());
            p.drawPixmap(QPointF(x, y + (h - 11) / 2), mark);
        }
    }
}

QList<RichText*> MessageBubble::texts() const {
    QList<RichText*> out;
    for (QWidget* w : body_)
        if (auto* t = qobject_cast<RichText*>(w)) out.append(t);
    return out;
}

QList<CodeBlock*> MessageBubble::codeBlocks() const {
    QList<CodeBlock*> out;
    for (QWidget* w : body_)
        if (auto* c = qobject_cast<CodeBlock*>(w)) out.append(c);
    return out;
}

QStringList MessageBubble::menuItems() const {
    QStringList items;
    if (!cleaned_.isEmpty()) items << QStringLiteral("copy");
    if (!extractUrls(cleaned_).isEmpty()) items << QStringLiteral("links");
    return items;
}

void MessageBubble::openMenu(QPoint globalPos) {
    const QStringList items = menuItems();
    if (items.isEmpty()) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("bubbleMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 40px; padding: 0 16px; }"));
    const QStringList urls = extractUrls(cleaned_);
    for (const QString& key : items) {
        QString text;
        QString icon;
        if (key == u"copy") {
            text = vq::tr(kCopyMessage);
            icon = QStringLiteral("copy");
        } else {
            text = urls.size() == 1 ? vq::tr(kCopyLink)
                                    : trArg(kCopyLinks, QString::number(urls.size()));
            icon = QStringLiteral("link");
        }
        QAction* a = menu->addAction(
            QIcon(VqIcon::pixmap(icon, 16, VqColors::textSecondary(), devicePixelRatioF())), text);
        a->setObjectName(key);
        connect(a, &QAction::triggered, this, [this, key] { runMenuChoice(key); });
    }
    env_->takeMenu(menu);
    menu->popup(globalPos);
}

void MessageBubble::runMenuChoice(const QString& choice) {
    if (choice == u"copy")
        QGuiApplication::clipboard()->setText(cleaned_);
    else if (choice == u"links")
        QGuiApplication::clipboard()->setText(extractUrls(cleaned_).join(u'\n'));
    else
        return;
    if (isVisible() && env_->snack) env_->snack(vq::tr(kCopiedMessage), 1000);
}

void MessageBubble::openSelectionMenu(RichText* text, QPoint globalPos) {
    const QString selection = text ? text->selectedText().trimmed() : QString();
    const ChatMessage& m = spec_.message;
    SelectionFacts facts;
    facts.selection = selection;
    facts.wholeText = m.text;
    facts.highlighted = !selection.isEmpty() && m.highlights.contains(selection);
    facts.roomCurrent = env_->currentRoomId.has_value();
    const QStringList keys = selectionMenuKeys(facts);
    if (keys.isEmpty()) return;

    const auto env = env_;
    const std::optional<QString> threadId = env_->currentThreadId;
    const int index = spec_.index;
    QList<MenuItem> items;
    for (const QString& key : keys) {
        MenuItem item;
        item.key = key;
        if (key == u"copy") {
            item.text = vq::tr(kCopy);
            item.run = [selection] { QGuiApplication::clipboard()->setText(selection); };
        } else if (key == u"highlight") {
            item.text = vq::tr(facts.highlighted ? kUnhighlight : kHighlight);
            item.run = [env, threadId, index, selection] {
                if (threadId) env->backend->toggleHighlight(*threadId, index, selection);
            };
        } else if (key == u"copyAll") {
            item.text = vq::tr(kCopyAll);
            item.run = [whole = m.text] { QGuiApplication::clipboard()->setText(whole); };
        } else if (key == u"quote") {
            item.text = vq::tr(kQuoteForAi);
            app::ChatQuote quote;
            quote.text = m.text;
            quote.fromAi = m.role != ChatRole::user;
            if (m.role != ChatRole::user)
                quote.speaker =
                    m.botLabel && !m.botLabel->isEmpty() ? *m.botLabel : QStringLiteral("AI");
            else
                quote.speaker = mine_ ? vq::tr(kMe) : env_->backend->shortDisplayName(*m.sender);
            item.run = [env, quote] {
                if (env->currentRoomId && env->quote) env->quote(*env->currentRoomId, quote);
            };
        } else if (key == u"askAi") {
            item.text = vq::tr(kAskAi);
            item.run = [env, selection] { env->backend->askAiAbout(selection); };
        } else {
            item.text = vq::tr(kOtherAi);
            item.run = [env, selection] {
                if (env->showSheet) env->showSheet(makeOtherAiSheet(env, selection));
            };
        }
        items.append(item);
    }
    auto* menu = new SelectionMenu(env_, items, this);
    env_->takeMenu(menu);
    menu->popupAt(globalPos);
}

void MessageBubble::contextMenuEvent(QContextMenuEvent* e) {
    openMenu(e->globalPos());
}

void MessageBubble::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        const QPoint at = e->globalPosition().toPoint();
        longPress_ = env_->time->after(kLongPressMs, this, [this, at] { openMenu(at); });
    }
    QWidget::mousePressEvent(e);
}

void MessageBubble::mouseReleaseEvent(QMouseEvent* e) {
    longPress_.reset();
    QWidget::mouseReleaseEvent(e);
}

// ---- NoticePill

NoticePill::NoticePill(PaneEnvPtr env, const QString& text, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("notice"));
    label_ = new VqLabel(QString(), &VqColors::noticeInk, env_->body(12.5), this);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    setText(text);
}

void NoticePill::setText(const QString& text) {
    const QString cleaned = cleanText(text);
    failure_ = isFailureNotice(cleaned);
    label_->setText(cleaned);
    label_->setColorRole(failure_ ? &VqColors::dangerInk : &VqColors::noticeInk);
    setAccessibleName(cleaned);
    updateGeometry();
    update();
}

QColor NoticePill::fill() const {
    return failure_ ? VqColors::tint(VqColors::danger()) : VqColors::tint(kAiOrange);
}

int NoticePill::widthFor(int maxWidth) const {
    const QFontMetricsF fm(label_->font());
    int natural = 0;
    for (const QString& line : label_->text().split(u'\n'))
        natural = std::max(natural, static_cast<int>(std::ceil(fm.horizontalAdvance(line))));
    return std::min(maxWidth, natural + 28 + 2);
}

int NoticePill::heightForWidth(int width) const {
    return label_->heightForWidth(std::max(1, width - 28)) + 20;
}

void NoticePill::resizeEvent(QResizeEvent*) {
    label_->setGeometry(14, 10, std::max(1, width() - 28), std::max(1, height() - 20));
}

void NoticePill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill());
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

// ---- FoldedProcess

FoldedProcess::FoldedProcess(PaneEnvPtr env, const ChatMessage& m, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    setObjectName(QStringLiteral("processBlock"));
    setCursor(Qt::PointingHandCursor);
    line_ = new VqLabel(QString(), &VqColors::textSecondary, env_->body(11.5), this);
    line_->setElide(true);
    line_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setMessage(m);
}

QString FoldedProcess::summary() const {
    const QString s = processSummary(m_);
    return auto_ ? QString::fromUtf8("시스템 · ") + s : s;
}

void FoldedProcess::setMessage(const ChatMessage& m) {
    m_ = m;
    failed_ = processFailed(m.text);
    auto_ = isAutoSystemMsg(m);
    line_->setText(cleanText(summary()));
    line_->setColorRole(failed_ ? &VqColors::dangerInk
                                : (auto_ ? &VqColors::noticeInk : &VqColors::textSecondary));
    setAccessibleName(line_->text());
    if (full_) full_->setPlain(cleanText(m.text), {11.5, 1.5, &VqColors::textSecondary});
    updateGeometry();
    update();
}

void FoldedProcess::setExpanded(bool expanded) {
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    if (expanded_) {
        full_ = new RichText(env_, this);
        full_->setPlain(cleanText(m_.text), {11.5, 1.5, &VqColors::textSecondary});
        showPlaced(full_);
    } else {
        delete full_;
        full_ = nullptr;
    }
    updateGeometry();
    resizeEvent(nullptr);
    update();
    if (env_->relayout) env_->relayout(this);
}

QColor FoldedProcess::accent() const {
    if (failed_) return VqColors::danger();
    if (auto_) return kAiOrange;
    return VqColors::textMuted();
}

int FoldedProcess::heightForWidth(int width) const {
    int h = 8 + std::max(lineH(line_->font()), lineH(env_->body(10))) + 8;
    if (full_) h += 4 + full_->heightForWidth(std::max(1, width - 24));
    return h;
}

void FoldedProcess::resizeEvent(QResizeEvent*) {
    const int lh = std::max(lineH(line_->font()), lineH(env_->body(10)));
    const QFontMetricsF fm(env_->body(10));
    const int arrow = static_cast<int>(std::ceil(fm.horizontalAdvance(QString::fromUtf8("▾"))));
    line_->setGeometry(12 + arrow + 7, 8, std::max(1, width() - 24 - arrow - 7), lh);
    if (full_) {
        const int w = std::max(1, width() - 24);
        full_->setGeometry(12, 8 + lh + 4, w, full_->heightForWidth(w));
    }
}

void FoldedProcess::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::tint(accent()));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QFont f = env_->body(10);
    p.setFont(f);
    p.setPen(line_->color());
    const int lh = std::max(lineH(line_->font()), lineH(f));
    p.drawText(QRectF(12, 8, 20, lh), Qt::AlignVCenter | Qt::AlignLeft,
               QString::fromUtf8(expanded_ ? "▾" : "▸"));
}

void FoldedProcess::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        setExpanded(!expanded_);
}

// ---- MessageItem

MessageItem::MessageItem(PaneEnvPtr env, const Spec& spec, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), spec_(spec) {
    setObjectName(QStringLiteral("messageItem"));
    build(spec, true);
}

bool MessageItem::sameAs(const Spec& spec) const {
    return spec.dateChip == spec_.dateChip && spec.regenerate == spec_.regenerate &&
           sameLook(spec.bubble, spec_.bubble);
}

void MessageItem::setSpec(const Spec& spec) {
    if (sameAs(spec)) return;
    const Spec old = spec_;
    spec_ = spec;
    build(old, false);
}

void MessageItem::build(const Spec& old, bool first) {
    const ChatMessage& m = spec_.bubble.message;
    // The day chip.
    if (first || old.dateChip != spec_.dateChip || old.bubble.message.ts != m.ts) {
        delete chip_;
        chip_ = spec_.dateChip ? makeDateChip(*env_, m.ts, this) : nullptr;
        if (chip_) showPlaced(chip_);
    }
    // The message itself, kept when its form stays.
    const MessageForm form = formOf(m);
    if (form != form_ || first) {
        delete bubble_;
        delete notice_;
        delete folded_;
        bubble_ = nullptr;
        notice_ = nullptr;
        folded_ = nullptr;
        form_ = form;
        switch (form) {
            case MessageForm::notice:
                notice_ = new NoticePill(env_, m.text, this);
                break;
            case MessageForm::folded:
                folded_ = new FoldedProcess(env_, m, this);
                break;
            case MessageForm::bubble:
                bubble_ = new MessageBubble(env_, spec_.bubble, this);
                break;
            case MessageForm::none:
                break;
        }
        for (QWidget* w : {static_cast<QWidget*>(notice_), static_cast<QWidget*>(folded_),
                           static_cast<QWidget*>(bubble_)})
            if (w) showPlaced(w);
    } else if (bubble_) {
        bubble_->setSpec(spec_.bubble);
    } else if (notice_) {
        notice_->setText(m.text);
    } else if (folded_) {
        folded_->setMessage(m);
    }
    // Regenerate under the newest answer.
    if (spec_.regenerate && !regen_) {
        TextButton::Look look;
        look.font = env_->body(13, 500);
        look.ink = [] { return VqColors::accent(); };
        look.icon = QStringLiteral("refresh");
        look.iconSize = 14;
        look.padding = {8, 4, 8, 4};
        regen_ = new TextButton(vq::tr(kRegenerate), look, this);
        regen_->setObjectName(QStringLiteral("regenerate"));
        connect(regen_, &QAbstractButton::clicked, this, &MessageItem::regenerateClicked);
        showPlaced(regen_);
    } else if (!spec_.regenerate && regen_) {
        delete regen_;
        regen_ = nullptr;
    }
    updateGeometry();
    if (testAttribute(Qt::WA_Resized)) place(width(), true);
}

int MessageItem::place(int width, bool apply) const {
    int y = 0;
    if (chip_) {
        y += 8;
        const QSize s = chip_->sizeHint();
        if (apply) chip_->setGeometry((width - s.width()) / 2, y, s.width(), s.height());
        y += s.height() + 8;
    }
    if (notice_) {
        y += 8;
        const int w = notice_->widthFor(width);
        const int h = notice_->heightForWidth(w);
        if (apply) notice_->setGeometry((width - w) / 2, y, w, h);
        y += h + 8;
    } else if (folded_) {
        y += 4;
        const int h = folded_->heightForWidth(width);
        if (apply) folded_->setGeometry(0, y, width, h);
        y += h + 4;
    } else if (bubble_) {
        y += 4;
        const int w = bubble_->widthFor(width);
        const int h = bubble_->heightForWidth(w);
        if (apply) bubble_->setGeometry(bubble_->mine() ? width - w : 0, y, w, h);
        y += h + 4;
    }
    if (regen_) {
        const QSize s = regen_->sizeHint();
        if (apply) regen_->setGeometry(0, y, s.width(), s.height());
        y += s.height();
    }
    return y;
}

int MessageItem::heightForWidth(int width) const {
    return place(width, false);
}

void MessageItem::resizeEvent(QResizeEvent*) {
    place(width(), true);
}

}  // namespace vq::chat
