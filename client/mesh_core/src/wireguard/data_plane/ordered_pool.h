#pragma once
// Crypto over several cores while each peer's packets keep their order.
//
// A batch of packets (read from the adapter, or received from the socket) enters two
// queues at once: the workers' queue, shared by every batch of both directions, and the
// queue of each peer whose packets it holds (its lanes). Any worker takes the next batch
// from the workers' queue and does the part that may run anywhere at once (encryption,
// decryption), without waiting for any other batch. Then it marks the batch done and
// looks at the batch's lanes: where the batch's peer queue has done batches at its
// head, the worker takes them off in order and does the part that must keep the order
// (sending, delivering) — unless another worker already does so for that peer, in
// which case that one takes the new batch too once it reaches it. So no worker ever
// waits for another batch's turn, the parts of one peer never run on two threads at
// once, and different peers' parts run side by side.
//
// The pool's locks are leaves: the work and the ordered parts run without them.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vq::wg {

// The worker threads, shared by the outbound and the inbound lanes.
class CryptoWorkers {
  public:
    // One batch's work: `run(owner, batch)`.
    struct Job {
        void (*run)(void* owner, void* batch) = nullptr;
        void* owner = nullptr;
        void* batch = nullptr;
    };

    void submit(Job job) {
        bool wake = false;
        {
            std::lock_guard g(mu_);
            if (closed_) return;
            jobs_.push_back(job);
            // One sleeping worker per waiting job; a worker that finishes its job takes
            // the next one without sleeping.
            wake = sleeping_ > woken_;
            if (wake) ++woken_;
        }
        if (wake) cv_.notify_one();
    }

    // Runs the oldest waiting job on the calling thread, if any: a thread that would
    // otherwise wait for the workers helps them instead. False when none waits.
    bool run_one() {
        Job job;
        {
            std::lock_guard g(mu_);
            if (closed_ || jobs_.empty()) return false;
            job = jobs_.front();
            jobs_.pop_front();
        }
        job.run(job.owner, job.batch);
        return true;
    }

    // A worker's body, until close().
    void run() {
        std::unique_lock lk(mu_);
        while (!closed_) {
            if (jobs_.empty()) {
                ++sleeping_;
                cv_.wait(lk);
                --sleeping_;
                if (woken_ > 0) --woken_;
                continue;
            }
            Job job = jobs_.front();
            jobs_.pop_front();
            lk.unlock();
            job.run(job.owner, job.batch);
            lk.lock();
        }
    }

