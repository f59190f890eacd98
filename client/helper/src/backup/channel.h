#pragma once
// An unbounded many-senders, one-receiver queue, the way the backup's threads hand work
// on: the watchers' paths to the debouncer, the command side's commands to the engine.
// It closes when the last copy of the last `Sender` is gone; once the receiver is gone,
// sends drop what they carry.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vq/common/clock.h"

namespace vq::backup {

enum class ChannelRecv { Item, Timeout, Closed };

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
    struct Token;

  public:
    class Sender {
      public:
        // False when the item was dropped (the receiving side is gone).
        bool send(T item) const { return token_->chan->push(std::move(item)); }

      private:
        friend class Channel;
        explicit Sender(std::shared_ptr<Token> t) : token_(std::move(t)) {}
        std::shared_ptr<Token> token_;
    };

    static std::shared_ptr<Channel> create() { return std::shared_ptr<Channel>(new Channel); }
    virtual ~Channel() = default;

    // A new sending end; copies of it count as one sender.
    Sender sender() {
        {
            std::lock_guard lk(mu_);
            ++senders_;
        }
        return Sender(std::make_shared<Token>(this->shared_from_this()));
    }

    // Marks the receiving side gone: what is queued is dropped, later sends too.
    void close_receiver() {
        std::lock_guard lk(mu_);
        receiver_gone_ = true;
        queue_.clear();
    }

    // One item, or Timeout after at most `max_wait`, or Closed at once when every sender
    // is gone and nothing is queued.
    ChannelRecv recv_for(Duration max_wait, T& out) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, max_wait, [&] { return !queue_.empty() || senders_ == 0; });
        return take(out);
    }

    // Without waiting: Timeout stands for "nothing queued".
    ChannelRecv try_recv(T& out) {
        std::lock_guard lk(mu_);
        return take(out);
    }

  protected:
    Channel() = default;

  private:
    // One token per sender; its copies share it, and its end is the sender's end.
    struct Token {
        explicit Token(std::shared_ptr<Channel> c) : chan(std::move(c)) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { chan->sender_gone(); }
        std::shared_ptr<Channel> chan;
    };

    ChannelRecv take(T& out) {
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return ChannelRecv::Item;
        }
        return senders_ == 0 ? ChannelRecv::Closed : ChannelRecv::Timeout;
    }

    bool push(T item) {
        {
            std::lock_guard lk(mu_);
            if (receiver_gone_) return false;
            queue_.push_back(std::move(item));
        }
        cv_.notify_one();
        return true;
    }

    void sender_gone() {
        {
            std::lock_guard lk(mu_);
            --senders_;
        }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    size_t senders_ = 0;
    bool receiver_gone_ = false;
};

}  // namespace vq::backup
