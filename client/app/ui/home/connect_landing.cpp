#include "ui/home/connect_landing.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <exception>

#include "ui/brand_mark.h"
#include "ui/home/devices_texts.h"
#include "ui/home/devices_widgets.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_sections.h"
#include "ui/home/shell_texts.h"
#include "ui/live_marks.h"
#include "ui/live_marks_math.h"
#include "ui/snack_host.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

namespace vq::home {

namespace dt = devices_texts;

namespace {

// Material's red 800, the landing's failure snackbar.
constexpr QRgb kFailureRed = 0xFFC62828;

// The landing's plain ink: the dark ink on the light palette; on the dark ones that ink
// would vanish into the background, so the palette's own text colour stands in.
QColor inkColor() {
    return VqPalette::active().isDark() ? VqColors::textPrimary() : QColor::fromRgba(kDarkInk);
}

QColor toneColor(LandingLook::Tone tone) {
    switch (tone) {
        case LandingLook::Tone::danger:
            return VqColors::danger();
        case LandingLook::Tone::accent:
            return VqColors::accent();
        case LandingLook::Tone::ink:
            return inkColor();
    }
    return {};
}

QString logLine(const QString& head, const DevicesSnapshot& s) {
    return head + QStringLiteral(" (connected=") +
           (s.tunnel == TunnelPhase::active ? QStringLiteral("true") : QStringLiteral("false")) +
           QStringLiteral(" state=") + tunnelPhaseName(s.tunnel) + u')';
}

QCoro::Task<> runTap(DevicesBackend& backend, TapAction action) {
    switch (action) {
        case TapAction::disconnect:
            co_await backend.disconnect();
            break;
        case TapAction::connect:
            co_await backend.connect();
            break;
        case TapAction::registerDevice:
            co_await backend.registerDevice();
            break;
    }
}

// The 208 × 208 logo area; all of it is the button.
class LogoButton : public QAbstractButton {
  public:
    LogoButton() {
        setFixedSize(208, 208);
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("ConnectLogo"));
    }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

template <typename W>
W* centreIn(QWidget* box, W* w) {
    w->setParent(box);
    w->move((box->width() - w->width()) / 2, (box->height() - w->height()) / 2);
    return w;
}

}  // namespace

ConnectLanding::ConnectLanding(std::shared_ptr<DevicesBackend> backend, app::AppTime& time,
                               SectionHost* host, QWidget* parent)
    : QWidget(parent),
      backend_(std::move(backend)),
      time_(time),
      host_(host),
      wait_(time, this, [this] { refresh(); }) {
    setObjectName(QStringLiteral("ConnectLanding"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    topBar_ = new QWidget;
    topBar_->setObjectName(QStringLiteral("LandingTopBar"));
    auto* top = new QVBoxLayout(topBar_);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 8);
    auto* menu = new IconButton(QStringLiteral("menu"), vq::tr(shell_texts::kMenu));
    menu->setObjectName(QStringLiteral("LandingMenu"));
    connect(menu, &IconButton::clicked, this, [this] {
        if (host_) host_->openDrawer();
    });
    bar->addWidget(menu);
    bar->addSpacing(6);
    bar->addWidget(new VqBrandLockup(13), 0, Qt::AlignVCenter);
    bar->addStretch();
    top->addLayout(bar);
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    auto paintDivider = [divider] {
        QPalette pal = divider->palette();
        pal.setColor(QPalette::Window, VqColors::cardBorder());
        divider->setPalette(pal);
    };
    paintDivider();
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, divider, paintDivider);
    top->addWidget(divider);
    col->addWidget(topBar_);

    col->addStretch(1);
    logo_ = new LogoButton;
    dashed_ = centreIn(logo_, new DashedRing(176));
    dax_ = centreIn(logo_, new DaxMark(118));
    sweep_ = centreIn(logo_, new SweepRing(176, 2));
    conn_ = centreIn(logo_, new ConnMark);
    live_ = centreIn(logo_, new LiveMark(time_, 118, 208));
    for (QWidget* w : {static_cast<QWidget*>(dashed_), static_cast<QWidget*>(dax_),
                       static_cast<QWidget*>(sweep_), static_cast<QWidget*>(conn_),
                       static_cast<QWidget*>(live_)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(logo_, &QAbstractButton::clicked, this, [this] { toggle(); });
    col->addWidget(logo_, 0, Qt::AlignHCenter);
    col->addSpacing(14);

    title_ = new VqLabel({}, &VqColors::accent, [] {
        QFont f = vqFont(kVqTitleFamily, 20, 800);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
        return f;
    }());
    title_->setObjectName(QStringLiteral("LandingTitle"));
    title_->setAlignment(Qt::AlignHCenter);
    col->addWidget(title_);
    col->addSpacing(6);
    device_ = new VqLabel({}, &VqColors::textMuted, vqFont(kVqMonoFamily, 12.5));
    device_->setObjectName(QStringLiteral("LandingDevice"));
    device_->setAlignment(Qt::AlignHCenter);
    col->addWidget(device_);
    col->addSpacing(8);
    // The body faces' figures are tabular already, so the counting label keeps its width.
    waitLabel_ = new VqLabel({}, &VqColors::textSecondary, vqFont(kVqTitleFamily, 15, 700));
    waitLabel_->setObjectName(QStringLiteral("LandingWait"));
    waitLabel_->setAlignment(Qt::AlignHCenter);
    col->addWidget(waitLabel_);
    col->addSpacing(8);
    hint_ = new VqLabel({}, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12));
    hint_->setObjectName(QStringLiteral("LandingHint"));
    hint_->setAlignment(Qt::AlignHCenter);
    hint_->setWordWrap(true);
    hint_->setContentsMargins(24, 0, 24, 0);
    col->addWidget(hint_);
    col->addStretch(1);

    connect(backend_.get(), &DevicesBackend::changed, this, &ConnectLanding::onCore);
    if (host_) {
        setNarrow(!host_->wide());
        connect(host_, &SectionHost::wideChanged, this, [this](bool wide) { setNarrow(!wide); });
    } else {
        setNarrow(false);
    }
    syncWait();
    refresh();
}

ConnectLanding::~ConnectLanding() = default;

void ConnectLanding::setNarrow(bool narrow) {
    topBar_->setVisible(narrow);
}

void ConnectLanding::holdMarks() {
    sweep_->setPhase(0.3);
    conn_->setPhase(0.2, 0.3);
    live_->setSeconds(2.2);
}

QString ConnectLanding::title() const {
    return title_->text();
}

QString ConnectLanding::hint() const {
    return hint_->text();
}

QString ConnectLanding::waitText() const {
    return waitLabel_->text();
}

bool ConnectLanding::waitShown() const {
    return wait_.shown();
}

void ConnectLanding::onCore() {
    syncWait();
    refresh();
}

void ConnectLanding::syncWait() {
    const DevicesSnapshot s = backend_->snapshot();
    const bool pending = busy_ || s.tunnel == TunnelPhase::starting;
    const bool active = s.tunnel == TunnelPhase::active;
    wait_.sync(pending && !active, active);
}

void ConnectLanding::refresh() {
    const ConnectionView v = connectionView(backend_->snapshot());
    look_ = landingLook(v, busy_, disconnecting_);
    dashed_->setVisible(look_.mark == LandingLook::Mark::idle);
    dax_->setVisible(look_.mark == LandingLook::Mark::idle);
    sweep_->setVisible(look_.mark == LandingLook::Mark::pending);
    conn_->setVisible(look_.mark == LandingLook::Mark::pending);
    live_->setVisible(look_.mark == LandingLook::Mark::active);
    logo_->setAccessibleName(look_.title);
    title_->setText(look_.title);
    title_->setColor(toneColor(look_.titleTone));
    device_->setText(look_.deviceLine);
    device_->setVisible(!look_.deviceLine.isEmpty());
    waitLabel_->setVisible(wait_.shown());
    waitLabel_->setText(wait_.shown() ? wait_.label() : QString());
    hint_->setText(look_.hint);
    hint_->setColor(look_.error ? VqColors::danger() : QColor());
}

QCoro::Task<> ConnectLanding::toggle() {
    if (busy_) co_return;
    const DevicesSnapshot s = backend_->snapshot();
    backend_->log(logLine(QStringLiteral("connect screen: logo tapped"), s));
    const ConnectionView v = connectionView(s);
    QPointer<ConnectLanding> self(this);
    auto backend = backend_;
    busy_ = true;
    disconnecting_ = v.active;
    syncWait();
    refresh();
    try {
        auto runTapTask = runTap(*backend, tapAction(v));
        co_await std::move(runTapTask);
    } catch (const std::exception& e) {
        if (self)
            SnackHost::show(self, QString::fromUtf8(e.what()),
                            {4000, QColor::fromRgba(kFailureRed), true});
    }
    if (!self) co_return;
    busy_ = false;
    syncWait();
    refresh();
}

// ---- drawer button

DrawerConnectButton::DrawerConnectButton(std::shared_ptr<DevicesBackend> backend, QWidget* parent)
    : QAbstractButton(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("DrawerConnectButton"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    circle_ = new BusyCircle(16, this);
    circle_->hide();
    connect(this, &QAbstractButton::clicked, this, [this] { toggle(); });
    connect(backend_.get(), &DevicesBackend::changed, this, &DrawerConnectButton::refresh);
    refresh();
}

QSize DrawerConnectButton::sizeHint() const {
    return QSize(200, 12 + 20 + 12);
}

void DrawerConnectButton::refresh() {
    const ConnectionView v = connectionView(backend_->snapshot());
    active_ = v.active;
    const TapAction a = tapAction(v);
    setText(vq::tr(a == TapAction::disconnect ? dt::kDisconnect
                   : a == TapAction::connect  ? dt::kConnect
                                              : dt::kRegister));
    setAccessibleName(text());
    circle_->setVisible(busy_);
    update();
}

QCoro::Task<> DrawerConnectButton::toggle() {
    if (busy_) co_return;
    const DevicesSnapshot s = backend_->snapshot();
    backend_->log(logLine(QStringLiteral("drawer button: tapped"), s));
    QPointer<DrawerConnectButton> self(this);
    auto backend = backend_;
    busy_ = true;
    refresh();
    try {
        auto runTapTask = runTap(*backend, tapAction(connectionView(s)));
        co_await std::move(runTapTask);
    } catch (const std::exception& e) {
        if (self)
            SnackHost::show(self, QString::fromUtf8(e.what()),
                            {4000, QColor::fromRgba(kFailureRed), true});
    }
    if (!self) co_return;
    busy_ = false;
    refresh();
}

void DrawerConnectButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = VqColors::panelAlt();
    if (active_) {
        fill = QColor::fromRgba(marks::kLiveOrange);
        fill.setAlphaF(0.14f);
    }
    const QColor ink = active_ ? VqColors::accent() : inkColor();
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, fill);
    const QFont font = vqFont(kVqBodyFamily, 14, 600);
    const QFontMetricsF m(font);
    const double contentWidth = 18 + 8 + m.horizontalAdvance(text());
    const double x = (width() - contentWidth) / 2;
    if (busy_) {
        circle_->move(int(x + 1), (height() - 16) / 2);
    } else {
        p.drawPixmap(QPointF(x, (height() - 18) / 2.0),
                     VqIcon::pixmap(active_ ? QStringLiteral("unlink") : QStringLiteral("link"), 18,
                                    ink, devicePixelRatioF()));
    }
    p.setPen(ink);
    p.setFont(font);
    p.drawText(QRectF(x + 26, 0, width() - x - 26, height()), Qt::AlignVCenter | Qt::AlignLeft,
               text());
}

}  // namespace vq::home