    void close() {
        {
            std::lock_guard g(mu_);
            closed_ = true;
            jobs_.clear();
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    size_t sleeping_ = 0;
    size_t woken_ = 0;  // sleeping workers told to wake that have not woken yet
    bool closed_ = false;
};

// Whether a packet thread is bound by its own core: the share of the last window in
// which it ran, by its CPU time. The crypto workers take batches only from a thread
// that runs nearly all the time: one with time to spare keeps up on its own, and a
// hand-over would only add a worker's wake-up to every packet's way (which a single
// stream, bound by its round trip, feels at once). A thread that waits for a core of a
// busy machine is not bound by its own work either, and is left alone too.
class LoadGauge {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWindow{10};
    // Running this share of a window or more: bound by its core.
    static constexpr double kSaturated = 0.85;
    // Once the workers help, the thread runs far less (it no longer seals or opens):
    // it is left to itself again only when it runs less than this share, which it
    // would stay well below on its own, so that it does not go back and forth.
    static constexpr double kRelieved = 0.25;

    bool saturated(Clock::time_point now) {
        if (now - start_ < kWindow) return saturated_;
        auto cpu = thread_cpu();
        double ran = std::chrono::duration<double>(cpu - cpu_start_).count() /
                     std::chrono::duration<double>(now - start_).count();
        saturated_ = ran >= (saturated_ ? kRelieved : kSaturated);
        start_ = now;
        cpu_start_ = cpu;
        return saturated_;
    }

  private:
    static std::chrono::nanoseconds thread_cpu() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    Clock::time_point start_ = Clock::now();
    std::chrono::nanoseconds cpu_start_ = thread_cpu();
    bool saturated_ = false;
};

// What the lanes keep of each batch. A batch type derives from it and fills `lanes`
// before it is handed over.
struct LaneBatch {
    // The peers (vids) whose packets the batch holds, each once.
    std::vector<uint32_t> lanes;
    // The lanes' own, under their lock.
    bool worked = false;    // the work part is done
    size_t parts_left = 0;  // lanes whose ordered part is still to run
};

// The batches of one direction: a fixed set, taken empty by the thread that fills them,
// handed to the workers, and free again once every lane has had its ordered part.
template <typename Batch>
class OrderedLanes {
  public:
    using Work = std::function<void(Batch&)>;
    // The ordered part for one lane of the batch. Parts of one batch for different
    // lanes may run at once, on different threads: they must touch only their own.
    using Finish = std::function<void(Batch&, uint32_t lane)>;

    // `depth` batches in all; at least 2.
    OrderedLanes(std::shared_ptr<CryptoWorkers> workers, size_t depth, Work work, Finish finish)
        : workers_(std::move(workers)), work_(std::move(work)), finish_(std::move(finish)) {
        for (size_t i = 0; i < std::max<size_t>(depth, 2); ++i) {
            all_.push_back(std::make_unique<Batch>());
            free_.push_back(all_.back().get());
        }
    }
    OrderedLanes(const OrderedLanes&) = delete;
    OrderedLanes& operator=(const OrderedLanes&) = delete;

    // An empty batch, waiting for one; null once closed. While none is free, the
    // caller does the workers' waiting jobs itself rather than sleep.
    Batch* take() {
        std::unique_lock lk(mu_);
        while (free_.empty() && !closed_) {
            lk.unlock();
            bool helped = workers_->run_one();
            lk.lock();
            if (helped) continue;
            ++taker_waiting_;
            free_cv_.wait(lk, [&] { return closed_ || !free_.empty(); });
            --taker_waiting_;
        }
        if (closed_) return nullptr;
        Batch* b = free_.front();
        free_.pop_front();
        return b;
    }
    // Back to the free list without having been handed over.
    void give_back(Batch* batch) {
        bool wake = false;
        {
            std::lock_guard g(mu_);
            free_.push_back(batch);
            wake = taker_waiting_ > 0;
        }
        if (wake) free_cv_.notify_one();
    }
    // A filled batch with at least one lane: into each lane's queue and to the workers.
    void hand_over(Batch* batch) {
        {
            std::lock_guard g(mu_);
            if (closed_) {
                free_.push_back(batch);
                return;
            }
            batch->worked = false;
            batch->parts_left = batch->lanes.size();
            for (uint32_t lane : batch->lanes) lanes_[lane].queue.push_back(batch);
            ++handed_;
        }
        workers_->submit({&OrderedLanes::run_job, this, batch});
    }
    // Every batch handed over is finished. Only the thread that hands batches over may
    // rely on it (nothing else can start one in the meantime).
    bool idle() {
        std::lock_guard g(mu_);
        return finished_ == handed_;
    }
    // Waits until idle(), doing the workers' waiting jobs meanwhile; false once closed.
    bool wait_idle() {
        std::unique_lock lk(mu_);
        while (!closed_ && finished_ != handed_) {
            lk.unlock();
            bool helped = workers_->run_one();
            lk.lock();
            if (helped) continue;
            ++idle_waiting_;
            idle_cv_.wait(lk, [&] { return closed_ || finished_ == handed_; });
            --idle_waiting_;
        }
        return !closed_;
    }
    void close() {
        {
            std::lock_guard g(mu_);
            closed_ = true;
        }
        free_cv_.notify_all();
        idle_cv_.notify_all();
    }

    // Whether the filling thread hands every batch over, whatever its load (for tests).
    void take_all(bool on) { take_all_ = on; }
    bool takes_all() const { return take_all_; }

    // Runs one job that waits for a worker (of any lanes) on the calling thread; false
    // when none waits. A packet thread about to wait for packets calls it until none is
    // left, so that what it handed over never waits for a worker to wake up.
    bool help() { return workers_->run_one(); }

    // Work and ordered parts on the calling thread, for a worker (and for tests).
    void run(Batch& b) {
        work_(b);
        complete(b);
    }

  private:
    struct Lane {
        std::deque<Batch*> queue;  // oldest first
        bool draining = false;     // a thread runs this lane's ordered parts
    };

    static void run_job(void* owner, void* batch) {
        static_cast<OrderedLanes*>(owner)->run(*static_cast<Batch*>(batch));
    }

    void complete(Batch& b) {
        std::unique_lock lk(mu_);
        b.worked = true;
        // `b.lanes` may not be read once the batch's last part is done (it is free then
        // and its filler may be refilling it): a copy, kept by this thread.
        thread_local std::vector<uint32_t> lanes;
        lanes = b.lanes;
        for (uint32_t lane : lanes) drain(lane, lk);
    }

    // With `mu_` held: runs the lane's done batches at its head, unless another thread
    // already does.
    void drain(uint32_t key, std::unique_lock<std::mutex>& lk) {
        if (closed_) return;
        Lane& lane = lanes_[key];  // references survive insertions of other lanes
        if (lane.draining) return;
        lane.draining = true;
        while (!closed_ && !lane.queue.empty() && lane.queue.front()->worked) {
            Batch* head = lane.queue.front();
            lane.queue.pop_front();
            lk.unlock();
            finish_(*head, key);
            lk.lock();
            if (--head->parts_left == 0) release(head);
        }
        lane.draining = false;
        if (lane.queue.empty()) lanes_.erase(key);
    }

    void release(Batch* b) {
        free_.push_back(b);
        ++finished_;
        if (taker_waiting_ > 0) free_cv_.notify_one();
        if (idle_waiting_ > 0 && finished_ == handed_) idle_cv_.notify_all();
    }

    std::shared_ptr<CryptoWorkers> workers_;
    Work work_;
    Finish finish_;
    std::mutex mu_;
    std::condition_variable free_cv_, idle_cv_;
    std::vector<std::unique_ptr<Batch>> all_;
    std::deque<Batch*> free_;
    std::unordered_map<uint32_t, Lane> lanes_;
    uint64_t handed_ = 0;    // batches handed over
    uint64_t finished_ = 0;  // batches whose every part ran
    size_t taker_waiting_ = 0;
    size_t idle_waiting_ = 0;
    bool closed_ = false;
    bool take_all_ = false;  // set before the filling thread starts
};

}  // namespace vq::wg
