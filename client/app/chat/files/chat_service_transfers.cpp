// The chat service's transfer list as the chat pane sees it, and its room share hooks
// into the synchronisation tick and loading.
#include "chat/chat_service.h"
#include "chat/files/attachment_transfers.h"
#include "chat/shares/room_shares.h"

namespace vq::app {

const QList<std::shared_ptr<AttachmentTransfer>>& ChatService::transfers() const {
    return transfers_->all();
}

QList<std::shared_ptr<AttachmentTransfer>> ChatService::transfersFor(
    const QString& threadId) const {
    return transfers_->forThread(threadId);
}

void ChatService::cancelTransfer(const QString& id) {
    transfers_->cancel(id);
}

QCoro::Task<> ChatService::retryTransfer(QString id) {
    const auto retry = transfers_->takeRetry(id);
    if (retry) co_await retry();
}

int ChatService::refreshRoomShareAccounts() {
    return vq::app::refreshRoomShareAccounts(*this);
}

QCoro::Task<> ChatService::reseedRoomShares() {
    co_await vq::app::reseedRoomShareRegistry(*this);
}

}  // namespace vq::app
