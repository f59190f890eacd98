// Read reports: a client (and a guest room) tells the thread's host what its user read,
// so reading on one device clears the unread mark on the others. One report per thread
// a second after the first mark; a report the host did not take goes again with the
// next mark.
#include "chat/mirror/host_mirror.h"
#include "chat/room_api/room_api.h"
#include "util/app_time.h"

#include <utility>

namespace vq::app {

namespace {

constexpr qint64 kReadReportMs = 1'000;
constexpr qint64 kReadReportCallMs = 10'000;

}  // namespace

void HostMirror::reportRead(const ChatThread& thread) {
    const qint64 n = thread.readCount();
    if (n <= reported_.value(thread.id, -1) || n <= thread.sharedReadCount) return;
    pendingReports_.insert(thread.id);
    // A reader scrolling through a room marks it many times.
    if (!reportTimer_ && !ended_)
        reportTimer_ = time_.after(kReadReportMs, context_, [this] {
            reportTimer_.reset();
            sendReadReports();
        });
}

void HostMirror::sendReadReports() {
    const QSet<QString> ids = std::exchange(pendingReports_, {});
    for (const QString& id : ids) {
        const ThreadPtr t = store_.find(id);
        if (!t) continue;
        const qint64 n = t->readCount();
        if (n <= reported_.value(id, -1) || n <= t->sharedReadCount) continue;
        reported_.insert(id, n);
        room_api::ReadReport report;
        report.id = id;
        report.count = n;
        report.email = hooks_.selfEmail();
        report.open = opened_.remove(id);
        hooks_.detach(sendReadReport(id, n, *report.toRequest().body));
    }
}

QCoro::Task<> HostMirror::sendReadReport(QString id, qint64 count, Json body) {
    bool ok = false;
    try {
        // The body was written by the same struct (sendReadReports).
        room_api::ReadReport report;
        report.id = id;
        report.count = count;
        const room_api::HostRequest request = report.toRequest();
        auto call = hooks_.call(request.methodText(), request.target(), body, hooks_.dialOf(id),
                                kReadReportCallMs);
        co_await std::move(call);
        ok = true;
    } catch (const std::exception& e) {
        hooks_.logFailure(QStringLiteral("read report: the host did not take it for ") + id +
                          QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
    if (!ok) {
        reported_.remove(id);
        co_return;
    }
    if (const ThreadPtr t = store_.find(id); t && count > t->sharedReadCount) {
        store_.amend(*t, [count](ChatThread& r) { r.sharedReadCount = count; });
        hooks_.changed();
    }
}

}  // namespace vq::app
