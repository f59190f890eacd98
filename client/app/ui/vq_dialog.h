#pragma once
// The standard dialog: a card with a coloured header strip carrying the white brand
// lock-up, a title, a body and a row of actions, centred over a dimmed window.
//
//   auto* dialog = new VqDialog(window, VqDialogTone::danger);
//   dialog->setTitle(tr(kDeleteRoomTitle));
//   dialog->setText(tr(kDeleteRoomBody));          // plain text, never markup
//   dialog->addAction(tr(kCancel), QDialog::Rejected);
//   dialog->addAction(tr(kDelete), QDialog::Accepted);   // the last action is the main one
//   dialog->setDismissible(false);                 // no close button, barrier click ignored
//   connect(dialog, &QDialog::finished, this, [](int result) { ... });
//   dialog->setAttribute(Qt::WA_DeleteOnClose);
//   dialog->open();                                // never exec(): callers stay testable
//
// The dialog is a frameless, translucent window covering its parent's window; it
// paints the barrier (black at 54 %) and lays the card out inside insets of 24 at the
// sides and 28 above and below, at most maxWidth wide.

#include <QDialog>
#include <QList>

class QKeyEvent;
class QPushButton;
class QVBoxLayout;

namespace vq {

class VqLabel;
class VqWrapLayout;

enum class VqDialogTone { normal, danger, ai };

class VqDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kRadius = 14;
    static constexpr int kInsetX = 24;
    static constexpr int kInsetY = 28;

    explicit VqDialog(QWidget* parent, VqDialogTone tone = VqDialogTone::normal,
                      qreal maxWidth = 400);

    VqDialogTone tone() const { return tone_; }
    void setTitle(const QString& title);
    // Plain-text body, wrapped.
    void setText(const QString& text);
    // Any body widget; it inherits the body's font (13) and text colour (textSecondary).
    void setContent(QWidget* content);

    // A text action; with result >= 0 a click closes the dialog with that result.
    QPushButton* addAction(const QString& text, int result = -1);
    // Any widget as an action: buttons in it take the action style.
    void addAction(QWidget* action);
    QList<QWidget*> actions() const { return actions_; }

    // Whether a click on the barrier, Escape or the header's close button close the
    // dialog. Dismissible dialogs show the close button.
    void setDismissible(bool dismissible);
    bool isDismissible() const { return dismissible_; }

    // The card, in the dialog's coordinates.
    QRect cardGeometry() const;
    QWidget* header() const { return header_; }
    QWidget* closeButton() const { return closeButton_; }

    // Header gradient ends and the main action's fill for a tone (active palette).
    static QColor headerStartColor(VqDialogTone tone);
    static QColor headerEndColor(VqDialogTone tone);
    static QColor mainActionColor(VqDialogTone tone);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

  private:
    class Card;
    void followParent();
    void layoutCard();
    void rebuildHeader();
    void restyleActions();
    void applyContentStyle();
    // Return or Enter sent to a focused button of the dialog: pressed (true).
    bool pressFocusedButton(QObject* receiver, QKeyEvent* event);

    VqDialogTone tone_;
    qreal maxWidth_;
    bool dismissible_ = true;
    QWidget* host_ = nullptr;
    Card* card_;
    QWidget* header_;
    QWidget* closeButton_ = nullptr;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    VqLabel* title_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* actionsRow_;
    VqWrapLayout* actionsLayout_;
    QList<QWidget*> actions_;
};

}  // namespace vq
