#include "ui/chat/chat_pane.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QRandomGenerator>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>

#include <array>
#include <cmath>

#include "i18n/chat_texts.h"
#include "ui/chat/bottom_sheet.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/cards/attachment_view.h"
#include "ui/chat/chat_rules.h"
#include "ui/chat/chat_widgets.h"
#include "ui/chat/live_ai.h"
#include "ui/chat/rule_audit_dialog.h"
#include "ui/chat/typing_bubble.h"
#include "ui/chat_font_prefs.h"
#include "ui/snack_host.h"
#include "ui/vq_icon.h"
#include "ui/vq_icon_button.h"
#include "ui/vq_label.h"
#include "ui/vq_ui_kit.h"
#include "util/app_time.h"

namespace vq::chat {

using namespace vq::chat_texts;
using app::ChatMessage;

namespace {

// A row of the list holding one child at the start (or centred), with space above and
// below, as wide as the child wants up to the bubble width.
class RowItem : public QWidget {
  public:
    RowItem(PaneEnvPtr env, QWidget* child, int above, int below, const QString& name)
        : env_(std::move(env)), child_(child), above_(above), below_(below) {
        setObjectName(name);
        child_->setParent(this);
    }
    QWidget* child() const { return child_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const int w = childWidth(width);
        return above_ +
               (child_->hasHeightForWidth() ? child_->heightForWidth(w)
                                            : child_->sizeHint().height()) +
               below_;
    }

  protected:
    void resizeEvent(QResizeEvent*) override {
        const int w = childWidth(width());
        child_->setGeometry(0, above_, w, height() - above_ - below_);
    }

  private:
    int childWidth(int width) const {
        const int limit = static_cast<int>(520 * env_->widthFactor);
        return std::min({width, limit, std::max(1, child_->sizeHint().width())});
    }
    PaneEnvPtr env_;
    QWidget* child_;
    int above_, below_;
};

// One attachment transfer: its card across the list's width (uploads lean right,
// downloads left), cancel and retry going to the service by the transfer's id.
class TransferRow : public QWidget {
  public:
    TransferRow(std::shared_ptr<ChatPaneBackend> backend, const PaneTransfer& t)
        : backend_(std::move(backend)), id_(t.id) {
        setObjectName(QStringLiteral("transferItem"));
        card_ = new cards::TransferCard(
            t.view, [this] { backend_->cancelTransfer(id_); },
            [this] { backend_->retryTransfer(id_); }, this);
        setAccessibleName(t.view.fileName);
    }
    cards::TransferCard* card() const { return card_; }
    void set(const PaneTransfer& t) {
        id_ = t.id;
        card_->set(t.view);
        setAccessibleName(t.view.fileName);
        updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return card_->hasHeightForWidth() ? card_->heightForWidth(width)
                                          : card_->sizeHint().height();
    }
    QSize sizeHint() const override { return card_->sizeHint(); }

  protected:
    void resizeEvent(QResizeEvent*) override { card_->setGeometry(rect()); }

