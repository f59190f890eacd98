#include "ui/home/home_drawer.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/brand_mark.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_sections.h"
#include "ui/home/shell_nav.h"
#include "ui/home/shell_texts.h"
#include "ui/vq_dialog.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

namespace vq::home {

using app::ShellNav;
namespace st = shell_texts;

QList<DrawerEntry> drawerEntries() {
    using S = DrawerSelection;
    return {
        {QStringLiteral("connect"), QStringLiteral("connect"), vq::tr(st::kConnect), false,
         S::connect},
        {QStringLiteral("projects"), QStringLiteral("project"), vq::tr(st::kTalkMenuLabel), false,
         S::projects},
        {QStringLiteral("myAi"), QStringLiteral("ai_bot"), vq::tr(st::kChatMenuLabel), false,
         S::myAi},
        {QStringLiteral("talk"), QStringLiteral("chat"), vq::tr(st::kPeopleTalkLabel), true, {}},
        {QStringLiteral("member"), QStringLiteral("member"), vq::tr(st::kMemberLabel), true, {}},
        {QStringLiteral("cloud"), QStringLiteral("cloud_upload"), vq::tr(st::kCloudLabel), false,
         S::cloud},
        {QStringLiteral("backup"), QStringLiteral("cloud_restore"), vq::tr(st::kSections[kBackup]),
         false, S::backup},
        {QStringLiteral("devices"), QStringLiteral("desktop"), vq::tr(st::kSections[kDevices]),
         false, S::devices},
        {QStringLiteral("settings"), QStringLiteral("settings"), vq::tr(st::kSections[kSettings]),
         false, S::settings},
        {QStringLiteral("console"),
         QStringLiteral("open_external"),
         vq::tr(st::kOpenWebConsole),
         false,
         {}},
    };
}

// ---- item

DrawerItem::DrawerItem(const DrawerEntry& entry, QWidget* parent)
    : QAbstractButton(parent), entry_(entry), fade_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("drawer-") + entry.key);
    setAccessibleName(entry.label);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fade_->setDuration(200);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        glow_ = v.toDouble();
        update();
    });
}

void DrawerItem::setHighlighted(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    if (isVisible()) {
        fade_->stop();
        fade_->setStartValue(glow_);
        fade_->setEndValue(on ? 1.0 : 0.0);
        fade_->start();
    } else {
        glow_ = on ? 1.0 : 0.0;
        update();
    }
}

QSize DrawerItem::sizeHint() const {
    // 13 above and below a 20 icon or a 14.5 label.
    return {240, 13 + 22 + 13};
}

void DrawerItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (glow_ > 0) {
        QColor fill = VqColors::accent();
        fill.setAlphaF(0.08 * glow_);
        p.fillRect(rect(), fill);
    }
    if (entry_.soon) p.setOpacity(0.45);
    const QColor ink = lerpColor(VqColors::textSecondary(), VqColors::accent(), glow_);
    p.drawPixmap(QPointF(18, (height() - 20) / 2.0),
                 VqIcon::pixmap(entry_.icon, 20, ink, devicePixelRatioF()));
    const QFont font = vqFont(kVqTitleFamily, 14.5, highlighted_ ? 700 : 500);
    p.setFont(font);
    p.setPen(lerpColor(VqColors::textSecondary(), VqColors::textPrimary(), glow_));
    const QFontMetrics fm(font);
    const int x = 18 + 20 + 14;
    p.drawText(QRect(x, 0, width() - x - 18, height()), Qt::AlignVCenter | Qt::AlignLeft,
               entry_.label);
    if (entry_.soon) {
        const QString soon = vq::tr(st::kSoonLabel);
        const QFont tagFont = vqFont(kVqBodyFamily, 10.5, 700);
        const int w = QFontMetrics(tagFont).horizontalAdvance(soon) + 12;
        const QRectF tag(x + fm.horizontalAdvance(entry_.label) + 8, height() / 2.0 - 8, w, 16);
        QColor border = VqColors::textMuted();
        border.setAlphaF(0.6);
        p.setPen(QPen(border, 1));
        p.drawRoundedRect(tag.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setPen(VqColors::textMuted());
        p.setFont(tagFont);
        p.drawText(tag, Qt::AlignCenter, soon);
    }
}

