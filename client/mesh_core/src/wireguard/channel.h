#pragma once
// A bounded multi-producer queue whose receiver learns when every sender is gone or
// the queue was closed. Senders never wait: a full or closed queue refuses the item.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vq::wg {

template <typename T>
class BoundedChannel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        size_t capacity;
        size_t senders = 0;
        bool closed = false;
        explicit State(size_t cap) : capacity(cap) {}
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
        // False when the queue is full (the item is dropped) or the sender is empty.
        bool try_send(T item) {
            if (!s_) return false;
            std::lock_guard g(s_->mu);
            if (s_->closed || s_->items.size() >= s_->capacity) return false;
            s_->items.push_back(std::move(item));
            s_->cv.notify_one();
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

      private:
        void attach() {
            if (!s_) return;
            std::lock_guard g(s_->mu);
            ++s_->senders;
        }
        void detach() {
            if (!s_) return;
            {
                std::lock_guard g(s_->mu);
                if (--s_->senders == 0) s_->cv.notify_all();
            }
            // Only now: the last reference takes the mutex with it.
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
      public:
        enum class Status { Item, Timeout, Closed };
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        // Waits at most `limit`; Closed once the queue is empty and it was closed or no
        // sender is left.
        Status recv_timeout(T& out, std::chrono::milliseconds limit) {
            std::unique_lock lk(s_->mu);
            bool ready = s_->cv.wait_for(
                lk, limit, [&] { return !s_->items.empty() || s_->senders == 0 || s_->closed; });
            if (!s_->items.empty()) {
                out = std::move(s_->items.front());
                s_->items.pop_front();
                return Status::Item;
            }
            return ready ? Status::Closed : Status::Timeout;
        }

      private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> create(size_t capacity) {
        auto s = std::make_shared<State>(capacity);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace vq::wg
