#pragma once
// Small pieces the banners, cards, dialog and panel share: a panel painted with a
// palette-following fill, border and radius; wrapped plain-text labels; flat and filled
// text buttons with an asset icon.

#include <QLayout>
#include <QWidget>

#include <functional>

#include "i18n/tr.h"
#include "ui/chat/chat_widgets.h"
#include "ui/vq_label.h"

namespace vq::chat {

// A text in the five languages, written in UTF-8 at the place that shows it.
inline QString tr5(const char* ko, const char* en, const char* ja, const char* zh,
                   const char* zhHant) {
    return vq::tr(QString::fromUtf8(ko), QString::fromUtf8(en), QString::fromUtf8(ja),
                  QString::fromUtf8(zh), QString::fromUtf8(zhHant));
}

}  // namespace vq::chat

namespace vq::chat::cards {

class TintPanel : public QWidget {
    Q_OBJECT
  public:
    struct Look {
        Ink fill;
        Ink border;  // empty: none
        double radius = 0;
        double borderWidth = 1;
    };
    // The fill, an optional 1-pixel border, the corner radius.
    explicit TintPanel(Ink fill, Ink border = {}, double radius = 0, QWidget* parent = nullptr);
    void setLook(Look look);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Look look_;
};

// Empties a layout: its widgets leave their parent at once and are deleted later (one
// of them may be the button whose click is being handled).
void clearLayout(QLayout* layout);

// A wrapped plain-text label.
VqLabel* wrapLabel(const QString& text, VqColorRole role, const QFont& font);
// One line, "…" at the end.
VqLabel* lineLabel(const QString& text, VqColorRole role, const QFont& font);

// A filled button (accent or the given fill) and an outlined one.
TextButton* filledButton(const QString& text, const QString& icon = {}, Ink fill = {});
TextButton* outlinedButton(const QString& text, const QString& icon = {}, Ink ink = {});
// A compact flat text button.
TextButton* flatButton(const QString& text, const QString& icon, Ink ink, double size = 12);
// An icon-only button with a tooltip (its accessible name too).
TextButton* iconButton(const QString& icon, const QString& tooltip, Ink ink, double size = 16);

}  // namespace vq::chat::cards