// ---- drawer

namespace {

// The drawer's header: the brand on the dialog's gradient.
class DrawerHeader : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, VqDialog::headerStartColor(VqDialogTone::normal));
        g.setColorAt(1, VqDialog::headerEndColor(VqDialogTone::normal));
        p.fillRect(rect(), g);
    }
};

}  // namespace

Drawer::Drawer(SectionHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("Drawer"));
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("DrawerPanel"));
    panel_->setAutoFillBackground(true);
    auto* col = new QVBoxLayout(panel_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    header_ = new DrawerHeader;
    auto* head = new QVBoxLayout(header_);
    head->setContentsMargins(18, 22, 18, 16);
    head->setSpacing(4);
    head->addWidget(new VqBrandLockup(16, Qt::white));
    head->addSpacing(10);
    email_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 600));
    email_->setColor(Qt::white);
    email_->setElide(true);
    device_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqBodyFamily, 11.5));
    device_->setColor(QColor(255, 255, 255, 210));
    device_->setElide(true);
    head->addWidget(email_);
    head->addWidget(device_);
    col->addWidget(header_);

    if (QWidget* button = host_.sections().build(HomeSlot::connectButton, host_)) {
        auto* wrap = new QWidget;
        auto* row = new QVBoxLayout(wrap);
        row->setContentsMargins(18, 12, 18, 4);
        row->addWidget(button);
        col->addWidget(wrap);
    }
    col->addSpacing(6);
    for (const DrawerEntry& e : drawerEntries()) {
        auto* item = new DrawerItem(e);
        items_.append(item);
        col->addWidget(item);
        if (e.soon) continue;
        connect(item, &DrawerItem::clicked, this,
                [this, key = e.key, label = e.label] { emit tapped(key, label); });
    }
    col->addStretch();
    auto* legal =
        new VqLabel(vq::tr(st::kLegalNotice), &VqColors::textMuted, vqFont(kVqBodyFamily, 10.5));
    legal->setContentsMargins(18, 8, 18, 14);
    col->addWidget(legal);

    connect(host_.backend().get(), &HomeBackend::changed, this, &Drawer::refresh);
    connect(&host_.nav(), &ShellNav::drawerSelectionChanged, this, &Drawer::refresh);
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, [this] {
        QPalette pal = panel_->palette();
        pal.setColor(QPalette::Window, VqColors::background());
        panel_->setPalette(pal);
    });
    QPalette pal = panel_->palette();
    pal.setColor(QPalette::Window, VqColors::background());
    panel_->setPalette(pal);
    if (parent) parent->installEventFilter(this);
    refresh();
}

void Drawer::refresh() {
    const HomeSnapshot s = host_.backend()->snapshot();
    email_->setText(accountEmail(s));
    QString device = s.deviceName;
    if (s.tunnelActive && !s.overlayAddress.isEmpty())
        device += QStringLiteral("  ·  ") + s.overlayAddress;
    device_->setText(device);
    const DrawerSelection selected = host_.nav().drawerSelection();
    for (DrawerItem* item : items_) item->setHighlighted(item->entry().selection == selected);
}

DrawerItem* Drawer::item(const QString& key) const {
    for (DrawerItem* item : items_)
        if (item->entry().key == key) return item;
    return nullptr;
}

void Drawer::open() {
    place();
    show();
    raise();
}

void Drawer::close() {
    hide();
}

void Drawer::place() {
    if (parentWidget()) setGeometry(parentWidget()->rect());
    const int w = std::min(304, static_cast<int>(width() * 0.86));
    panel_->setGeometry(0, 0, w, height());
}

void Drawer::resizeEvent(QResizeEvent*) {
    place();
}

bool Drawer::eventFilter(QObject* watched, QEvent* e) {
    if (watched == parentWidget() && e->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, e);
}

void Drawer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void Drawer::mousePressEvent(QMouseEvent* e) {
    if (!panel_->geometry().contains(e->position().toPoint())) close();
}

}  // namespace vq::home
