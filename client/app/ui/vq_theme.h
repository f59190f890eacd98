#pragma once
// The app's colours. Three constant palettes; screens read the active one through
// `VqColors` whenever they paint, so switching palettes needs no rebuilt pages:
//
//   applyVqTheme(VqPalette::midnight());   // root: when the theme choice changes
//   painter.fillRect(r, VqColors::panel());
//   banner->setColor(VqColors::tint(VqColors::danger()));
//
// Widgets that keep derived state (labels with a colour role, cached pixmaps) follow
// `VqThemeNotifier::instance()` and its `changed()` signal.

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QObject>
#include <QPalette>
#include <QRgb>
#include <QSize>
#include <QString>

#include <cstdint>

class QWidget;

namespace vq {

enum class VqBrightness { light, dark };

struct VqPalette {
    VqBrightness brightness;
    QRgb background, panel, panelAlt, cardBorder, line2;
    QRgb textPrimary, textSecondary, textMuted, accent, floatBg;
    QRgb success, warning, danger, aiInk, aiBg, aiBorder;
    QRgb chatBg, myBubble, myBubbleTime, noticeInk, dangerInk, successInk, accentInk;

    static const VqPalette& light();
    static const VqPalette& dark();
    static const VqPalette& midnight();

    // The palette screens draw with; light until the root applies another.
    static const VqPalette& active();
    static void setActive(const VqPalette& palette);

    bool isDark() const { return brightness == VqBrightness::dark; }
};

// Colours of the active palette at the moment of the call.
class VqColors {
  public:
    VqColors() = delete;
    static QColor background();
    static QColor panel();
    static QColor panelAlt();
    static QColor cardBorder();
    static QColor line2();
    static QColor textPrimary();
    static QColor textSecondary();
    static QColor textMuted();
    static QColor accent();
    static QColor floatBg();
    static QColor success();
    static QColor warning();
    static QColor danger();
    static QColor aiInk();
    static QColor aiBg();
    static QColor aiBorder();
    static QColor chatBg();
    static QColor myBubble();
    static QColor myBubbleTime();
    static QColor noticeInk();
    static QColor dangerInk();
    static QColor successInk();
    static QColor accentInk();

    // `color` at `alpha`, composited onto the active panel: an opaque soft shade for
    // banner and card backgrounds.
    static QColor tint(const QColor& color, double alpha = 0.14);
};

// A function returning one colour of the active palette, e.g. &VqColors::textMuted.
using VqColorRole = QColor (*)();

// Linear interpolation of the ARGB components, t = 0 gives a.
QColor lerpColor(const QColor& a, const QColor& b, double t);
// `top` drawn over the opaque `bottom` (source over).
QColor compositeOver(const QColor& top, const QColor& bottom);
// The colour with its alpha set to `alpha` (0..1).
QColor withAlpha(QColor c, double alpha);

// The framework theme built from a palette: the QPalette for plain Qt widgets and the
// application stylesheet with the dialog, button and text-field rules. Buttons opt in
// by kind (see setVqButtonKind); text fields are styled everywhere.
struct VqTheme {
    QPalette palette;
    QString styleSheet;
};
VqTheme buildVqTheme(const VqPalette& palette);

// Makes `palette` active and applies its theme to the application: palette, stylesheet,
// default font, then `VqThemeNotifier::changed` and a repaint of every widget. Applying
// the palette that is already applied does nothing; before the QApplication exists it
// only makes the palette active.
void applyVqTheme(const VqPalette& palette);

// A framework button in the theme's look. A filled button is an elevated one: flat at
// rest, raised 2 while hovered or focused from the keyboard and 6 while pressed, its
// shadow drawn behind it (VqShadowUnder) so the label stays sharp.
enum class VqButtonKind { filled, outlined };
void setVqButtonKind(QWidget* button, VqButtonKind kind);
// The elevation a filled button shows now (0 for any other button).
int vqButtonElevation(const QWidget* button);

// Density of the framework's controls: each vertical step of -1 takes 4 from the padding
// above and below (never below 0); each step on either axis takes 4 from the minimum size.
// The padding at the sides only grows, with a positive horizontal step: a compact control
// is lower and may be smaller, but keeps the room it was given beside its content.
// Compact is (-2, -2).
struct VqDensity {
    int horizontal = 0, vertical = 0;
};
inline constexpr VqDensity kVqCompact{-2, -2};
QMargins vqDensePadding(const QMargins& padding, VqDensity density);
QSize vqDenseMinimum(const QSize& minimum, VqDensity density);

class VqThemeNotifier : public QObject {
    Q_OBJECT
  public:
    static VqThemeNotifier& instance();
  signals:
    void changed();
};

// Font families the designs name, mapped onto fonts Debian ships: "SCDream" and
// "Segoe UI" to Noto Sans CJK KR then DejaVu Sans; "monospace" and "Consolas" to
// DejaVu Sans Mono. Idempotent.
void installVqFontSubstitutions();

// A font of `family` at `pixelSize` logical pixels (fractions kept) and `weight`.
QFont vqFont(const QString& family, double pixelSize, int weight = 400);
inline const QString kVqTitleFamily = QStringLiteral("SCDream");
inline const QString kVqBodyFamily = QStringLiteral("Segoe UI");
inline const QString kVqMonoFamily = QStringLiteral("monospace");

}  // namespace vq
