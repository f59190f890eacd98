#include "backup/watch.h"

#include <algorithm>
#include <thread>

namespace vq::backup::watch {

namespace {

// Elapsed time counts in whole seconds, as the settle and rescan rules are stated
// (in whole milliseconds when a test shortens them below a second).
bool at_least(Duration elapsed, Duration limit) {
    if (limit < std::chrono::seconds(1))
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) >= limit;
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= limit;
}

}  // namespace

PathSource::Recv PathChannel::recv(Duration max_wait, std::string& out) {
    switch (recv_for(max_wait, out)) {
        case ChannelRecv::Item:
            return Recv::Path;
        case ChannelRecv::Timeout:
            return Recv::Timeout;
        case ChannelRecv::Closed:
            break;
    }
    return Recv::Closed;
}

void PathChannel::sleep(Duration d) {
    std::this_thread::sleep_for(d);
}

Debouncer::Debouncer(PathSource& source, const Clock& clock, DebounceTimes times)
    : source_(source), clock_(clock), times_(times), last_flush_(clock.now()) {}

bool Debouncer::flush_due(Instant now) const {
    return overflow_ || at_least(now - last_flush_, times_.rescan_every);
}

WatchSignal Debouncer::flush(Instant now) {
    last_flush_ = now;
    overflow_ = false;
    pending_.clear();
    oldest_.reset();
    return Rescan{};
}

std::vector<std::string> Debouncer::take_settled(Instant now) {
    std::vector<std::string> out;
    std::optional<Instant> oldest;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (at_least(now - it->second, times_.settle)) {
            out.push_back(it->first);
            it = pending_.erase(it);
        } else {
            if (!oldest || it->second < *oldest) oldest = it->second;
            ++it;
        }
    }
    oldest_ = oldest;
    return out;
}

std::vector<std::string> Debouncer::take_drained() {
    std::vector<std::string> out;
    out.reserve(pending_.size());
    for (auto& [path, _] : pending_) out.push_back(path);
    pending_.clear();
    oldest_.reset();
    return out;
}

WatchSignal Debouncer::next_signal(Duration timeout) {
    const Instant deadline = clock_.now() + timeout;
    if (Instant now = clock_.now(); flush_due(now)) return flush(now);
    for (;;) {
        Instant now = clock_.now();
        if (oldest_ && at_least(now - *oldest_, times_.settle)) {
            auto settled = take_settled(now);
            if (!settled.empty()) return Paths{std::move(settled)};
        }
        if (now >= deadline) return Nothing{};

        Duration wait = std::max(times_.settle, kMinWait);
        if (oldest_) wait = std::max<Duration>(*oldest_ + times_.settle - now, kMinWait);
        wait = std::min<Duration>(wait, deadline - now);

        std::string path;
        switch (source_.recv(wait, path)) {
            case PathSource::Recv::Path: {
                Instant at = clock_.now();
                if (pending_.size() >= kMaxPending) {
                    overflow_ = true;
                } else {
                    pending_[std::move(path)] = at;
                    if (!oldest_) oldest_ = at;
                }
                break;
            }
            case PathSource::Recv::Timeout:
                break;
            case PathSource::Recv::Closed:
                if (!pending_.empty()) return Paths{take_drained()};
                if (Instant t = clock_.now(); t < deadline) source_.sleep(deadline - t);
                return Nothing{};
        }
        if (Instant t = clock_.now(); flush_due(t)) return flush(t);
    }
}

}  // namespace vq::backup::watch
