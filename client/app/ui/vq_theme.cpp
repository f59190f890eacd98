#include "ui/vq_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "ui/vq_shadow.h"

namespace vq {
namespace {

constexpr VqPalette kLight{
    VqBrightness::light,
    0xFFF6F5F1,  // background
    0xFFFFFFFF,  // panel
    0xFFFAF9FD,  // panelAlt
    0xFFE5E2EE,  // cardBorder
    0xFFD6D2E4,  // line2
    0xFF09090C,  // textPrimary
    0xFF5E596E,  // textSecondary
    0xFF8A8599,  // textMuted
    0xFF8359E5,  // accent
    0xD1FFFFFF,  // floatBg
    0xFF1F9D55,  // success
    0xFFC9822A,  // warning
    0xFFCC3A3F,  // danger
    0xFFB36A00,  // aiInk
    0xFFFFEACC,  // aiBg
    0xFFFFD699,  // aiBorder
    0xFFF1EEE8,  // chatBg
    0xFFE6DDFA,  // myBubble
    0xFF6A41C9,  // myBubbleTime
    0xFF7A4A00,  // noticeInk
    0xFF7F1D1D,  // dangerInk
    0xFF1B6B3F,  // successInk
    0xFF5B3AB8,  // accentInk
};

constexpr VqPalette kDark{
    VqBrightness::dark,
    0xFF17161F,  // background
    0xFF1E1C28,  // panel
    0xFF232030,  // panelAlt
    0xFF2F2B3D,  // cardBorder
    0xFF3A3550,  // line2
    0xFFECEAF4,  // textPrimary
    0xFFA49EB8,  // textSecondary
    0xFF7A7490,  // textMuted
    0xFF8359E5,  // accent
    0xC7262234,  // floatBg
    0xFF3FBF6F,  // success
    0xFFE6A13C,  // warning
    0xFFE5484D,  // danger
    0xFFFFC77A,  // aiInk
    0xFF3A2D1B,  // aiBg
    0xFF6B4E22,  // aiBorder
    0xFF1A1824,  // chatBg
    0xFF3A2F63,  // myBubble
    0xFFC3B0F2,  // myBubbleTime
    0xFFFFD9A8,  // noticeInk
    0xFFFFB3B6,  // dangerInk
    0xFF7CE0A6,  // successInk
    0xFFC3B0F2,  // accentInk
};

constexpr VqPalette kMidnight{
    VqBrightness::dark,
    0xFF0E1524,  // background
    0xFF141D30,  // panel
    0xFF18233A,  // panelAlt
    0xFF223052,  // cardBorder
    0xFF2C3D64,  // line2
    0xFFE6ECF8,  // textPrimary
    0xFF9AA8C4,  // textSecondary
    0xFF6E7C99,  // textMuted
    0xFF6E8BFF,  // accent
    0xC7182440,  // floatBg
    0xFF34C08A,  // success
    0xFFE0A93C,  // warning
    0xFFF2616A,  // danger
    0xFFFFC77A,  // aiInk
    0xFF33291B,  // aiBg
    0xFF5F4E27,  // aiBorder
    0xFF101829,  // chatBg
    0xFF23325A,  // myBubble
    0xFFA8BCF5,  // myBubbleTime
    0xFFFFD9A8,  // noticeInk
    0xFFFFB3B6,  // dangerInk
    0xFF7CE0A6,  // successInk
    0xFFB6C4FF,  // accentInk
};

// Line edits get their frame from here rather than from the stylesheet, whose borders
// are whole pixels: the focused outline is 1.5 wide.
class VqStyle : public QProxyStyle {
  public:
    VqStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameLineEdit) return;
        if (element == PE_PanelLineEdit && qobject_cast<const QLineEdit*>(widget)) {
            const bool focused = option->state & State_HasFocus;
            const qreal pen = focused ? 1.5 : 1.0;
            // A labelled field (VqFieldLabel) draws its outline below the room its floating
            // label takes, with a gap where the label sits on it.
            const qreal top = widget->property("vqOutlineTop").toReal();
            const QRectF gap = widget->property("vqOutlineGap").toRectF();
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QRectF r =
                QRectF(option->rect).adjusted(pen / 2, top + pen / 2, -pen / 2, -pen / 2);
            painter->setPen(Qt::NoPen);
            painter->setBrush(option->palette.color(QPalette::Base));
            // A field may ask for its own corner radius (the theme's is 10).
            const QVariant asked = widget->property("vqOutlineRadius");
            const qreal radius = asked.isValid() ? asked.toReal() : 10;
            painter->drawRoundedRect(r, radius - pen / 2, radius - pen / 2);
            if (!gap.isEmpty()) {
                QPainterPath open;
                open.addRect(QRectF(option->rect));
                QPainterPath cut;
                cut.addRect(gap);
                painter->setClipPath(open.subtracted(cut));
            }
            painter->setPen(QPen(focused ? VqColors::accent() : VqColors::line2(), pen));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(r, radius - pen / 2, radius - pen / 2);
            painter->restore();
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

const VqPalette* gActive = &kLight;
const VqPalette* gApplied = nullptr;

QColor c(QRgb rgba) {
    return QColor::fromRgba(rgba);
}

int lerpChannel(int a, int b, double t) {
    return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255);
}

QString css(const QColor& color) {
    if (color.alpha() == 255) return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

double logicalDpi() {
    if (auto* screen = QGuiApplication::primaryScreen()) return screen->logicalDotsPerInchY();
    return 96.0;
}

}  // namespace

const VqPalette& VqPalette::light() {
    return kLight;
}
const VqPalette& VqPalette::dark() {
    return kDark;
}
const VqPalette& VqPalette::midnight() {
    return kMidnight;
}
const VqPalette& VqPalette::active() {
    return *gActive;
}
void VqPalette::setActive(const VqPalette& palette) {
    gActive = &palette;
}

#define VQ_ACCESSOR(name)        \
    QColor VqColors::name() {    \
        return c(gActive->name); \
    }
VQ_ACCESSOR(background)
VQ_ACCESSOR(panel)
VQ_ACCESSOR(panelAlt)
VQ_ACCESSOR(cardBorder)
VQ_ACCESSOR(line2)
VQ_ACCESSOR(textPrimary)
VQ_ACCESSOR(textSecondary)
VQ_ACCESSOR(textMuted)
VQ_ACCESSOR(accent)
VQ_ACCESSOR(floatBg)
VQ_ACCESSOR(success)
VQ_ACCESSOR(warning)
VQ_ACCESSOR(danger)
VQ_ACCESSOR(aiInk)
VQ_ACCESSOR(aiBg)
VQ_ACCESSOR(aiBorder)
VQ_ACCESSOR(chatBg)
VQ_ACCESSOR(myBubble)
VQ_ACCESSOR(myBubbleTime)
VQ_ACCESSOR(noticeInk)
VQ_ACCESSOR(dangerInk)
VQ_ACCESSOR(successInk)
VQ_ACCESSOR(accentInk)
#undef VQ_ACCESSOR

QColor VqColors::tint(const QColor& color, double alpha) {
    QColor top = color;
    top.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return compositeOver(top, panel());
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

QColor lerpColor(const QColor& a, const QColor& b, double t) {
    return QColor(lerpChannel(a.red(), b.red(), t), lerpChannel(a.green(), b.green(), t),
                  lerpChannel(a.blue(), b.blue(), t), lerpChannel(a.alpha(), b.alpha(), t));
}

QColor compositeOver(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    auto mix = [a](int t, int b) { return lerpChannel(b, t, a); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
                  mix(top.blue(), bottom.blue()));
}

VqTheme buildVqTheme(const VqPalette& p) {
    const QColor background = c(p.background), panel = c(p.panel), panelAlt = c(p.panelAlt);
    const QColor line2 = c(p.line2), accent = c(p.accent), danger = c(p.danger);
    const QColor textPrimary = c(p.textPrimary), textSecondary = c(p.textSecondary);
    const QColor textMuted = c(p.textMuted), white(Qt::white);
    QColor accentFaint = accent;
    accentFaint.setAlphaF(0.35);
    const QColor filledDisabled = compositeOver(accentFaint, panel);
    QColor onSurfaceFaint = textPrimary;  // the framework's disabled text: 38 % of on-surface
    onSurfaceFaint.setAlphaF(0.38);
    const QColor fieldFill = p.isDark() ? panelAlt : white;

    QPalette pal;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        pal.setColor(group, QPalette::Window, background);
        pal.setColor(group, QPalette::WindowText, off ? textMuted : textPrimary);
        pal.setColor(group, QPalette::Base, fieldFill);
        pal.setColor(group, QPalette::AlternateBase, panelAlt);
        pal.setColor(group, QPalette::Text, off ? textMuted : textPrimary);
        pal.setColor(group, QPalette::PlaceholderText, textMuted);
        pal.setColor(group, QPalette::Button, panel);
        pal.setColor(group, QPalette::ButtonText, off ? textMuted : textPrimary);
        pal.setColor(group, QPalette::BrightText, danger);
        pal.setColor(group, QPalette::Highlight, accent);
        pal.setColor(group, QPalette::HighlightedText, white);
        pal.setColor(group, QPalette::Link, accent);
        pal.setColor(group, QPalette::LinkVisited, accent);
        pal.setColor(group, QPalette::ToolTipBase, panel);
        pal.setColor(group, QPalette::ToolTipText, textPrimary);
        pal.setColor(group, QPalette::Light, panel);
        pal.setColor(group, QPalette::Midlight, panelAlt);
        pal.setColor(group, QPalette::Mid, line2);
        pal.setColor(group, QPalette::Dark, line2);
        pal.setColor(group, QPalette::Shadow, textPrimary);
    }

    // Text sizes are in pixels; Qt's stylesheet keeps fractional sizes only in points.
    QString sheet = QStringLiteral(R"(
QDialog { background-color: %panel; }
vq--VqDialog { background: transparent; }
QLabel[vqRole="dialogTitle"] { color: %textPrimary; font-family: "SCDream"; font-size: 15px; font-weight: 700; }
QLabel[vqRole="dialogContent"] { color: %textSecondary; font-size: 13px; }
QPushButton[vqKind="filled"] {
  background-color: %accent; color: #ffffff; border: none; border-radius: 10px;
  padding: 14px 0px; min-width: 64px; font-size: 14px; font-weight: 600;
}
QPushButton[vqKind="filled"]:disabled { background-color: %filledDisabled; color: %onSurfaceFaint; }
QPushButton[vqKind="outlined"] {
  background-color: transparent; color: %textMuted; border: 1px solid %line2; border-radius: 10px;
  padding: 12px 0px; min-width: 64px; font-size: 14px; font-weight: 500;
}
QLineEdit {
  color: %textPrimary; padding: 10px 12px; selection-background-color: %accent; selection-color: #ffffff;
}
QPlainTextEdit, QTextEdit {
  background-color: %fieldFill; color: %textPrimary; border: 1px solid %line2; border-radius: 10px;
  padding: 10px 12px; selection-background-color: %accent; selection-color: #ffffff;
}
QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %accent; padding: 9px 11px; }
QLineEdit:disabled { color: %textMuted; }
QToolTip { background-color: %panel; color: %textPrimary; border: 1px solid %line2; }
)");
    sheet.replace(QStringLiteral("%panel"), css(panel))
        .replace(QStringLiteral("%textPrimary"), css(textPrimary))
        .replace(QStringLiteral("%textSecondary"), css(textSecondary))
        .replace(QStringLiteral("%textMuted"), css(textMuted))
        .replace(QStringLiteral("%accent"), css(accent))
        .replace(QStringLiteral("%filledDisabled"), css(filledDisabled))
        .replace(QStringLiteral("%onSurfaceFaint"), css(onSurfaceFaint))
        .replace(QStringLiteral("%line2"), css(line2))
        .replace(QStringLiteral("%fieldFill"), css(fieldFill));
    return VqTheme{pal, sheet};
}

void applyVqTheme(const VqPalette& palette) {
    VqPalette::setActive(palette);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without an application there is nothing to theme yet; the first call made with
    // one applies the theme in full.
    if (!app || gApplied == &palette) return;
    gApplied = &palette;
    installVqFontSubstitutions();
    const VqTheme theme = buildVqTheme(palette);
    if (!dynamic_cast<VqStyle*>(QApplication::style())) QApplication::setStyle(new VqStyle);
    QApplication::setFont(vqFont(kVqBodyFamily, 14));
    QApplication::setPalette(theme.palette);
    app->setStyleSheet(theme.styleSheet);
    emit VqThemeNotifier::instance().changed();
    for (QWidget* w : QApplication::allWidgets()) w->update();
}

namespace {

constexpr int kElevationRest = 0, kElevationRaised = 2, kElevationPressed = 6;
constexpr qreal kElevatedRadius = 10;

// Follows a filled button's state and raises its shadow to the elevation the state asks
// for. Pressing is read from the button's own signals: the button is down only once its
// own press handler ran, after any event filter.
class Elevation : public QObject {
  public:
    explicit Elevation(QAbstractButton* button)
        : QObject(button), button_(button), shadow_(new VqShadowUnder(button, kElevatedRadius)) {
        setObjectName(QStringLiteral("vqElevation"));
        button->setAttribute(Qt::WA_Hover);
        button->installEventFilter(this);
        connect(button, &QAbstractButton::pressed, this, &Elevation::sync);
        connect(button, &QAbstractButton::released, this, &Elevation::sync);
        sync();
    }
    // The shadow lives beside the button, not under this object.
    ~Elevation() override { delete shadow_; }

