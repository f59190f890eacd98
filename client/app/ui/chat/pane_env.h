#pragma once
// What every widget of one chat pane shares: the backend, the clock, the text scale and
// width factor of the chat font, the signed-in e-mail, the current thread, and the
// pane's own services (the bottom sheet, transient notices). Widgets hold it shared, so
// it outlives them whatever order the pane's parts are torn down in.

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ui/vq_theme.h"

namespace vq::app {
class AppTime;
struct ChatMessage;
struct ChatQuote;
}  // namespace vq::app

namespace vq::chat {

class ChatPaneBackend;

namespace cards {
class AttachmentSource;
class LinkPreviewCache;
}  // namespace cards

// The orange of AI activity and live connections.
inline const QColor kAiOrange{0xFF, 0x98, 0x01};

struct PaneEnv {
    ChatPaneBackend* backend = nullptr;
    app::AppTime* time = nullptr;
    // What bubbles show attachments through (none: their names only).
    std::shared_ptr<cards::AttachmentSource> attachments;
    // Where bubbles find their links' previews (none: no previews, nothing fetched).
    std::shared_ptr<cards::LinkPreviewCache> linkPreviews;
    double textScale = 1.0;    // the chat font's, capped
    double widthFactor = 1.0;  // bubbles grow with the chat font
    QString email;
    std::optional<QString> currentThreadId;
    std::optional<QString> currentRoomId;  // set when the current thread is a room
    // A notice along the pane's bottom for `ms` (nothing when the pane has no host).
    std::function<void(const QString& text, int ms)> snack;
    // Shows `content` in the pane's bottom sheet.
    std::function<void(QWidget* content)> showSheet;
    std::function<void()> closeSheet;
    // A part of a list item changed its height (an unfolded log): the list measures the
    // item that holds `from` again.
    std::function<void(QWidget* from)> relayout;
    // A draw from 0 to bound − 1 (the typing bubble's phrases).
    std::function<int(int bound)> random;
    // A reply's model chip: the model sheet (with the answer running when busy).
    std::function<void()> openModelSheet;
    // A bubble's quote action: the quote goes to the room's composer.
    std::function<void(const QString& roomId, const app::ChatQuote& quote)> quote;
    // A not-sent message taken back to edit: the thread's composer (none: no edit).
    std::function<void(const QString& threadId, const app::ChatMessage& message)> putBack;

    // The one bubble or selection menu of the pane now open: the next one closes it.
    QPointer<QWidget> menu;
    void takeMenu(QWidget* next) {
        if (menu && menu != next) menu->close();
        menu = next;
    }

    // A font of the chat pane: the kit font at `size` times the text scale.
    QFont font(const QString& family, double size, int weight = 400) const {
        return vqFont(family, size * textScale, weight);
    }
    QFont body(double size, int weight = 400) const { return font(kVqBodyFamily, size, weight); }
    QFont title(double size, int weight = 700) const { return font(kVqTitleFamily, size, weight); }
    QFont mono(double size) const { return font(kVqMonoFamily, size); }
};

using PaneEnvPtr = std::shared_ptr<PaneEnv>;

}  // namespace vq::chat
