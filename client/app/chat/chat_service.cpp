#include "chat/chat_service.h"

namespace vq::app {

ChatService& ChatService::instance() {
    static ChatService* service = new ChatService;
    return *service;
}

bool ChatService::servesAsAiHost() const {
    return false;
}

int ChatService::refreshRoomShareAccounts() {
    return 0;
}

QCoro::Task<> ChatService::bindAccount(std::optional<qint64>) {
    co_return;
}

QCoro::Task<> ChatService::ensureServerForOverlay(QString) {
    co_return;
}

QCoro::Task<> ChatService::syncAccountHost() {
    co_return;
}

}  // namespace vq::app
