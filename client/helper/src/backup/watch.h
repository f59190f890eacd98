#pragma once
// Change collection for the backup engine. Watchers push the paths of created and
// modified items into one `PathChannel`; the `Debouncer` holds each path until it has
// been quiet for five seconds, then hands the settled ones to the engine. It asks for a
// full rescan every five minutes, and when more paths pile up than it keeps.
//
// The watching never filters: exclusions and paths outside every root are the
// engine's to check.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backup/channel.h"
#include "vq/common/clock.h"

namespace vq::backup::watch {

inline constexpr Duration kSettle = std::chrono::seconds(5);
inline constexpr Duration kRescanEvery = std::chrono::seconds(300);
inline constexpr Duration kMinWait = std::chrono::milliseconds(20);
inline constexpr size_t kMaxPending = 5000;

// The receiving end as the Debouncer uses it.
class PathSource {
  public:
    enum class Recv { Path, Timeout, Closed };
    virtual ~PathSource() = default;
    // One path, or Timeout after at most `max_wait`, or Closed at once when every
    // sender is gone and nothing is queued.
    virtual Recv recv(Duration max_wait, std::string& out) = 0;
    // Lets `d` pass; used when nothing can arrive any more.
    virtual void sleep(Duration d) = 0;
};

// The watchers' paths, queued for the debouncer.
class PathChannel final : public Channel<std::string>, public PathSource {
  public:
    static std::shared_ptr<PathChannel> create() {
        return std::shared_ptr<PathChannel>(new PathChannel);
    }

    Recv recv(Duration max_wait, std::string& out) override;
    void sleep(Duration d) override;

  private:
    PathChannel() = default;
};

struct Paths {
    std::vector<std::string> paths;  // each at most once, in no particular order
};
struct Rescan {};
struct Nothing {};
using WatchSignal = std::variant<Paths, Rescan, Nothing>;

// How long a path must be quiet, and how often a full rescan is asked for. Tests of
// the engine shorten them; the product uses the defaults.
struct DebounceTimes {
    Duration settle = kSettle;
    Duration rescan_every = kRescanEvery;
};

class Debouncer {
  public:
    // `source` outlives the Debouncer. The first rescan comes `rescan_every` after now.
    Debouncer(PathSource& source, const Clock& clock, DebounceTimes times = {});

    // Settled paths, a rescan request, or nothing once `timeout` has passed. When the
    // channel has closed, drains what is pending, else waits the time-out out so a
    // caller that loops on this does not spin.
    WatchSignal next_signal(Duration timeout);

    size_t pending() const { return pending_.size(); }

  private:
    bool flush_due(Instant now) const;
    WatchSignal flush(Instant now);
    std::vector<std::string> take_settled(Instant now);
    std::vector<std::string> take_drained();

    PathSource& source_;
    const Clock& clock_;
    DebounceTimes times_;
    std::unordered_map<std::string, Instant> pending_;
    std::optional<Instant> oldest_;
    Instant last_flush_;
    bool overflow_ = false;
};

}  // namespace vq::backup::watch
