#include "ui/chat/cards/service_attachment_source.h"

#include <QApplication>
#include <QWidget>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/files/share_ref.h"
#include "core/url_opener.h"
#include "ui/snack_host.h"

namespace vq::chat::cards {

ServiceAttachmentSource::ServiceAttachmentSource(app::ChatService& service,
                                                 std::function<bool(const QUrl&)> open)
    : service_(service), open_(std::move(open)) {}

std::optional<QString> ServiceAttachmentSource::localPathForShareRef(const QString& ref) {
    const auto parsed = app::ShareRef::parse(ref);
    if (!parsed) return std::nullopt;
    return app::localPathForShareRef(service_, *parsed);
}

std::optional<QString> ServiceAttachmentSource::cachedAttachment(const QString& att) {
    return app::cachedAttachment(service_, att);
}

QCoro::Task<std::optional<QString>> ServiceAttachmentSource::findCachedAttachment(QString att) {
    auto findCachedAttachmentTask = app::findCachedAttachment(service_, std::move(att));
    co_return co_await std::move(findCachedAttachmentTask);
}

QCoro::Task<std::optional<QString>> ServiceAttachmentSource::fetchAttachment(QString att,
                                                                             QString threadId) {
    std::optional<QString> thread;
    if (!threadId.isEmpty()) thread = threadId;
    auto fetchAttachmentTask = app::fetchAttachment(service_, std::move(att), std::move(thread));
    co_return co_await std::move(fetchAttachmentTask);
}

bool ServiceAttachmentSource::isClient() const {
    return service_.isClient();
}

bool ServiceAttachmentSource::isGuestRoom(const QString& threadId) const {
    return service_.isGuestRoom(threadId);
}

bool ServiceAttachmentSource::guestHostDownFor(const QString& threadId) const {
    return service_.guestHostDownFor(threadId);
}

bool ServiceAttachmentSource::openUrl(const QUrl& url) {
    return open_ ? open_(url) : app::DesktopUrlOpener().open(url);
}

void ServiceAttachmentSource::snack(const QString& text, int ms) {
    // The window in front, else the first shown window that shows toasts.
    const QWidget* target = QApplication::activeWindow();
    if (!target || !SnackHost::of(target)) {
        target = nullptr;
        for (const QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && SnackHost::of(w)) {
                target = w;
                break;
            }
    }
    if (!target) return;
    SnackHost::Options options;
    options.durationMs = ms;
    SnackHost::show(target, text, options);
}

}  // namespace vq::chat::cards
