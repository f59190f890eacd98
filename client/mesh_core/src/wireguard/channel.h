#pragma once
// A multi-producer queue between threads, bounded or not, whose receiver learns when
// every sender is gone or the queue was closed, and whose senders learn when the
// receiver is gone. Senders never wait: a full or closed queue refuses the item. A
// receiver that waits in epoll rather than on the queue gives a Waker, which is
// signalled when an item lands in an empty queue and when the last sender goes.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vq::wg {

// An eventfd that one thread waits on in poll or epoll and any thread may signal.
class Waker {
  public:
    Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker() {
        if (fd_ >= 0) ::close(fd_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void wake() {
        uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    void drain() {
        uint64_t n;
        (void)!::read(fd_, &n, sizeof n);
    }

  private:
    int fd_;
};

template <typename T>
class BoundedChannel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        size_t capacity;
        size_t senders = 0;
        bool closed = false;
        bool receiver = true;
        std::shared_ptr<Waker> waker;
        explicit State(size_t cap) : capacity(cap) {}
    };

  public:
    static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) {
            detach();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Sender() { detach(); }
        // False when the queue is full or closed, the receiver is gone (the item is
        // dropped), or the sender is empty.
        bool try_send(T item) {
            if (!s_) return false;
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard g(s_->mu);
                if (s_->closed || !s_->receiver || s_->items.size() >= s_->capacity) return false;
                if (s_->items.empty()) waker = s_->waker;
                s_->items.push_back(std::move(item));
            }
            s_->cv.notify_one();
            if (waker) waker->wake();
            return true;
        }
        // The items in their order, under one lock and with at most one wake-up; as
        // many as there is room for (the rest are dropped). `items` is left empty.
        // False when none went in.
        bool try_send_all(std::vector<T>& items) {
            if (!s_ || items.empty()) return false;
            std::shared_ptr<Waker> waker;
            bool any = false;
            {
                std::lock_guard g(s_->mu);
                if (!s_->closed && s_->receiver) {
                    if (s_->items.empty()) waker = s_->waker;
                    for (T& item : items) {
                        if (s_->items.size() >= s_->capacity) break;
                        s_->items.push_back(std::move(item));
                        any = true;
                    }
                }
            }
            items.clear();
            if (!any) return false;
            s_->cv.notify_one();
            if (waker) waker->wake();
            return true;
        }
        explicit operator bool() const { return static_cast<bool>(s_); }
        // Ends the queue for every sender: the receiver takes what is queued, then sees
        // Closed at once.
        void close() {
            if (!s_) return;
            std::lock_guard g(s_->mu);
            s_->closed = true;
            s_->cv.notify_all();
        }
        // Lets go of the queue; once every sender has, the receiver sees Closed.
        void reset() { detach(); }

      private:
        void attach() {
            if (!s_) return;
            std::lock_guard g(s_->mu);
            ++s_->senders;
        }
        void detach() {
            if (!s_) return;
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard g(s_->mu);
                if (--s_->senders == 0) {
                    s_->cv.notify_all();
                    waker = s_->waker;
                }
            }
            if (waker) waker->wake();
            // Only now: the last reference takes the mutex with it.
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
      public:
        enum class Status { Item, Timeout, Empty, Closed };
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

        // Waits at most `limit`; Closed once the queue is empty and it was closed or no
        // sender is left.
        Status recv_timeout(T& out, std::chrono::milliseconds limit) {
            std::unique_lock lk(s_->mu);
            bool ready = s_->cv.wait_for(lk, limit, [&] { return done_or_item(); });
            if (take(out)) return Status::Item;
            return ready ? Status::Closed : Status::Timeout;
        }
        // Waits for an item; nothing once the queue is empty and closed or without
        // senders.
        std::optional<T> recv() {
            std::unique_lock lk(s_->mu);
            s_->cv.wait(lk, [&] { return done_or_item(); });
            T out;
            if (!take(out)) return std::nullopt;
            return out;
        }
        // Without waiting: Item, Empty, or Closed.
        Status try_recv(T& out) {
            std::lock_guard g(s_->mu);
            if (take(out)) return Status::Item;
            return s_->senders == 0 || s_->closed ? Status::Closed : Status::Empty;
        }
        // Without waiting, up to `most` items appended to `out` under one lock: Item
        // when some were taken, else Empty or Closed.
        Status try_recv_some(std::vector<T>& out, size_t most) {
            std::lock_guard g(s_->mu);
            size_t n = 0;
            while (n < most && take_back(out)) ++n;
            if (n) return Status::Item;
            return s_->senders == 0 || s_->closed ? Status::Closed : Status::Empty;
        }
        // Refuses further items and drops the queued ones; for a receiver that stops
        // taking them while senders may still be about.
        void close() {
            if (!s_) return;
            std::deque<T> dropped;
            {
                std::lock_guard g(s_->mu);
                s_->receiver = false;
                dropped.swap(s_->items);
            }
            s_.reset();
        }

      private:
        bool done_or_item() const { return !s_->items.empty() || s_->senders == 0 || s_->closed; }
        bool take(T& out) {
            if (s_->items.empty()) return false;
            out = std::move(s_->items.front());
            s_->items.pop_front();
            return true;
        }
        bool take_back(std::vector<T>& out) {
            if (s_->items.empty()) return false;
            out.push_back(std::move(s_->items.front()));
            s_->items.pop_front();
            return true;
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> create(size_t capacity,
                                              std::shared_ptr<Waker> waker = nullptr) {
        auto s = std::make_shared<State>(capacity);
        s->waker = std::move(waker);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace vq::wg
