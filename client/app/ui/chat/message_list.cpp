#include "ui/chat/message_list.h"

#include <QEasingCurve>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {
constexpr qint64 kListFrameMs = 16;
}  // namespace

// The stack of items; it paints the chat background once under all of them, so moving
// it is a copy of what is on screen and only the uncovered strip is painted.
class MessageList::Content : public QWidget {
  public:
    explicit Content(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setObjectName(QStringLiteral("messageListContent"));
    }

  protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.fillRect(e->rect(), VqColors::chatBg());
    }
};

MessageList::MessageList(app::AppTime& time, QWidget* parent)
    : QAbstractScrollArea(parent), time_(time) {
    setObjectName(QStringLiteral("messageList"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(20);
    viewport()->setAutoFillBackground(false);
    content_ = new Content(viewport());
    content_->move(0, 0);
    content_->show();
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, [this] {
        verticalScrollBar()->setStyleSheet(
            QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
                           "QScrollBar::handle:vertical { background: %1; border-radius: 3px;"
                           " min-height: 32px; margin: 0 2px; }"
                           "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                           "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
                .arg(VqColors::textMuted().name()));
    });
    emit VqThemeNotifier::instance().changed();
}

MessageList::~MessageList() = default;

double MessageList::offset() const {
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

double MessageList::maxExtent() const {
    return verticalScrollBar()->maximum();
}

QWidget* MessageList::itemWidget(int i) const {
    return i >= 0 && i < built_.size() ? built_[i].w : nullptr;
}

int MessageList::indexOfItem(const QWidget* w) const {
    for (qsizetype i = 0; i < built_.size(); ++i)
        if (built_[i].w == w) return static_cast<int>(i);
    return -1;
}

void MessageList::sync() {
    if (!source_) return;
    syncing_ = true;
    const int n = source_->count();
    // Items not built at the top stay unbuilt; new ones come in at the bottom. A list
    // built afresh starts with what fills its view (fillView, below).
    const int hidden = built_.isEmpty() ? n : std::max(0, lastCount_ - builtCount());
    const int want = std::clamp(n - hidden, 0, n);

    QHash<QString, Entry> old;
    for (const Entry& e : built_) old.insert(e.key, e);
    QList<Entry> next;
    next.reserve(want);
    for (int i = 0; i < want; ++i) {
        const QString key = source_->key(i);
        auto it = old.find(key);
        if (it != old.end()) {
            Entry e = *it;
            old.erase(it);
            if (source_->update(i, e.w)) e.h = -1;
            next.append(e);
        } else {
            QWidget* w = source_->create(i, content_);
            ++created_;
            next.append({key, w, -1});
        }
    }
    // Dropped items may be inside their own click: gone once the event has ended.
    for (const Entry& e : std::as_const(old)) {
        e.w->hide();
        e.w->deleteLater();
    }
    built_ = next;
    // Items come and go at the bottom: a reveal still under way follows its item.
    if (reveal_) {
        reveal_->index += n - lastCount_;
        if (reveal_->index < 0 || reveal_->index >= n) reveal_.reset();
    }
    lastCount_ = n;
    layoutItems();
    fillView();
    syncing_ = false;
}

bool MessageList::shown() const {
    // Nothing is measured before the list has its size, nor while it is not shown.
    return isVisible() && width_ > 1 && viewport()->height() > 0;
}

int MessageList::measure(QWidget* item) const {
    return std::max(0, item->heightForWidth(std::max(1, width_ - 2 * kPadSide)));
}

void MessageList::buildAbove(double above, bool oneTurn) {
    // Built items keep the offset from the bottom: each one built at the top raises what
    // stands above the view by its height.
    const double wanted = above + viewport()->height() + offset();
    buildOlder([wanted](int total, int) { return total > wanted; }, oneTurn);
}

void MessageList::buildOlder(const std::function<bool(int total, int built)>& enough,
                             bool oneTurn) {
    if (!source_ || !shown()) return;
    const int n = source_->count();
    int total = builtHeight_;
    qsizetype weight = 0;
    int made = 0;
    while (builtCount() < n && !enough(total, builtCount())) {
        if (oneTurn && made > 0 && (made >= kPage || weight >= kTurnWeight)) break;
        const int i = builtCount();
        weight += kItemWeight + source_->weight(i);
        QWidget* w = source_->create(i, content_);
        ++created_;
        ++made;
        const int h = measure(w);
        built_.append({source_->key(i), w, h});
        total += h;
    }
    if (made > 0) layoutItems();
}

void MessageList::fillView() {
    // The view at once: items until something stands above its top (or none is left);
    // the screen and a half above it turn by turn.
    buildAbove(0, false);
    queuePageIn();
}

void MessageList::queuePageIn() {
    if (pageInQueued_ || !needsMore()) return;
    pageInQueued_ = true;
    QMetaObject::invokeMethod(this, &MessageList::pageIn, Qt::QueuedConnection);
}

void MessageList::reset() {
    reveal_.reset();
    for (const Entry& e : std::as_const(built_)) {
        e.w->hide();
        e.w->deleteLater();
    }
    built_.clear();
    lastCount_ = 0;
    sync();
}

bool MessageList::needsMore() const {
    if (!source_ || builtCount() >= source_->count() || !shown()) return false;
    return verticalScrollBar()->value() < 1.5 * viewport()->height();
}

void MessageList::pageIn() {
    pageInQueued_ = false;
    // A turn's worth of older items: the window answers in between.
    if (needsMore()) buildAbove(1.5 * viewport()->height(), true);
    queuePageIn();
}

void MessageList::layoutItems() {
    const double keep = offset();
    const double maxBefore = maxExtent();
    const int w = viewport()->width();
    const bool newWidth = w != width_;
    // Scrolled up while heights measured at another width stand in below or above the
    // view (guesses until measured again), the item at the view's top keeps its place on
    // screen; at the bottom the list keeps its offset from the bottom, as always.
    std::optional<Anchor> anchor;
    if ((stale_ || (newWidth && width_ > 1)) && keep > 0) anchor = anchorAtTop();
    if (newWidth) {
        for (Entry& e : built_) e.stale = e.h >= 0;
        width_ = w;
    }
    // Not laid out yet, or not shown: measured when the list is shown with its size.
    if (w <= 1 || !isVisible()) return;
    placing_ = true;
    for (Entry& e : built_)
        if (e.h < 0) e.h = measure(e.w);
    placeItems(anchor, keep);
    // What is in or near the view is never a guess: measured, then placed again. Items
    // further off are measured again turn by turn (remeasure).
    while (measureNearView()) placeItems(anchor, keep);
    placing_ = false;
    stale_ = std::any_of(built_.cbegin(), built_.cend(), [](const Entry& e) { return e.stale; });
    if (stale_ && !remeasureQueued_) {
        remeasureQueued_ = true;
        QMetaObject::invokeMethod(this, &MessageList::remeasure, Qt::QueuedConnection);
    }
    updateVisibility();
    if (!syncing_ && maxExtent() != maxBefore) emit extentChangedQuietly();
}

std::optional<MessageList::Anchor> MessageList::anchorAtTop() const {
    const int top = verticalScrollBar()->value();
    for (qsizetype i = 0; i < built_.size(); ++i) {
        const QRect g = built_[i].w->geometry();
        if (built_[i].h >= 0 && g.top() <= top && g.bottom() >= top)
            return Anchor{static_cast<int>(i), g.top() - top};
    }
    return std::nullopt;
}

void MessageList::placeItems(const std::optional<Anchor>& anchor, double keep) {
    const int w = viewport()->width();
    const int vh = viewport()->height();
    const int cw = std::max(1, w - 2 * kPadSide);
    int total = kPadTop + kPadBottom;
    for (const Entry& e : std::as_const(built_)) total += e.h;
    builtHeight_ = total;
    const int height = std::max(vh, total);
    int y = height - total + kPadTop;
    for (qsizetype i = built_.size() - 1; i >= 0; --i) {
        const Entry& e = built_[i];
        const QRect g(kPadSide, y, cw, e.h);
        if (e.w->geometry() != g) e.w->setGeometry(g);
        y += e.h;
    }
    if (content_->size() != QSize(w, height)) content_->resize(w, height);
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(vh);
    bar->setRange(0, std::max(0, height - vh));
    if (anchor && anchor->index < built_.size())
        bar->setValue(std::clamp(built_[anchor->index].w->y() - anchor->top, 0, bar->maximum()));
    else
        setOffset(keep);
    content_->move(0, -bar->value());
}

bool MessageList::measureNearView() {
    const int vh = viewport()->height();
    const int top = verticalScrollBar()->value() - vh * 3 / 2;
    const int bottom = verticalScrollBar()->value() + vh + vh * 3 / 2;
    bool measured = false;
    for (Entry& e : built_) {
        if (!e.stale) continue;
        const QRect g = e.w->geometry();
        if (g.bottom() < top || g.top() > bottom) continue;
        e.h = measure(e.w);
        e.stale = false;
        measured = true;
    }
    return measured;
}

void MessageList::remeasure() {
    remeasureQueued_ = false;
    // Not shown: measured when it is (layoutItems queues this again).
    if (!shown()) return;
    qsizetype weight = 0;
    int made = 0;
    for (qsizetype i = 0; i < built_.size(); ++i) {
        Entry& e = built_[i];
        if (!e.stale) continue;
        if (made > 0 && (made >= kPage || weight >= kTurnWeight)) break;
        weight += kItemWeight + source_->weight(static_cast<int>(i));
        e.h = measure(e.w);
        e.stale = false;
        ++made;
    }
    layoutItems();
}

void MessageList::updateVisibility() {
    const int vh = viewport()->height();
    const int top = verticalScrollBar()->value() - vh;
    const int bottom = verticalScrollBar()->value() + 2 * vh;
    for (const Entry& e : std::as_const(built_)) {
        const QRect g = e.w->geometry();
        const bool near = g.bottom() >= top && g.top() <= bottom;
        if (near != e.w->isVisibleTo(content_)) e.w->setVisible(near);
    }
}

void MessageList::setOffset(double offset) {
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(
        std::clamp(static_cast<int>(std::lround(bar->maximum() - offset)), 0, bar->maximum()));
}

void MessageList::jumpTo(double offset) {
    animation_.reset();
    setOffset(offset);
}

void MessageList::animateTo(double offset, int ms) {
    QScrollBar* bar = verticalScrollBar();
    const double from = bar->value();
    const qint64 start = time_.monotonicMs();
    // cubic(0, 0, 0.58, 1): ease-out.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    animation_ = time_.every(kListFrameMs, this, [this, from, offset, start, ms, curve] {
        const double t = ms <= 0 ? 1.0 : std::min(1.0, double(time_.monotonicMs() - start) / ms);
        QScrollBar* b = verticalScrollBar();
        const double to = b->maximum() - offset;
        b->setValue(static_cast<int>(std::lround(from + (to - from) * curve.valueForProgress(t))));
        if (t >= 1) animation_.reset();
    });
}

