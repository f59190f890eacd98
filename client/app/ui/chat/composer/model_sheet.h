#pragma once
// The model sheet (the engine's tiers, strongest first, and "auto", pinned per room),
// the typing bubble's model icon or text, both over the composer's port.

#include <QAbstractButton>
#include <QWidget>

#include "ui/chat/composer/composer_port.h"

namespace vq::chat {

class ChatPane;
struct WritingDeps;

// Whether the sheet can be offered: a room that is not a guest room, with an engine
// that has model choices.
bool modelPickerAvailable(const ComposerPort& port);

// Shows the sheet in the pane's bottom sheet (nothing when it is not available).
void openModelSheet(ChatPane& pane, const WritingDeps& deps, bool running);

// The sheet's content.
class ModelSheetView : public QWidget {
    Q_OBJECT
  public:
    ModelSheetView(const ModelSheet& sheet, const ModelRoom& room, QWidget* parent = nullptr);
    const ModelSheet& sheet() const { return sheet_; }
    QAbstractButton* rowButton(const QString& tier) const;

  signals:
    void chosen(const ModelRow& row);

  private:
    ModelSheet sheet_;
    QList<QAbstractButton*> rows_;
};

// The typing bubble's model icon: the pinned tier's glyph ("AI" on auto) in a 28 × 28
// circle of the tier's ink; a tap opens the sheet with the answer running.
class TypingModelIcon : public QAbstractButton {
    Q_OBJECT
  public:
    TypingModelIcon(const ModelRoom& room, QWidget* parent = nullptr);
    QString glyph() const { return glyph_; }
    QSize sizeHint() const override { return {28, 28}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString glyph_;
    QColor ink_;
};

// The trailing widget of the typing bubble: the icon when the picker is available, else
// the pinned tier's label (nothing on auto).
QWidget* typingModelWidget(ChatPane& pane, const WritingDeps& deps);

}  // namespace vq::chat
