#include "ai/host/host_load.h"

#include <QTimer>

#include <unistd.h>

#include <thread>

namespace vq::app {

int TurnGate::defaultLimitFor(int processors) {
    return std::max(2, processors - 1);
}

int TurnGate::defaultLimit() {
    return defaultLimitFor(static_cast<int>(std::thread::hardware_concurrency()));
}

void TurnGate::release() {
    if (!waiters_.empty()) {
        // The slot passes to the first waiter; running stays.
        auto next = waiters_.front();
        waiters_.pop_front();
        QTimer::singleShot(0, &context_, [next] { next.resume(); });
        return;
    }
    running_ = std::max(0, running_ - 1);
}

void UsageWindow::record(const QString& key, qint64 startMs, qint64 durationMs) {
    if (key.isEmpty()) return;
    auto& list = entries_[key];
    list.append(Entry{startMs, durationMs});
    totals_[key] += durationMs;
    list.removeIf([&](const Entry& e) { return e.startMs < startMs - kWindowMs; });
    if (list.isEmpty()) entries_.remove(key);
}

QString HostLoad::statusLine() const {
    QString line = QString::fromUtf8("동시 실행 %1/%2").arg(gate.running()).arg(gate.limit());
    if (gate.waiting() > 0) line += QString::fromUtf8(" · 대기 %1").arg(gate.waiting());
    return line;
}

std::optional<qint64> SystemMemory::total() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    return static_cast<qint64>(pages) * pageSize;
}

std::optional<qint64> SystemMemory::available() {
    return std::nullopt;
}

void MemoryWatchdog::start() {
    if (!timer_) timer_ = time_.every(kPeriodMs, &context_, [this] { check(); });
    check();
}

MemoryLevel MemoryWatchdog::check() {
    const auto avail = SystemMemory::available();
    availableMb_ = avail ? std::optional(*avail / (1024 * 1024)) : std::nullopt;
    level_ = MemoryLevel::ok;
    return level_;
}

std::optional<QString> MemoryWatchdog::notice() const {
    switch (level_) {
        case MemoryLevel::low:
            return QString::fromUtf8(
                "⚠️ 이 기기의 메모리가 부족합니다(가용 ?MB). 이미지 "
                "캐시를 "
                "줄였습니다 "
                "— "
                "대화는 "
                "그대로 "
                "쓸 수 있습니다. 다른 프로그램을 닫으면 원래대로 돌아옵니다.");
        case MemoryLevel::critical:
            return QString::fromUtf8(
                "⛔ 이 기기의 메모리가 거의 없습니다(가용 ?MB). 캐시를 비웠고, 새 AI 턴은 잠시 "
                "보류합니다 — 읽기·입력·저장은 계속됩니다. 다른 프로그램을 닫으면 자동으로 "
                "풀립니다.");
        case MemoryLevel::ok:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vq::app