  private:
    std::shared_ptr<ChatPaneBackend> backend_;
    QString id_;
    cards::TransferCard* card_;
};

QString messageKey(int k, const ChatMessage& m) {
    return QStringLiteral("m:%1:%2:%3:%4")
        .arg(k)
        .arg(static_cast<int>(m.role))
        .arg(m.ts)
        .arg(m.clientMsgId.value_or(QString()));
}

}  // namespace

// A label of at most two lines, cut with an ellipsis, behind an icon; a click opens the
// chat settings.
class ModeLabel : public QAbstractButton {
  public:
    ModeLabel(PaneEnvPtr env, QWidget* parent) : QAbstractButton(parent), env_(std::move(env)) {
        setObjectName(QStringLiteral("modeLabel"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    void setLabel(const QString& text) {
        setText(text);
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return std::max(18, static_cast<int>(std::ceil(lines(width - 23).size() * lineHeight())));
    }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }
    QSize minimumSizeHint() const override { return {40, heightForWidth(40)}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const double lh = lineHeight();
        const QStringList ls = lines(width() - 23);
        const double top = (height() - ls.size() * lh) / 2;
        p.drawPixmap(
            QPointF(0, top + (lh - 15) / 2),
            VqIcon::pixmap(QStringLiteral("ai_bot"), 15, VqColors::accent(), devicePixelRatioF()));
        p.setFont(env_->body(14, 700));
        p.setPen(VqColors::textPrimary());
        for (qsizetype i = 0; i < ls.size(); ++i)
            p.drawText(QRectF(23, top + i * lh, width() - 23, lh), Qt::AlignVCenter | Qt::AlignLeft,
                       ls[i]);
    }

  private:
    double lineHeight() const { return QFontMetricsF(env_->body(14, 700)).height(); }
    // The text broken into at most two lines, the second cut with an ellipsis.
    QStringList lines(int width) const {
        width = std::max(1, width);
        const QFont f = env_->body(14, 700);
        QTextLayout layout(text(), f);
        layout.beginLayout();
        QStringList out;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            if (out.size() == 1) {
                const QString rest = text().mid(line.textStart());
                out.append(QFontMetricsF(f).elidedText(rest, Qt::ElideRight, width));
                break;
            }
            out.append(text().mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        if (out.isEmpty()) out.append(QString());
        return out;
    }
    PaneEnvPtr env_;
};

// The list's items over the pane's state: transfers, the typing bubble, the messages.
class ChatPane::Items : public MessageList::Source {
  public:
    explicit Items(ChatPane& pane) : pane_(pane) {}

    int count() const override {
        const PaneState& s = pane_.state_;
        return itemCount(static_cast<int>(s.transfers.size()), s.busy,
                         static_cast<int>(s.messages.size()));
    }
    ListItem at(int i) const {
        const PaneState& s = pane_.state_;
        return itemAt(i, static_cast<int>(s.transfers.size()), s.busy,
                      static_cast<int>(s.messages.size()));
    }
    QString key(int i) const override {
        const ListItem it = at(i);
        switch (it.kind) {
            case ListItem::Kind::transfer:
                return QStringLiteral("t:") + pane_.state_.transfers[it.index].id;
            case ListItem::Kind::typing:
                return QStringLiteral("typing");
            case ListItem::Kind::message:
                break;
        }
        // Keys are asked for every built item on every change: kept while the message's
        // identity stays.
        const int k = it.index;
        const ChatMessage& m = pane_.state_.messages[k];
        if (keys_.size() <= k) keys_.resize(k + 1);
        Key& cached = keys_[k];
        if (cached.text.isEmpty() || cached.ts != m.ts || cached.role != m.role ||
            cached.cid != m.clientMsgId) {
            cached = {messageKey(k, m), m.ts, m.role, m.clientMsgId};
        }
        return cached.text;
    }
    QWidget* create(int i, QWidget* parent) override {
        const ListItem it = at(i);
        QWidget* w = nullptr;
        switch (it.kind) {
            case ListItem::Kind::transfer:
                w = new TransferRow(pane_.backend_, pane_.state_.transfers[it.index]);
                break;
            case ListItem::Kind::typing: {
                const auto& make = pane_.builders_->typingTrailing;
                QWidget* trailing = make ? make(pane_) : nullptr;
                auto env = pane_.env_;
                auto* typing = new TypingBubble(env, trailing, [env](int bound) {
                    return env->random ? env->random(bound) : 0;
                });
                w = new RowItem(pane_.env_, typing, 6, 6, QStringLiteral("typingItem"));
                break;
            }
            case ListItem::Kind::message: {
                auto* item = new MessageItem(pane_.env_, spec(it.index));
                QObject::connect(item, &MessageItem::regenerateClicked, &pane_, [p = &pane_] {
                    p->backend_->regenerate();
                    p->scrollToBottom();
                });
                w = item;
                break;
            }
        }
        w->setParent(parent);
        return w;
    }
    qsizetype weight(int i) const override {
        const ListItem it = at(i);
        return it.kind == ListItem::Kind::message ? pane_.state_.messages[it.index].text.size() : 0;
    }
    bool update(int i, QWidget* w) override {
        const ListItem it = at(i);
        if (it.kind == ListItem::Kind::message) {
            auto* item = static_cast<MessageItem*>(w);
            if (unchanged(*item, it.index)) return false;
            const MessageItem::Spec s = spec(it.index);
            if (item->sameAs(s)) return false;
            item->setSpec(s);
            return true;
        }
        if (it.kind == ListItem::Kind::transfer) {
            auto* row = static_cast<TransferRow*>(w);
            const PaneTransfer& t = pane_.state_.transfers[it.index];
            const bool changed = !(row->card()->view() == t.view);
            row->set(t);
            return changed;
        }
        return false;
    }

    // What every message's spec shares, worked out once per change of the state.
    void prepare() {
        const PaneState& s = pane_.state_;
        lastAnswer_ = -1;
        for (qsizetype k = s.messages.size() - 1; k >= 0; --k)
            if (s.messages[k].role == app::ChatRole::assistant) {
                lastAnswer_ = static_cast<int>(k);
                break;
            }
        regenerateLast_ = regenerateShown(s.busy, s.messages, s.current && s.current->guide,
                                          s.current && s.current->hostRefuses);
        pickerAvailable_ =
            s.current && s.current->isRoom && !s.current->guestRoom && !s.ladder.isEmpty();
    }

    MessageItem::Spec spec(int k) const {
        const PaneState& s = pane_.state_;
        MessageItem::Spec spec;
        BubbleSpec& b = spec.bubble;
        b.message = s.messages[k];
        b.index = k;
        if (pane_.findHits_.contains(k)) {
            b.findTerms = pane_.findTerms_;
            b.highlighted = pane_.currentHit_ == k;
        }
        const ReplyControls rc = controls(k);
        b.judgeAction = rc.judge;
        b.modelAction = rc.model && pickerAvailable_;
        b.ladder = s.ladder;
        b.mentions = s.mentions;
        spec.dateChip = dateChipBefore(s.messages, k);
        spec.regenerate = k == s.messages.size() - 1 && regenerateLast_;
        return spec;
    }

  private:
    ReplyControls controls(int k) const {
        if (k != lastAnswer_) return {};
        const PaneState& s = pane_.state_;
        ReplyContext ctx;
        ctx.hasCurrent = s.current.has_value();
        ctx.guestRoom = s.current && s.current->guestRoom;
        ctx.threadBusy = s.current && s.current->threadBusy;
        ctx.engineHasChoices = !s.ladder.isEmpty();
        return replyControls(s.messages, k, ctx);
    }
    // Whether message k draws as the item already does, checked without building its spec.
    bool unchanged(const MessageItem& item, int k) const {
        const PaneState& s = pane_.state_;
        const MessageItem::Spec& cur = item.spec();
        const BubbleSpec& b = cur.bubble;
        const bool hit = pane_.findHits_.contains(k);
        const ReplyControls rc = controls(k);
        return b.index == k && cur.dateChip == dateChipBefore(s.messages, k) &&
               cur.regenerate == (k == s.messages.size() - 1 && regenerateLast_) &&
               b.judgeAction == rc.judge && b.modelAction == (rc.model && pickerAvailable_) &&
               b.highlighted == (hit && pane_.currentHit_ == k) &&
               b.findTerms == (hit ? pane_.findTerms_ : QStringList()) &&
               b.ladder.size() == s.ladder.size() &&
               sameLook(b, BubbleSpec{s.messages[k], k, b.findTerms, b.highlighted, b.judgeAction,
                                      b.modelAction, b.ladder, s.mentions});
    }

    struct Key {
        QString text;
        qint64 ts = 0;
        app::ChatRole role = app::ChatRole::user;
        std::optional<QString> cid;
    };
    mutable QList<Key> keys_;
    int lastAnswer_ = -1;
    bool regenerateLast_ = false;
    bool pickerAvailable_ = false;
    ChatPane& pane_;
};

// ---- the pane

ChatPane::ChatPane(std::shared_ptr<ChatPaneBackend> backend, app::AppTime& time, QWidget* parent)
    : ChatPane(std::move(backend), time, nullptr, parent) {}

ChatPane::ChatPane(std::shared_ptr<ChatPaneBackend> backend, app::AppTime& time,
                   PaneBuildersPtr builders, QWidget* parent)
    : QWidget(parent),
      backend_(std::move(backend)),
      time_(time),
      builders_(builders ? std::move(builders) : std::make_shared<const PaneBuilders>()),
      env_(std::make_shared<PaneEnv>()),
      items_(std::make_unique<Items>(*this)) {
    setObjectName(QStringLiteral("chatPane"));
    env_->backend = backend_.get();
    env_->time = &time_;
    env_->attachments = builders_->attachments;
    env_->linkPreviews = builders_->linkPreviews;
    env_->quote = builders_->quote;
    env_->putBack = builders_->putBack;
    env_->random = [](int bound) {
        return bound > 0 ? int(QRandomGenerator::global()->bounded(bound)) : 0;
    };
    QPointer<ChatPane> self(this);
    env_->snack = [self](const QString& text, int ms) {
        if (self) self->snack(text, ms);
    };
    env_->showSheet = [self](QWidget* content) {
        if (self)
            self->sheet_->open(content);
        else
            delete content;
    };
    env_->closeSheet = [self] {
        if (self) self->sheet_->close();
    };
    env_->relayout = [self](QWidget* from) {
        if (self && self->list_) self->list_->relayoutFrom(from);
    };
    env_->openModelSheet = [self] {
        if (self && self->builders_->modelSheet)
            self->builders_->modelSheet(*self, self->state_.busy);
    };
    applyFont();

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    modeBar_ = buildModeBar();
    column_->addWidget(modeBar_);
    auto slotHost = [this](Slot slot) {
        auto* host = new QWidget(this);
        host->setObjectName(QStringLiteral("slot%1").arg(static_cast<int>(slot)));
        auto* l = new QVBoxLayout(host);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        slots_.insert(static_cast<int>(slot), host);
        return host;
    };
    column_->addWidget(slotHost(Slot::hostBanner));

    views_ = new QStackedLayout;
    threadView_ = new QWidget(this);
    auto* tv = new QVBoxLayout(threadView_);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(0);
    tv->addWidget(slotHost(Slot::findBar));
    listArea_ = new QWidget(threadView_);
    listStack_ = new QStackedLayout(listArea_);
    list_ = new MessageList(time_, listArea_);
    list_->setSource(items_.get());
    connect(list_, &MessageList::offsetChanged, this, &ChatPane::onScrolled);
    // Extents that change without a notice (a new width, older pages coming in) are not
    // new content.
    connect(list_, &MessageList::extentChangedQuietly, this,
            [this] { lastMax_ = list_->maxExtent(); });
    emptyView_ = buildEmptyView();
    listStack_->addWidget(list_);
    listStack_->addWidget(emptyView_);
    tv->addWidget(listArea_, 1);
    for (Slot s : {Slot::approvals, Slot::setupBanner, Slot::lowMemoryBanner, Slot::proposal,
                   Slot::composer})
        tv->addWidget(slotHost(s));
    views_->addWidget(threadView_);
    column_->addLayout(views_, 1);

    TextButton::Look look;
    look.font = env_->body(13, 600);
    look.ink = [] { return VqColors::accent(); };
    look.icon = QStringLiteral("arrow_down");
    look.iconSize = 14;
    look.gap = 5;
    look.padding = {12, 6, 14, 6};
    look.radius = 16;
    look.fill = [] { return VqColors::panel(); };
    look.outline = [] { return VqColors::cardBorder(); };
    pill_ = new TextButton(vq::tr(kNewMessage), look, listArea_);
    pill_->setObjectName(QStringLiteral("newMessagePill"));
    auto* shadow = new QGraphicsDropShadowEffect(pill_);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 70));
    pill_->setGraphicsEffect(shadow);
    pill_->hide();
    connect(pill_, &QAbstractButton::clicked, this, &ChatPane::scrollToBottom);
    listArea_->installEventFilter(this);

    sheet_ = new BottomSheet(time_, this);

    for (int i = 0; i < kPaneSlotCount; ++i)
        if (const SlotBuilder& build = builders_->builders[static_cast<size_t>(i)])
            if (QWidget* w = build(*this)) slots_.value(i)->layout()->addWidget(w);

    connect(backend_.get(), &ChatPaneBackend::changed, this, &ChatPane::onChanged);
    connect(backend_.get(), &ChatPaneBackend::appChanged, this, &ChatPane::onAppChanged);
    connect(&ChatFontPrefs::instance(), &VqPrefs::changed, this, [this] {
        applyFont();
        rebuildModeBar();
        list_->reset();
    });
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, [this] {
        list_->reset();
        update();
    });

