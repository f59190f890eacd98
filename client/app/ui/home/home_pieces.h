#pragma once
// Pieces the home shell's views share; the devices, settings and connect views build on
// them too:
//
//   auto* card = new Card(20);                          // rounded panel, padded 20
//   card->body()->addWidget(new CardTitle("settings", tr(kAccount)));
//   footer->setText(accountEmail(snapshot));            // the e-mail, or "Signed in"
//   landing->addWidget(new DaxMark);                    // the brand mark, 118 wide
//
// All follow palette switches on their own.

#include <QColor>
#include <QWidget>
#include "ui/vq_icon_button.h"

#include "ui/home/home_backend.h"

class QVBoxLayout;

namespace vq {
class VqLabel;
}

namespace vq::home {

// The signed-in e-mail, or "Signed in" when none is known.
QString accountEmail(const HomeSnapshot& snapshot);

// The card frame of the home views: panel fill, a 1-wide cardBorder line, radius 16.
class Card : public QWidget {
    Q_OBJECT
  public:
    explicit Card(int padding = 20, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return body_; }
    void setRadius(qreal radius);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QVBoxLayout* body_;
    qreal radius_ = 16;
};

// A card's title: an 18 icon in the accent and a 15 bold title.
class CardTitle : public QWidget {
    Q_OBJECT
  public:
    CardTitle(const QString& icon, const QString& title, QWidget* parent = nullptr);
};

// The brand mark as the product's logo, `width` wide, in `color` (the accent when unset).
class DaxMark : public QWidget {
    Q_OBJECT
  public:
    explicit DaxMark(qreal width = 118, const QColor& color = QColor(), QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    qreal width_;
    QColor color_;
};

// The "Soon" tag of entries that do nothing yet.
class SoonTag : public QWidget {
    Q_OBJECT
  public:
    explicit SoonTag(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A section whose screen has not come yet: its title and subtitle.
class SectionPlaceholder : public QWidget {
    Q_OBJECT
  public:
    SectionPlaceholder(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
};

}  // namespace vq::home
