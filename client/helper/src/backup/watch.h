#pragma once
// Change collection for the backup engine. Watchers push the paths of created and
// modified items into one `PathChannel`; the `Debouncer` holds each path until it has
// been quiet for five seconds, then hands the settled ones to the engine. It asks for a
// full rescan every five minutes, and when more paths pile up than it keeps.
//
// The watching never filters: exclusions and paths outside every root are the
// engine's to check.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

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

// Unbounded many-senders, one-receiver queue of paths. It closes when the last copy
// of the last `Sender` is gone; a send after the receiver is gone drops the path.
class PathChannel final : public PathSource, public std::enable_shared_from_this<PathChannel> {
  public:
    class Sender {
      public:
        // False when the path was dropped (the receiving side is gone).
        bool send(std::string path) const;

      private:
        friend class PathChannel;
        struct Token;
        explicit Sender(std::shared_ptr<Token> t) : token_(std::move(t)) {}
        std::shared_ptr<Token> token_;
    };

    static std::shared_ptr<PathChannel> create() {
        return std::shared_ptr<PathChannel>(new PathChannel);
    }
    ~PathChannel() override;

    // A new sending end; copies of it count as one sender.
    Sender sender();
    // Marks the receiving side gone: later sends drop their path.
    void close_receiver();

    Recv recv(Duration max_wait, std::string& out) override;
    void sleep(Duration d) override;

  private:
    PathChannel() = default;
    bool push(std::string path);
    void sender_gone();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    size_t senders_ = 0;
    bool receiver_gone_ = false;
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
