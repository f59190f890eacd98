#pragma once
// Small widgets of the devices, connect and settings views: the state dot, chips, the
// on/off switch, a VPN choice row, a section's busy circle and the connecting emblem.
// Whatever a user taps is a button, so the accessibility tree offers it as one.

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <memory>

class QVariantAnimation;

namespace vq::marks {
struct EmblemLayers;
}

namespace vq::home {

// A filled dot of `size`.
class StateDot : public QWidget {
    Q_OBJECT
  public:
    explicit StateDot(const QColor& color, int size = 9, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor color_;
};

// A small pill: the text in `color` on the colour at 12 %.
class SmallChip : public QWidget {
    Q_OBJECT
  public:
    SmallChip(const QString& text, const QColor& color, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    QColor color_;
};

// An on/off switch, 40 × 22.
class OnOffSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit OnOffSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A turning progress circle of `size` in the accent.
class BusyCircle : public QWidget {
    Q_OBJECT
  public:
    explicit BusyCircle(int size = 18, QWidget* parent = nullptr);
    bool isAnimating() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QVariantAnimation* turn_;
};

// A VPN choice: a radio mark (a busy circle while its change runs) and the label; the
// whole row is the button.
class VpnChoice : public QAbstractButton {
    Q_OBJECT
  public:
    VpnChoice(const QString& label, bool selected, bool busy, QWidget* parent = nullptr);
    bool isSelected() const { return selected_; }
    bool isBusy() const { return busy_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    bool selected_;
    bool busy_;
    bool hovered_ = false;
    BusyCircle* circle_ = nullptr;
};

// The connecting emblem, drawn in a box 118 wide and 106.28 high from the emblem's layers
// (marks::emblemLayers): the three bands swinging in turn (1.8 s) about the points they
// hang from, and the eyes looking about (2.2 s) from theirs, their colours blending
// between the accent and live orange.
class ConnMark : public QWidget {
    Q_OBJECT
  public:
    explicit ConnMark(QWidget* parent = nullptr);
    // The box the emblem fills, centred in the widget.
    static QRectF markBox();
    bool isAnimating() const;
    // Holds both cycles at the given phases (0..1).
    void setPhase(double legs, double eyes);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QVariantAnimation* legs_;
    QVariantAnimation* eyes_;
    bool held_ = false;
    // Laid out once: the mark's box never changes.
    std::shared_ptr<const marks::EmblemLayers> layers_;
};

}  // namespace vq::home