    int elevation() const {
        if (!button_->isEnabled()) return kElevationRest;
        if (button_->isDown()) return kElevationPressed;
        if (hovered_ || keyboardFocus_) return kElevationRaised;
        return kElevationRest;
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Enter:
            case QEvent::HoverEnter:
                hovered_ = true;
                break;
            case QEvent::Leave:
            case QEvent::HoverLeave:
                hovered_ = false;
                break;
            case QEvent::FocusIn: {
                const auto reason = static_cast<QFocusEvent*>(event)->reason();
                keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                 reason == Qt::ShortcutFocusReason;
                break;
            }
            case QEvent::FocusOut:
                keyboardFocus_ = false;
                break;
            case QEvent::EnabledChange:
                break;
            default:
                return false;
        }
        sync();
        return false;
    }

  private:
    void sync() {
        const int e = elevation();
        if (e == shown_ || !shadow_) return;
        shown_ = e;
        shadow_->setShadows(vqElevationShadows(e));
    }

    QAbstractButton* button_;
    QPointer<VqShadowUnder> shadow_;
    bool hovered_ = false;
    bool keyboardFocus_ = false;
    int shown_ = -1;
};

// The elevation a filled button follows, or none.
Elevation* elevationOf(const QWidget* button) {
    return static_cast<Elevation*>(
        button->findChild<QObject*>(QStringLiteral("vqElevation"), Qt::FindDirectChildrenOnly));
}

}  // namespace

