#pragma once
// The small widgets every screen is built from. They take their colours from the
// active palette when they paint, so they follow palette switches on their own.
//
//   auto* save = new VqBtn(tr(kSave), VqBtnKind::primary);
//   save->setAssetIcon("upload");
//   connect(save, &VqBtn::clicked, this, &Page::save);
//   save->setEnabled(false);                    // line2 fill, muted text, no shadow
//
//   auto* row = new VqSummaryRow({new VqSummaryTile(tr(kDevices), "3", {}, "devices"),
//                                 new VqSummaryTile(tr(kShared), "12", "GB", "folder")},
//                                /*oneLine=*/true);
//   layout->addWidget(new VqSectionLabel(tr(kRooms), "4"));
//   layout->addWidget(new VqCard(form));        // centred, at most 360 wide

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QList>
#include <QWidget>

namespace vq {

class VqLabel;
class VqShadowUnder;

enum class VqBtnKind { primary, secondary, danger, ai };

// A pill-shaped button, 32 high (26 when small). Filled kinds (primary, ai) carry
// two soft shadows while enabled; secondary is outlined, danger is text only.
class VqBtn : public QAbstractButton {
    Q_OBJECT
  public:
    VqBtn(const QString& label, VqBtnKind kind = VqBtnKind::primary, QWidget* parent = nullptr);

    VqBtnKind kind() const { return kind_; }
    void setKind(VqBtnKind kind);
    void setSmall(bool small);
    bool isSmall() const { return small_; }
    // An asset icon (VqIcon, tinted textMuted); wins over a plain QIcon.
    void setAssetIcon(const QString& name);

    // Colours for the current kind and state.
    QColor backgroundColor() const;
    QColor foregroundColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    struct Metrics {
        qreal height, padding, textSize, iconSize, gap;
    };
    Metrics metrics() const;
    QFont labelFont() const;
    bool filled() const { return kind_ == VqBtnKind::primary || kind_ == VqBtnKind::ai; }
    bool hasIcon() const;
    void refresh();

    VqBtnKind kind_;
    bool small_ = false;
    bool hovered_ = false;
    bool keyboardFocus_ = false;
    QString assetIcon_;
    VqShadowUnder* shadow_;
};

// A statistics tile: icon and label, a large value with an optional unit, and a
// progress bar 5 high.
class VqSummaryTile : public QWidget {
    Q_OBJECT
  public:
    VqSummaryTile(const QString& label, const QString& value, const QString& unit = QString(),
                  const QString& assetIcon = QString(), QWidget* parent = nullptr);

    void setValue(const QString& value);
    void setUnit(const QString& unit);
    QString value() const;
    QString unit() const;
    // An invalid colour returns to textPrimary.
    void setValueColor(const QColor& color);
    void setValueSize(qreal pixelSize);
    void setMonospaceValue(bool monospace);
    // Shown clamped to 0..1.
    void setProgress(qreal progress);
    qreal progress() const { return progress_; }
    // An invalid colour returns to the accent.
    void setBarColor(const QColor& color);
    void setTrailing(QWidget* trailing);

    // The bar's rectangle in the tile's coordinates.
    QRectF barRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    class ValueLine;
    QWidget* header_;
    ValueLine* valueLine_;
    QWidget* bar_;
    QWidget* trailing_ = nullptr;
    qreal progress_ = 0;
    QColor barColor_;
};

// Tiles side by side in equal shares (oneLine), or two per line, a lone last tile
// taking half the width; lines are 10 apart and as tall as their tallest tile.
class VqSummaryRow : public QWidget {
    Q_OBJECT
  public:
    explicit VqSummaryRow(const QList<VqSummaryTile*>& tiles, bool oneLine = false,
                          QWidget* parent = nullptr);
};

// A section heading: the title, an optional secondary text, and a trailing widget
// at the far end.
class VqSectionLabel : public QWidget {
    Q_OBJECT
  public:
    explicit VqSectionLabel(const QString& title, const QString& secondary = QString(),
                            QWidget* trailing = nullptr, QWidget* parent = nullptr);
};

// A card centred in the space it is given, at most 360 wide, padded 28.
class VqCard : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kMaxWidth = 360;
    static constexpr int kPadding = 28;

    explicit VqCard(QWidget* child, QWidget* parent = nullptr);
    QWidget* child() const { return child_; }
    // Where the card itself is drawn.
    QRect cardRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

  private:
    int cardWidthFor(int available) const;
    int childHeightFor(int cardWidth) const;
    QWidget* child_;
};

// A button under `within` is held down: pressed and not yet released, or in the short
// press an accessibility tool's "press" shows before it clicks. A page that rebuilds
// itself waits for it, or the rebuild replaces the button and its click is lost.
bool vqButtonHeld(const QWidget* within);
// How soon such a page looks again.
inline constexpr int kHeldButtonRetryMs = 50;

}  // namespace vq