    state_ = backend_->state();
    rebuild();
    ChatFontPrefs::instance().load();
    init();
}

ChatPane::~ChatPane() {
    backend_->stopMirror();
}

void ChatPane::applyFont() {
    const double scale = ChatFontPrefs::instance().value();
    env_->textScale = chatTextScale(1.0, scale);
    env_->widthFactor = scale;
}

QCoro::Task<> ChatPane::init() {
    QPointer<ChatPane> self(this);
    std::shared_ptr<ChatPaneBackend> backend = backend_;
    try {
        co_await backend->bindAndLoad();
        if (!self) co_return;
        state_ = backend->state();
        lastSeenId_ = state_.current ? std::optional<QString>(state_.current->id) : std::nullopt;
        emit stateTaken();
        rebuild();
        list_->jumpTo(0);
        setPill(false);
        lastMax_ = list_->maxExtent();
        co_await backend->ensureServer();
        if (!self) co_return;
        backend->startMirror();
    } catch (const std::exception& e) {
        backend->log(QStringLiteral("chat pane: start failed: ") + QString::fromUtf8(e.what()));
    }
}

void ChatPane::onChanged() {
    const PaneState next = backend_->state();
    const std::optional<QString> id =
        next.current ? std::optional<QString>(next.current->id) : std::nullopt;
    const bool changed = id != lastSeenId_;
    lastSeenId_ = id;
    if (changed && findOpen_) setFindOpen(false);
    if (changed) {
        findTerms_.clear();
        findHits_.clear();
        currentHit_.reset();
        emit threadSwitched();
    } else {
        emit contentChanged();
    }
    // While a word is being composed the list keeps the state it was built from: it
    // still builds and lays out items (a new size, older pages) from it, and a newer
    // state would list the items it has under other indices, some twice.
    if (composing_ && !changed) {
        deferred_ = true;
        emit stateTaken();
        return;
    }
    state_ = next;
    // Another thread's list starts afresh from its newest page.
    if (changed) {
        items_->prepare();
        list_->reset();
    }
    emit stateTaken();
    if (composing_) {
        deferred_ = true;
        return;
    }
    rebuild();
    afterChange(changed);
}

void ChatPane::setComposing(bool composing) {
    composing_ = composing;
    if (!composing_ && deferred_) {
        deferred_ = false;
        state_ = backend_->state();
        emit stateTaken();
        rebuild();
        afterChange(false);
    }
}

void ChatPane::afterChange(bool threadChanged) {
    if (!state_.current) {
        lastMax_ = 0;
        return;
    }
    const double newMax = list_->maxExtent();
    const FollowStep step =
        chat::afterChange(threadChanged, list_->offset(), lastMax_, newMax, pillShown_);
    if (step.jumpToBottom) {
        list_->jumpTo(0);
        setPill(false);
    } else if (step.animateToBottom) {
        if (list_->offset() > 0) list_->animateTo(0, 180);
    } else if (step.showPill) {
        setPill(true);
    }
    lastMax_ = newMax;
}

void ChatPane::onScrolled(double offset) {
    if (pillHidesAt(offset, pillShown_)) setPill(false);
}

void ChatPane::onAppChanged() {
    if (appRunning_) {
        appAgain_ = true;
    } else {
        appRounds();
    }
    rebuild();
}

namespace {

// One step of an app round: a failure is logged and leaves the round's other steps.
QCoro::Task<> appStep(std::shared_ptr<ChatPaneBackend> backend, QCoro::Task<> step) {
    try {
        co_await std::move(step);
    } catch (const std::exception& e) {
        backend->log(QStringLiteral("chat pane: app notice: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

QCoro::Task<> ChatPane::appRounds() {
    QPointer<ChatPane> self(this);
    std::shared_ptr<ChatPaneBackend> backend = backend_;
    appRunning_ = true;
    do {
        appAgain_ = false;
        // The server, the withdrawn-host check and the host sync start together: none
        // waits for another, and one that fails (no overlay address yet) leaves the others.
        auto server = appStep(backend, backend->ensureServer());
        auto reconcile = appStep(
            backend,
            [](std::shared_ptr<ChatPaneBackend> b, QPointer<ChatPane> pane) -> QCoro::Task<> {
                co_await b->reconcileHostAvailability();
                if (pane) pane->promptHostAfterRevoke();
            }(backend, self));
        auto sync = appStep(backend, backend->syncAccountHost());
        co_await std::move(server);
        co_await std::move(reconcile);
        co_await std::move(sync);
        if (!self) co_return;
    } while (appAgain_);
    appRunning_ = false;
}

void ChatPane::promptHostAfterRevoke() {
    const std::optional<QString> notice = backend_->takeHostRevokedNotice();
    if (!notice) return;
    snack(*notice, 5000);
    openConfig();
}

void ChatPane::setPill(bool shown) {
    if (pillShown_ == shown) return;
    pillShown_ = shown;
    pill_->setVisible(shown);
    if (shown) {
        placePill();
        pill_->raise();
    }
}

void ChatPane::placePill() {
    const QSize s = pill_->sizeHint();
    pill_->setGeometry(listArea_->width() - 20 - s.width(), listArea_->height() - 12 - s.height(),
                       s.width(), s.height());
}

QWidget* ChatPane::pill() const {
    return pill_;
}

void ChatPane::scrollToBottom() {
    setPill(false);
    list_->animateTo(0, 180);
}

void ChatPane::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (pillShown_) placePill();
}

void ChatPane::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), VqColors::chatBg());
    if (modeBar_)
        p.fillRect(QRect(0, modeBar_->geometry().bottom() + 1 - 1, width(), 1),
                   VqColors::cardBorder());
}

bool ChatPane::eventFilter(QObject* watched, QEvent* e) {
    if (watched == listArea_ && e->type() == QEvent::Resize && pillShown_) placePill();
    return QWidget::eventFilter(watched, e);
}

void ChatPane::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (pillShown_) placePill();
}

void ChatPane::rebuild() {
    env_->email = state_.email;
    env_->currentThreadId =
        state_.current ? std::optional<QString>(state_.current->id) : std::nullopt;
    env_->currentRoomId = state_.current && state_.current->isRoom
                              ? std::optional<QString>(state_.current->id)
                              : std::nullopt;
    rebuildModeBar();
    if (!state_.current) {
        // Built only while shown: a hidden start view's button would leave its shadow.
        if (!startView_) {
            startView_ = buildStartView();
            views_->addWidget(startView_);
        }
        views_->setCurrentWidget(startView_);
        return;
    }
    views_->setCurrentWidget(threadView_);
    if (startView_) {
        views_->removeWidget(startView_);
        startView_->deleteLater();
        startView_ = nullptr;
    }
    const bool empty = state_.messages.isEmpty() && !state_.busy && state_.transfers.isEmpty();
    items_->prepare();
    list_->sync();
    listStack_->setCurrentWidget(empty ? emptyView_ : static_cast<QWidget*>(list_));
    if (pillShown_) {
        placePill();
        pill_->raise();
    }
}

// ---- mode bar

QWidget* ChatPane::buildModeBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("modeBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 3, 8, 3);
    row->setSpacing(8);
    modeLabel_ = new ModeLabel(env_, bar);
    connect(modeLabel_, &QAbstractButton::clicked, this, &ChatPane::openConfig);
    row->addWidget(modeLabel_, 1);
    liveSlot_ = new QWidget(bar);
    auto* ls = new QHBoxLayout(liveSlot_);
    ls->setContentsMargins(0, 0, 0, 0);
    row->addWidget(liveSlot_, 0, Qt::AlignVCenter);
    threadButtons_ = new QWidget(bar);
    auto* tb = new QHBoxLayout(threadButtons_);
    tb->setContentsMargins(0, 0, 0, 0);
    tb->setSpacing(2);
    auto* find = new IconButton(QStringLiteral("search"), vq::tr(kFindInChat), 18, threadButtons_);
    find->setObjectName(QStringLiteral("findToggle"));
    connect(find, &QAbstractButton::clicked, this, &ChatPane::toggleFind);
    findButton_ = find;
    auto* rules = new IconButton(QStringLiteral("shield"), vq::tr(kRuleLog), 18, threadButtons_);
    rules->setObjectName(QStringLiteral("ruleLogButton"));
    connect(rules, &QAbstractButton::clicked, this, &ChatPane::openRuleLog);
    ruleButton_ = rules;
    auto* config =
        new IconButton(QStringLiteral("settings"), vq::tr(kConfigure), 18, threadButtons_);
    config->setObjectName(QStringLiteral("configureButton"));
    connect(config, &QAbstractButton::clicked, this, &ChatPane::openConfig);
    tb->addWidget(find);
    tb->addWidget(rules);
    tb->addWidget(config);
    row->addWidget(threadButtons_, 0, Qt::AlignVCenter);
    return bar;
}

void ChatPane::rebuildModeBar() {
    modeLabel_->setLabel(modeBarLabel(state_.modeBar));
    const std::optional<QString> live = state_.liveChatId;
    if (live && !liveChip_) {
        liveChip_ = new LiveChip(time_, env_->textScale, liveSlot_);
        liveSlot_->layout()->addWidget(liveChip_);
        connect(liveChip_, &LiveChip::stopClicked, this, [this] {
            if (state_.liveChatId) backend_->stop(*state_.liveChatId);
        });
    } else if (!live && liveChip_) {
        delete liveChip_;
        liveChip_ = nullptr;
    }
    liveSlot_->setVisible(liveChip_ != nullptr);
    threadButtons_->setVisible(state_.current.has_value());
    const QString ruleTip = vq::tr(state_.rulePassAll ? kRuleLogPassing : kRuleLog);
    ruleButton_->setToolTip(ruleTip);
    ruleButton_->setAccessibleName(ruleTip);
}

QString ChatPane::modeText() const {
    return modeLabel_->text();
}

// ---- empty views

QWidget* ChatPane::buildStartView() {
    auto* view = new QWidget(this);
    view->setObjectName(QStringLiteral("startView"));
    auto* col = new QVBoxLayout(view);
    col->setContentsMargins(32, 32, 32, 32);
    col->addStretch(1);
    col->addWidget(new VqIcon(QStringLiteral("chat"), 40, VqColors::textMuted(), view), 0,
                   Qt::AlignHCenter);
    col->addSpacing(10);
    auto* title =
        new VqLabel(vq::tr(kStartTitle), &VqColors::textPrimary, env_->body(15, 600), view);
    title->setObjectName(QStringLiteral("startTitle"));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title, 0, Qt::AlignHCenter);
    col->addSpacing(12);
    auto* button = new VqBtn(vq::tr(kNewChat), VqBtnKind::primary, view);
    button->setObjectName(QStringLiteral("newChatButton"));
    button->setAssetIcon(QStringLiteral("plus"));
    connect(button, &QAbstractButton::clicked, this, [this] { backend_->newThread(); });
    col->addWidget(button, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return view;
}

QWidget* ChatPane::buildEmptyView() {
    auto* view = new QWidget(listArea_);
    view->setObjectName(QStringLiteral("emptyView"));
    view->setAutoFillBackground(false);
    auto* col = new QVBoxLayout(view);
    col->setContentsMargins(32, 32, 32, 32);
    col->addStretch(1);
    col->addWidget(new VqIcon(QStringLiteral("ai_bot"), 40, VqColors::accent(), view), 0,
                   Qt::AlignHCenter);
    col->addSpacing(10);
    auto* title =
        new VqLabel(vq::tr(kEmptyTitle), &VqColors::textPrimary, env_->body(15, 600), view);
    title->setObjectName(QStringLiteral("emptyTitle"));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title, 0, Qt::AlignHCenter);
    col->addSpacing(6);
    auto* sub = new VqLabel(vq::tr(kEmptySub), &VqColors::textSecondary, env_->body(12), view);
    sub->setAlignment(Qt::AlignCenter);
    sub->setWordWrap(true);
    // The whole width: a wrapped label placed at its size hint is cut below its first lines.
    sub->setObjectName(QStringLiteral("emptySub"));
    col->addWidget(sub);
    col->addStretch(1);
    return view;
}

