#pragma once
// Attachments of the running app: resolved and fetched through the chat room service's
// attachment cache, opened by the desktop, snacks on the window in front.
//
//   builders.attachments = std::make_shared<ServiceAttachmentSource>(services.chat());

#include <functional>

#include "ui/chat/cards/attachment_rules.h"

namespace vq::app {
class ChatService;
}

namespace vq::chat::cards {

class ServiceAttachmentSource final : public AttachmentSource {
  public:
    // `open` hands an address to the system (the desktop's opener when none).
    explicit ServiceAttachmentSource(app::ChatService& service,
                                     std::function<bool(const QUrl&)> open = {});

    std::optional<QString> localPathForShareRef(const QString& ref) override;
    std::optional<QString> cachedAttachment(const QString& att) override;
    QCoro::Task<std::optional<QString>> findCachedAttachment(QString att) override;
    QCoro::Task<std::optional<QString>> fetchAttachment(QString att, QString threadId) override;
    bool isClient() const override;
    bool isGuestRoom(const QString& threadId) const override;
    bool guestHostDownFor(const QString& threadId) const override;
    bool openUrl(const QUrl& url) override;
    void snack(const QString& text, int ms) override;

  private:
    app::ChatService& service_;
    std::function<bool(const QUrl&)> open_;
};

}  // namespace vq::chat::cards
