#pragma once
// Unbounded queues between the NAT's threads. Senders never wait; the receiver learns
// when every sender is gone, and senders learn when the receiver is gone (their send
// then fails and the item is dropped). A receiver that waits in epoll rather than on
// the queue gives a Waker, which is signalled when an item lands in an empty queue.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vq::usernat {

// An eventfd that one thread waits on in epoll and any thread may signal.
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
class Channel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        size_t senders = 0;
        bool receiver = true;
        std::shared_ptr<Waker> waker;
    };

  public:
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

        // False when the receiver is gone (the item is dropped) or the sender is empty.
        bool send(T item) {
            if (!s_) return false;
            std::shared_ptr<Waker> waker;
            {
                std::lock_guard g(s_->mu);
                if (!s_->receiver) return false;
                if (s_->items.empty()) waker = s_->waker;
                s_->items.push_back(std::move(item));
            }
            s_->cv.notify_one();
            if (waker) waker->wake();
            return true;
        }
        void reset() { detach(); }
        explicit operator bool() const { return static_cast<bool>(s_); }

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
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
      public:
        enum class Status { Item, Empty, Closed };
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Receiver() { close(); }

        // Waits for an item; nothing once the queue is empty and no sender is left.
        std::optional<T> recv() {
            std::unique_lock lk(s_->mu);
            s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            T out = std::move(s_->items.front());
            s_->items.pop_front();
            return out;
        }
        Status try_recv(T& out) {
            std::lock_guard g(s_->mu);
            if (!s_->items.empty()) {
                out = std::move(s_->items.front());
                s_->items.pop_front();
                return Status::Item;
            }
            return s_->senders == 0 ? Status::Closed : Status::Empty;
        }
        // Refuses further items and drops the queued ones.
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
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> create(std::shared_ptr<Waker> waker = nullptr) {
        auto s = std::make_shared<State>();
        s->waker = std::move(waker);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace vq::usernat