void setVqButtonKind(QWidget* button, VqButtonKind kind) {
    button->setProperty("vqKind", kind == VqButtonKind::filled ? "filled" : "outlined");
    button->style()->unpolish(button);
    button->style()->polish(button);
    Elevation* elevation = elevationOf(button);
    auto* pressable = qobject_cast<QAbstractButton*>(button);
    if (kind == VqButtonKind::filled && pressable && !elevation) new Elevation(pressable);
    if (kind != VqButtonKind::filled) delete elevation;
}

int vqButtonElevation(const QWidget* button) {
    const Elevation* elevation = elevationOf(button);
    return elevation ? elevation->elevation() : 0;
}

QMargins vqDensePadding(const QMargins& padding, VqDensity density) {
    const int dx = std::max(0, 4 * density.horizontal), dy = 4 * density.vertical;
    return QMargins(std::max(0, padding.left() + dx), std::max(0, padding.top() + dy),
                    std::max(0, padding.right() + dx), std::max(0, padding.bottom() + dy));
}

QSize vqDenseMinimum(const QSize& minimum, VqDensity density) {
    return QSize(std::max(0, minimum.width() + 4 * density.horizontal),
                 std::max(0, minimum.height() + 4 * density.vertical));
}

VqThemeNotifier& VqThemeNotifier::instance() {
    // Built on first use and destroyed after main() returns, once every window that
    // listens to it is gone (it holds no timer, thread or child).
    static VqThemeNotifier notifier;
    return notifier;
}

void installVqFontSubstitutions() {
    static bool done = false;
    if (done) return;
    done = true;
    const QStringList sans{QStringLiteral("Noto Sans CJK KR"), QStringLiteral("DejaVu Sans")};
    const QStringList mono{QStringLiteral("DejaVu Sans Mono")};
    QFont::insertSubstitutions(kVqTitleFamily, sans);
    QFont::insertSubstitutions(kVqBodyFamily, sans);
    QFont::insertSubstitutions(kVqMonoFamily, mono);
    QFont::insertSubstitutions(QStringLiteral("Consolas"), mono);
}

QFont vqFont(const QString& family, double pixelSize, int weight) {
    installVqFontSubstitutions();
    QFont font(family);
    font.setPointSizeF(pixelSize * 72.0 / logicalDpi());
    font.setWeight(static_cast<QFont::Weight>(weight));
    if (family == kVqMonoFamily) font.setStyleHint(QFont::Monospace);
    return font;
}

}  // namespace vq
