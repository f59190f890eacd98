#include "chat/files/attachment_transfers.h"

#include "util/app_time.h"

namespace vq::app {

namespace {
constexpr qint64 kNoticeMs = 200;
constexpr qint64 kTrailMs = 220;
}  // namespace

AttachmentTransfers::AttachmentTransfers(AppTime& time, QObject* context,
                                         std::function<void()> changed)
    : time_(time), context_(context), changed_(std::move(changed)) {}

AttachmentTransfers::~AttachmentTransfers() = default;

QList<std::shared_ptr<AttachmentTransfer>> AttachmentTransfers::forThread(
    const QString& threadId) const {
    QList<std::shared_ptr<AttachmentTransfer>> out;
    for (const auto& t : list_)
        if (t->threadId == threadId) out << t;
    return out;
}

void AttachmentTransfers::start(const std::shared_ptr<AttachmentTransfer>& transfer) {
    list_.append(transfer);
    changed_();
}

void AttachmentTransfers::end(const std::shared_ptr<AttachmentTransfer>& transfer) {
    trailTimer_.reset();
    list_.removeAll(transfer);
    changed_();
}

void AttachmentTransfers::endThread(const QString& threadId) {
    list_.removeIf([&](const auto& t) { return t->threadId == threadId; });
    changed_();
}

void AttachmentTransfers::tick() {
    const qint64 now = time_.monotonicMs();
    if (!lastNoticeMs_ || now - *lastNoticeMs_ >= kNoticeMs) {
        lastNoticeMs_ = now;
        changed_();
        return;
    }
    trailTimer_ = time_.after(kTrailMs, context_, [this] {
        lastNoticeMs_ = time_.monotonicMs();
        changed_();
    });
}

void AttachmentTransfers::cancel(const QString& id) {
    for (const auto& t : list_) {
        if (t->id != id) continue;
        if (t->state == AttachmentTransfer::State::failed) {
            end(t);
            return;
        }
        t->cancelRequested = true;
        changed_();
        return;
    }
}

std::function<QCoro::Task<>()> AttachmentTransfers::takeRetry(const QString& id) {
    std::shared_ptr<AttachmentTransfer> last;
    for (const auto& t : list_)
        if (t->id == id) last = t;
    if (!last || !last->retry) return {};
    auto retry = last->retry;
    end(last);
    return retry;
}

}  // namespace vq::app
