#pragma once
// Batches between one thread that fills them and a few worker threads: a worker takes
// whichever batch waits, does the part that may run anywhere at once (encryption,
// decryption), then waits for its turn and does the part that must keep the order of
// handing over (sending, delivering). One peer's packets thus keep their order.
// `Batch` needs a `uint64_t seq` member.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vq::wg {

template <typename Batch>
class OrderedPool {
  public:
    // `depth` batches in all; at least 2.
    explicit OrderedPool(size_t depth) {
        for (size_t i = 0; i < std::max<size_t>(depth, 2); ++i) {
            all_.push_back(std::make_unique<Batch>());
            free_.push_back(all_.back().get());
        }
    }

    // An empty batch, waiting for one; null once closed.
    Batch* take() {
        std::unique_lock lk(mu_);
        free_cv_.wait(lk, [&] { return closed_ || !free_.empty(); });
        if (closed_) return nullptr;
        Batch* b = free_.front();
        free_.pop_front();
        return b;
    }
    // Back to the free list without having been handed over.
    void give_back(Batch* batch) {
        {
            std::lock_guard g(mu_);
            free_.push_back(batch);
        }
        free_cv_.notify_one();
    }
    // A filled batch for the workers.
    void hand_over(Batch* batch) {
        {
            std::lock_guard g(mu_);
            batch->seq = handed_++;
            work_.push_back(batch);
        }
        work_cv_.notify_one();
    }
    // Every batch handed over is finished. Only the thread that hands batches over may
    // rely on it (nothing else can start one in the meantime).
    bool idle() {
        std::lock_guard g(mu_);
        return finished_ == handed_;
    }
    // Waits until idle(); false once closed.
    bool wait_idle() {
        std::unique_lock lk(mu_);
        turn_cv_.wait(lk, [&] { return closed_ || finished_ == handed_; });
        return !closed_;
    }
    // A worker's body, until close(): `work(batch)` at once, `finish(batch)` in turn.
    template <typename Work, typename Finish>
    void run_worker(Work work, Finish finish) {
        std::unique_lock lk(mu_);
        while (!closed_) {
            if (work_.empty()) {
                work_cv_.wait(lk);
                continue;
            }
            Batch* b = work_.front();
            work_.pop_front();
            lk.unlock();
            work(*b);
            lk.lock();
            turn_cv_.wait(lk, [&] { return closed_ || finished_ == b->seq; });
            if (closed_) return;
            lk.unlock();
            finish(*b);
            lk.lock();
            ++finished_;
            free_.push_back(b);
            turn_cv_.notify_all();
            free_cv_.notify_one();
        }
    }
    void close() {
        {
            std::lock_guard g(mu_);
            closed_ = true;
        }
        free_cv_.notify_all();
        work_cv_.notify_all();
        turn_cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable free_cv_, work_cv_, turn_cv_;
    std::vector<std::unique_ptr<Batch>> all_;
    std::deque<Batch*> free_, work_;
    uint64_t handed_ = 0;    // batches handed over
    uint64_t finished_ = 0;  // batches finished
    bool closed_ = false;
};

}  // namespace vq::wg
