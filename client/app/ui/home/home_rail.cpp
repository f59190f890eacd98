#include "ui/home/home_rail.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/brand_mark.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_sections.h"
#include "ui/home/shell_nav.h"
#include "ui/home/shell_texts.h"
#include "ui/live_marks.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

namespace vq::home {

using app::ShellNav;
namespace st = shell_texts;

QList<RailEntry> railEntries() {
    return {
        {QStringLiteral("connect"), QStringLiteral("connect"), vq::tr(st::kConnect), false, 0, -1},
        {QStringLiteral("projects"), QStringLiteral("project"), vq::tr(st::kTalkMenuLabel), false,
         1, kProjects},
        {QStringLiteral("myAi"), QStringLiteral("ai_bot"), vq::tr(st::kChatMenuLabel), false, 1,
         kMyAi},
        {QStringLiteral("talk"), QStringLiteral("chat"), vq::tr(st::kPeopleTalkLabel), true, 2, -1},
        {QStringLiteral("member"), QStringLiteral("member"), vq::tr(st::kMemberLabel), true, 2, -1},
        {QStringLiteral("cloud"), QStringLiteral("cloud_upload"), vq::tr(st::kCloudLabel), false, 3,
         kCloud},
        {QStringLiteral("backup"), QStringLiteral("cloud_restore"), vq::tr(st::kSections[kBackup]),
         false, 3, kBackup},
        {QStringLiteral("devices"), QStringLiteral("desktop"), vq::tr(st::kSections[kDevices]),
         false, 3, kDevices},
        {QStringLiteral("settings"), QStringLiteral("settings"), vq::tr(st::kSections[kSettings]),
         false, 3, kSettings},
        {QStringLiteral("console"), QStringLiteral("open_external"), vq::tr(st::kWebConsoleLabel),
         false, 3, -1},
    };
}

// ---- item

RailItem::RailItem(const RailEntry& entry, QWidget* parent)
    : QAbstractButton(parent), entry_(entry) {
    setObjectName(QStringLiteral("rail-") + entry.key);
    setAccessibleName(entry.label);
    setCursor(entry.soon ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setToolTip(entry.label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RailItem::setHighlighted(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    update();
}

void RailItem::setExpanded(bool expanded) {
    expanded_ = expanded;
    // Collapsed items name themselves in a tooltip only.
    setToolTip(expanded ? QString() : entry_.label);
    update();
}

QSize RailItem::sizeHint() const {
    return {40, 40};
}

void RailItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(4, 2, -4, -2);
    if (highlighted_ || (hovered_ && !entry_.soon)) {
        QColor fill = highlighted_ ? VqColors::accent() : VqColors::textPrimary();
        fill.setAlphaF(highlighted_ ? 0.14 : 0.05);
        QPainterPath path;
        path.addRoundedRect(box, 10, 10);
        p.fillPath(path, fill);
    }
    const QColor ink = highlighted_ ? VqColors::accent() : VqColors::textSecondary();
    if (entry_.soon) p.setOpacity(0.55);
    const qreal icon = 20;
    const qreal iconX = box.left() + (Rail::kCollapsed - 8 - icon) / 2 - 0.5;
    p.drawPixmap(QPointF(iconX, box.center().y() - icon / 2),
                 VqIcon::pixmap(entry_.icon, icon, ink, devicePixelRatioF()));
    if (!expanded_) return;
    const qreal textX = iconX + icon + 12;
    QFont font = vqFont(kVqBodyFamily, 13.5, highlighted_ ? 700 : 500);
    p.setFont(font);
    p.setPen(highlighted_ ? VqColors::textPrimary() : VqColors::textSecondary());
    const QFontMetrics fm(font);
    const qreal tagWidth = entry_.soon ? 44 : 0;
    const QRectF text(textX, box.top(), box.right() - textX - 6 - tagWidth, box.height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
               fm.elidedText(entry_.label, Qt::ElideRight, static_cast<int>(text.width())));
    if (entry_.soon) {
        p.setOpacity(1);
        const QString soon = vq::tr(st::kSoonLabel);
        const QFont tagFont = vqFont(kVqBodyFamily, 10.5, 700);
        const qreal w = QFontMetrics(tagFont).horizontalAdvance(soon) + 12;
        const QRectF tag(
            std::min(text.left() + fm.horizontalAdvance(entry_.label) + 8, box.right() - 6 - w),
            box.center().y() - 8, w, 16);
        QColor border = VqColors::textMuted();
        border.setAlphaF(0.6);
        p.setPen(QPen(border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(tag.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setPen(VqColors::textMuted());
        p.setFont(tagFont);
        p.drawText(tag, Qt::AlignCenter, soon);
    }
}

void RailItem::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void RailItem::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

// ---- foot

namespace {
constexpr int kNoticeMark = 18;
constexpr int kNoticeMarkGap = 8;
}  // namespace

RailFoot::RailFoot(SectionHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("RailFoot"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(17, 10, 8, 10);
    row->setSpacing(10);
    dot_ = new LiveDot;
    row->addWidget(dot_, 0, Qt::AlignTop);
    texts_ = new QWidget;
    auto* col = new QVBoxLayout(texts_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(1);
    device_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqBodyFamily, 12, 600));
    device_->setElide(true);
    email_ = new VqLabel({}, &VqColors::textMuted, vqFont(kVqBodyFamily, 11));
    email_->setElide(true);
    state_ = new VqLabel({}, &VqColors::textSecondary, vqFont(kVqBodyFamily, 11, 600));
    col->addWidget(device_);
    col->addWidget(email_);
    col->addWidget(state_);
    notice_ = new VqLabel({}, &VqColors::warning, vqFont(kVqBodyFamily, 11, 600));
    notice_->setWordWrap(true);
    notice_->hide();
    col->addWidget(notice_);
    row->addWidget(texts_, 1);
    // Not in the layout: it sits under the dot, centred on it, however narrow the rail.
    noticeMark_ =
        new VqIcon(QStringLiteral("cloud_warning"), kNoticeMark, VqColors::warning(), this);
    noticeMark_->setObjectName(QStringLiteral("RailNoticeMark"));
    noticeMark_->setFixedSize(kNoticeMark, kNoticeMark);
    noticeMark_->hide();
    connect(host_.backend().get(), &HomeBackend::changed, this, &RailFoot::refresh);
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this,
            [this] { noticeMark_->setColor(VqColors::warning()); });
    refresh();
    setExpanded(false);
}

void RailFoot::setExpanded(bool expanded) {
    expanded_ = expanded;
    texts_->setVisible(expanded);
    placeNoticeMark();
    update();
}

// Collapsed, the notice shows as a mark under the dot (expanded, its text shows in the
// card): the foot grows to hold it.
void RailFoot::placeNoticeMark() {
    const bool shown = !expanded_ && !notice_->text().isEmpty();
    const QMargins m = layout()->contentsMargins();
    const int top = m.top() + dot_->height() + kNoticeMarkGap;
    setMinimumHeight(shown ? top + kNoticeMark + m.bottom() : 0);
    noticeMark_->setVisible(shown);
    if (!shown) return;
    const int dotCentre = dot_->geometry().isValid() && dot_->x() > 0
                              ? dot_->geometry().center().x()
                              : m.left() + dot_->width() / 2;
    noticeMark_->move(dotCentre - kNoticeMark / 2, top);
    noticeMark_->raise();
}

void RailFoot::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    placeNoticeMark();
}

void RailFoot::refresh() {
    const HomeSnapshot s = host_.backend()->snapshot();
    dot_->setOn(s.tunnelActive);
    QString device = s.deviceName;
    if (s.tunnelActive && !s.overlayAddress.isEmpty())
        device += QStringLiteral("  ·  ") + s.overlayAddress;
    device_->setText(device);
    email_->setText(accountEmail(s));
    state_->setText(vq::tr(s.tunnelActive ? st::kConnected : st::kDisconnected));
    notice_->setText(s.notice);
    notice_->setVisible(!s.notice.isEmpty());
    noticeMark_->setToolTip(s.notice);
    noticeMark_->setAccessibleName(s.notice);
    QString tip = state_->text();
    if (!s.notice.isEmpty()) tip += u'\n' + s.notice;
    setToolTip(expanded_ ? QString() : tip);
    placeNoticeMark();
}

void RailFoot::paintEvent(QPaintEvent*) {
    if (!expanded_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(4.5, 0.5, -4.5, -0.5), 12, 12);
    p.fillPath(path, VqColors::panelAlt());
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.drawPath(path);
}

void RailFoot::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    // The mark opens the rail, where the card says the notice in words.
    if (noticeMark_->isVisible() && noticeMark_->geometry().contains(e->position().toPoint())) {
        host_.nav().setRailCollapsed(false);
        return;
    }
    host_.select(kDevices);
}

// ---- rail

Rail::Rail(SectionHost& host, QWidget* parent) : QWidget(parent), nav_(host.nav()) {
    setObjectName(QStringLiteral("Rail"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 10, 0, 8);
    col->setSpacing(2);
    auto* brand = new QWidget;
    brand->setFixedHeight(44);
    auto* brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(14, 0, 8, 0);
    mark_ = new VqBrandMark(26);
    lockup_ = new VqBrandLockup(16);
    brandRow->addWidget(mark_);
    brandRow->addWidget(lockup_);
    brandRow->addStretch();
    col->addWidget(brand);
    col->addSpacing(8);

    int zone = 0;
    for (const RailEntry& e : railEntries()) {
        if (e.zone != zone) {
            col->addSpacing(10);
            zone = e.zone;
        }
        auto* item = new RailItem(e);
        items_.append(item);
        col->addWidget(item);
        if (!e.soon)
            connect(item, &RailItem::clicked, this, [this, key = e.key] { emit activated(key); });
    }
    col->addStretch();
    toggle_ = new RailItem({QStringLiteral("toggle"), QStringLiteral("collapse"),
                            vq::tr(st::kCollapse), false, 9, -1});
    connect(toggle_, &RailItem::clicked, this,
            [this] { nav_.setRailCollapsed(!nav_.railCollapsed()); });
    col->addWidget(toggle_);
    col->addSpacing(4);
    foot_ = new RailFoot(host);
    col->addWidget(foot_);

    widthAnim_ = new QVariantAnimation(this);
    widthAnim_->setDuration(200);
    widthAnim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(widthAnim_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setFixedWidth(v.toInt()); });
    connect(widthAnim_, &QVariantAnimation::finished, this, [this] { applyCollapsed(false); });
    connect(&nav_, &ShellNav::railCollapsedChanged, this, [this] { applyCollapsed(true); });
    applyCollapsed(false);
}

bool Rail::isAnimating() const {
    return widthAnim_->state() == QAbstractAnimation::Running;
}

void Rail::applyCollapsed(bool animate) {
    const bool collapsed = nav_.railCollapsed();
    const int target = collapsed ? kCollapsed : kExpanded;
    if (animate && isVisible() && width() != target) {
        // Labels show only once the rail is wide enough for them.
        for (RailItem* item : items_) item->setExpanded(false);
        toggle_->setExpanded(false);
        foot_->setExpanded(false);
        widthAnim_->stop();
        widthAnim_->setStartValue(width());
        widthAnim_->setEndValue(target);
        widthAnim_->start();
        return;
    }
    widthAnim_->stop();
    setFixedWidth(target);
    for (RailItem* item : items_) item->setExpanded(!collapsed);
    toggle_->setExpanded(!collapsed);
    toggle_->setToolTip(vq::tr(collapsed ? st::kExpand : st::kCollapse));
    foot_->setExpanded(!collapsed);
    mark_->setVisible(collapsed);
    lockup_->setVisible(!collapsed);
}

void Rail::setHighlight(bool landingShown, int section) {
    for (RailItem* item : items_) {
        const RailEntry& e = item->entry();
        item->setHighlighted(e.key == u"connect" ? landingShown
                                                 : !landingShown && e.section == section);
    }
}

RailItem* Rail::item(const QString& key) const {
    for (RailItem* item : items_)
        if (item->entry().key == key) return item;
    return key == u"toggle" ? toggle_ : nullptr;
}

void Rail::paintEvent(QPaintEvent*) {
    // The rooms and chats sit in a tinted zone.
    QRect zone;
    for (RailItem* item : items_)
        if (item->entry().zone == 1) zone = zone.united(item->geometry());
    if (zone.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = VqColors::accent();
    tint.setAlphaF(0.05);
    QPainterPath path;
    path.addRoundedRect(QRectF(zone).adjusted(2, -3, -2, 3), 12, 12);
    p.fillPath(path, tint);
}

}  // namespace vq::home
