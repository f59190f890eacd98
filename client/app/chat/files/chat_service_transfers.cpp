// The chat service's transfer list as the chat pane sees it, and its room share hooks
// into the synchronisation tick and loading.
#include "chat/chat_service.h"
#include "chat/shares/room_shares.h"
#include "util/app_time.h"

namespace vq::app {

namespace {
constexpr qint64 kTransferNoticeMs = 200;
constexpr qint64 kTransferTrailMs = 220;
}  // namespace

void ChatService::_startTransfer(const std::shared_ptr<AttachmentTransfer>& transfer) {
    transfers_.append(transfer);
    notifyListeners();
}

void ChatService::_tickTransfer() {
    const qint64 now = time_.monotonicMs();
    if (!lastTransferNoticeMs_ || now - *lastTransferNoticeMs_ >= kTransferNoticeMs) {
        lastTransferNoticeMs_ = now;
        notifyListeners();
        return;
    }
    transferTimer_ = time_.after(kTransferTrailMs, this, [this] {
        lastTransferNoticeMs_ = time_.monotonicMs();
        notifyListeners();
    });
}

void ChatService::cancelTransfer(const QString& id) {
    for (const auto& t : transfers_) {
        if (t->id != id) continue;
        if (t->state == AttachmentTransfer::State::failed) {
            _endTransfer(t);
            return;
        }
        t->cancelRequested = true;
        notifyListeners();
        return;
    }
}

QCoro::Task<> ChatService::retryTransfer(QString id) {
    std::shared_ptr<AttachmentTransfer> last;
    for (const auto& t : transfers_)
        if (t->id == id) last = t;
    if (!last || !last->retry) co_return;
    const auto retry = last->retry;
    _endTransfer(last);
    co_await retry();
}

int ChatService::refreshRoomShareAccounts() {
    return vq::app::refreshRoomShareAccounts(*this);
}

QCoro::Task<> ChatService::_reseedRoomShareRegistry() {
    co_await vq::app::reseedRoomShareRegistry(*this);
}

}  // namespace vq::app