// ---- find, slots, dialogs

QWidget* ChatPane::slotHost(Slot slot) const {
    return slots_.value(static_cast<int>(slot));
}

int ChatPane::itemIndexOfMessage(int k) const {
    const int m = static_cast<int>(state_.messages.size());
    if (k < 0 || k >= m) return -1;
    return static_cast<int>(state_.transfers.size()) + (state_.busy ? 1 : 0) + (m - 1 - k);
}

MessageItem* ChatPane::messageItem(int k) const {
    return qobject_cast<MessageItem*>(list_->itemWidget(itemIndexOfMessage(k)));
}

QWidget* ChatPane::typingItem() const {
    if (!state_.busy) return nullptr;
    return list_->itemWidget(static_cast<int>(state_.transfers.size()));
}

void ChatPane::setFind(const QStringList& terms, const QSet<int>& hitMessages,
                       std::optional<int> currentHit) {
    findTerms_ = terms;
    findHits_ = hitMessages;
    currentHit_ = currentHit;
    items_->prepare();
    list_->sync();
}

void ChatPane::revealMessage(int k, double fraction, int ms) {
    const int i = itemIndexOfMessage(k);
    if (i >= 0) list_->revealItem(i, fraction, ms);
}

void ChatPane::toggleFind() {
    setFindOpen(!findOpen_);
}

void ChatPane::setFindOpen(bool open) {
    if (findOpen_ == open) return;
    findOpen_ = open;
    if (!open) setFind({}, {}, std::nullopt);
    emit findToggled(open);
}

void ChatPane::openConfig() {
    if (builders_->config) builders_->config(*this);
}

void ChatPane::openRuleLog() {
    showRuleAuditDialog(this, *backend_);
}

void ChatPane::snack(const QString& text, int ms) {
    SnackHost::Options options;
    options.durationMs = ms;
    SnackHost::show(this, text, options);
}

}  // namespace vq::chat
