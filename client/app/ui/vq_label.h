#pragma once
// A plain-text label in a kit font whose colour is a palette role, so it follows
// palette switches. Text is never interpreted as markup: outside text (room titles,
// device names, e-mail addresses) shows exactly as written.
//
//   auto* title = new VqLabel(room.title, &VqColors::textPrimary, vqFont(kVqTitleFamily, 15, 700));
//   title->setElide(true);  // one line, "…" at the end when it does not fit

#include <QLabel>

#include "ui/vq_theme.h"

namespace vq {

class VqLabel : public QLabel {
    Q_OBJECT
  public:
    VqLabel(const QString& text, VqColorRole role, const QFont& font, QWidget* parent = nullptr);

    void setColorRole(VqColorRole role);
    // A fixed colour instead of a role (an invalid colour returns to the role).
    void setColor(const QColor& color);
    QColor color() const;
    // One line, cut with an ellipsis when narrower than the text.
    void setElide(bool elide);

    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void applyColor();

    VqColorRole role_;
    QColor fixed_;
    bool elide_ = false;
};

}  // namespace vq
