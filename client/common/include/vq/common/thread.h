#pragma once
// Named threads that end: every thread of the daemons is started here, so that a failure
// escaping its body is caught and reported the same way everywhere, and so that whoever
// starts a thread holds a handle it can join, with a bound on the wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vq/common/error.h"

namespace vq {

// "panic in thread '<name>': <what>"; "<unnamed>" stands for an empty name.
std::string panic_line(std::string_view thread_name, std::string_view what);

// The message of a caught failure: the exception's text, a thrown string, or
// "non-string panic payload".
std::string panic_message(const std::exception_ptr& e);

// Called on the failing thread, with the failure's message, before the thread ends.
using PanicHandler = std::function<void(const std::string& what)>;

// A started thread. Dropping a handle whose thread still runs waits for it.
class Thread {
  public:
    Thread() = default;
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    const std::string& name() const { return name_; }
    bool joinable() const { return thread_.joinable(); }
    // The body has returned (or failed).
    bool finished() const;

    // Waits up to `limit` for the body to return; true when it did, and the thread is
    // then joined. False leaves the handle as it was.
    bool join_for(std::chrono::milliseconds limit);
    void join();
    // Gives up on a thread that did not end: it runs on alone, so everything it uses
    // must be its own (shared ownership, not references into the caller).
    void detach();

  private:
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    friend Result<Thread> start_thread(std::string name, std::function<void()> body,
                                       PanicHandler on_panic);

    std::string name_;
    std::thread thread_;
    std::shared_ptr<Done> done_;
};

// Starts `body` on a new thread named `name` (empty: the thread stays unnamed). A
// failure escaping the body goes to `on_panic` and ends only that thread. The error
// carries the system's reason when no thread can be created.
Result<Thread> start_thread(std::string name, std::function<void()> body, PanicHandler on_panic);

// Threads that come and go, one per job, joined together at the end. Finished ones are
// joined whenever another starts, so the set stays small.
class ThreadGroup {
  public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup();

    // Refused (with "stopping") once join_all has begun.
    Result<void> start(std::string name, std::function<void()> body, PanicHandler on_panic);
    // Waits for every thread until `limit` has passed in all; returns the names of those
    // still running, which are then left to end alone. Later starts are refused.
    std::vector<std::string> join_all(std::chrono::milliseconds limit);
    size_t running() const;

  private:
    mutable std::mutex mu_;  // a leaf: nothing else is locked while it is held
    std::vector<Thread> threads_;
    bool closed_ = false;
};

// A stop request that sleeping threads wake up for.
class StopSignal {
  public:
    void raise();
    bool raised() const { return raised_.load(std::memory_order_relaxed); }
    // Sleeps for `d` unless the signal is raised first; true when it was raised.
    bool wait_for(std::chrono::nanoseconds d);

  private:
    std::atomic<bool> raised_{false};
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace vq