void MessageList::revealItem(int i, double fraction, int ms) {
    if (!source_ || i < 0 || i >= source_->count()) return;
    reveal_ = Reveal{i, fraction, ms};
    continueReveal();
}

void MessageList::queueReveal() {
    if (!shown() || revealQueued_) return;
    revealQueued_ = true;
    QMetaObject::invokeMethod(this, &MessageList::continueReveal, Qt::QueuedConnection);
}

void MessageList::continueReveal() {
    revealQueued_ = false;
    if (!reveal_ || !source_ || reveal_->index >= source_->count()) {
        reveal_.reset();
        return;
    }
    const Reveal r = *reveal_;
    // The items down to it, and what stands above it up to where its top goes, are built
    // a turn's weight at a time: the window answers meanwhile (not shown, the list goes
    // on once it is).
    const double room = r.fraction * viewport()->height();
    auto reached = [this, &r, room](int total, int built) {
        if (built <= r.index) return false;
        int upTo = kPadBottom;
        for (int j = 0; j <= r.index; ++j) upTo += built_[j].h;
        return total - upTo >= room;
    };
    if (!reached(builtHeight_, builtCount()) && builtCount() < source_->count()) {
        buildOlder(reached, true);
        if (!reached(builtHeight_, builtCount()) && builtCount() < source_->count()) {
            queueReveal();
            return;
        }
    }
    // Its place stands on the heights below it: none of them may be the old width's
    // (measured again a turn's weight at a time too).
    qsizetype weight = 0;
    int made = 0;
    bool staleLeft = false;
    for (qsizetype j = 0; j <= r.index && j < built_.size(); ++j) {
        Entry& e = built_[j];
        if (!e.stale) continue;
        if (made > 0 && (made >= kPage || weight >= kTurnWeight)) {
            staleLeft = true;
            break;
        }
        weight += kItemWeight + source_->weight(static_cast<int>(j));
        e.h = measure(e.w);
        e.stale = false;
        ++made;
    }
    if (made > 0) layoutItems();
    if (staleLeft) {
        queueReveal();
        return;
    }
    reveal_.reset();
    QWidget* w = itemWidget(r.index);
    if (!w) return;
    const double top = w->y() - r.fraction * viewport()->height();
    const double target = verticalScrollBar()->maximum() - std::max(0.0, top);
    animateTo(std::max(0.0, target), r.ms);
}

void MessageList::relayoutFrom(QWidget* w) {
    while (w && w->parentWidget() != content_) w = w->parentWidget();
    if (!w) return;
    for (Entry& e : built_)
        if (e.w == w) e.h = -1;
    layoutItems();
}

void MessageList::scrollContentsBy(int, int) {
    // Items still at their old width's height are measured before they come into view.
    if (stale_ && !placing_) layoutItems();
    content_->move(0, -verticalScrollBar()->value());
    updateVisibility();
    emit offsetChanged(offset());
    queuePageIn();
}

void MessageList::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    layoutItems();
    fillView();
}

void MessageList::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    // What changed while it was not shown is measured and built now.
    layoutItems();
    fillView();
    if (reveal_) continueReveal();
}

void MessageList::wheelEvent(QWheelEvent* e) {
    // The user's own scrolling wins over a motion under way, or one still to come.
    animation_.reset();
    reveal_.reset();
    QAbstractScrollArea::wheelEvent(e);
}

bool MessageList::viewportEvent(QEvent* e) {
    return QAbstractScrollArea::viewportEvent(e);
}

}  // namespace vq::chat
