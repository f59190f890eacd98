#include "ai/engines/resident_pool.h"

#include <algorithm>

#include "ai/run/ai_result.h"

namespace vq::app {

namespace detail {

// Closes an engine without anyone waiting for it; the frame keeps the engine.
QCoro::Task<> closeEngineDetached(std::shared_ptr<ResidentEngine> engine,
                                  ResidentEngine::KillFn kill, bool force) {
    auto closeTask = engine->close(force, std::move(kill));
    co_await std::move(closeTask);
}

}  // namespace detail

ResidentPool::ResidentPool(AppTime& time, LogFn log, std::optional<qint64> memoryBytes)
    : time_(time), log_(std::move(log)), cap_(capForRam(memoryBytes)) {}

ResidentPool::~ResidentPool() {
    sweep_.reset();
    for (const auto& engine : std::as_const(engines_))
        if (EngineProcess* p = engine->process()) p->killTree();
}

int ResidentPool::capForRam(std::optional<qint64> memoryBytes) {
    if (!memoryBytes) return 4;
    const qint64 n = (*memoryBytes - 524'288'000) / 629'145'600;
    return static_cast<int>(std::max<qint64>(2, n));
}

void ResidentPool::admit() const {
    if (memoryLow_ && memoryLow_())
        throw ResidentMemoryLow(QString::fromUtf8(
            "메모리가 부족해 AI 엔진을 더 띄우지 않습니다 — 다른 프로그램을 닫은 뒤 다시 "
            "보내 주세요."));
}

void ResidentPool::closeDetached(std::shared_ptr<ResidentEngine> engine, KillFn kill, bool force) {
    detail::closeEngineDetached(std::move(engine), std::move(kill), force);
}

std::shared_ptr<ResidentEngine> ResidentPool::get(const QString& key) {
    auto it = engines_.find(key);
    if (it == engines_.end()) return nullptr;
    if ((*it)->dead()) {
        engines_.erase(it);
        return nullptr;
    }
    return *it;
}

void ResidentPool::put(std::shared_ptr<ResidentEngine> engine, KillFn kill) {
    const QString key = engine->threadId();
    if (auto old = engines_.take(key); old && old != engine) closeDetached(old, kill, false);
    while (engines_.size() >= cap_) {
        std::shared_ptr<ResidentEngine> oldest;
        for (const auto& e : std::as_const(engines_))
            if (!e->busy() && (!oldest || e->lastUsed() < oldest->lastUsed())) oldest = e;
        // Every engine is in a turn: the pool grows past its cap for now.
        if (!oldest) break;
        engines_.remove(oldest->threadId());
        closeDetached(oldest, kill, false);
        if (log_)
            log_(QStringLiteral("resident: 상한(") + QString::number(cap_) +
                 QStringLiteral(") — 스레드 ") + oldest->threadId() + QStringLiteral(" 엔진 정리"));
    }
    engines_.insert(key, std::move(engine));
    sweepKill_ = std::move(kill);
    if (!sweep_) sweep_ = time_.every(kSweepMs, &context_, [this] { sweep(); });
}

void ResidentPool::sweep() {
    const qint64 now = time_.monotonicMs();
    const auto snapshot = engines_;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        const std::shared_ptr<ResidentEngine>& e = it.value();
        if (engines_.value(it.key()) != e) continue;
        if (e->dead()) {
            engines_.remove(it.key());
            continue;
        }
        if (!e->busy() && now - e->lastUsed() >= kIdleMs) {
            engines_.remove(it.key());
            closeDetached(e, sweepKill_, false);
            if (log_)
                log_(QStringLiteral("resident: 스레드 ") + e->threadId() +
                     QStringLiteral(" 유휴 ") + QString::number(kIdleMinutes) +
                     QStringLiteral("분 — 엔진 정리"));
        }
    }
    // Destroying the timer inside its own call is allowed by AppTime.
    if (engines_.isEmpty()) sweep_.reset();
}

QCoro::Task<> ResidentPool::drop(QString key, KillFn kill, bool force) {
    std::shared_ptr<ResidentEngine> engine = engines_.take(key);
    if (!engine) co_return;
    auto closeTask = engine->close(force, std::move(kill));
    co_await std::move(closeTask);
}

QCoro::Task<> ResidentPool::dropAll(KillFn kill, bool force) {
    const auto all = engines_.values();
    engines_.clear();
    for (const auto& engine : all) co_await engine->close(force, kill);
}

}  // namespace vq::app
