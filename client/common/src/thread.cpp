#include "vq/common/thread.h"

#include <system_error>

#include "vq/common/thread_name.h"

namespace vq {

std::string panic_line(std::string_view thread_name, std::string_view what) {
    std::string name = thread_name.empty() ? std::string("<unnamed>") : std::string(thread_name);
    return "panic in thread '" + name + "': " + std::string(what);
}

std::string panic_message(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "non-string panic payload";
    }
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        name_ = std::move(other.name_);
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
    }
    return *this;
}

Thread::~Thread() {
    join();
}

bool Thread::finished() const {
    if (!done_) return true;
    std::lock_guard g(done_->mu);
    return done_->done;
}

bool Thread::join_for(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lk(done_->mu);
        if (!done_->cv.wait_for(lk, limit, [&] { return done_->done; })) return false;
    }
    // The body has returned; what is left is the thread's own exit.
    join();
    return true;
}

void Thread::join() {
    if (!thread_.joinable()) return;
    // The last owner of a handle can be the thread itself (it held what held the
    // handle); it cannot wait for itself and simply runs to its end.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void Thread::detach() {
    if (thread_.joinable()) thread_.detach();
}

Result<Thread> start_thread(std::string name, std::function<void()> body, PanicHandler on_panic) {
    Thread t;
    t.name_ = name;
    t.done_ = std::make_shared<Thread::Done>();
    try {
        t.thread_ = std::thread([name = std::move(name), body = std::move(body),
                                 on_panic = std::move(on_panic), done = t.done_]() {
            if (!name.empty()) vq::set_thread_name(name);
            try {
                body();
            } catch (...) {
                if (on_panic) on_panic(panic_message(std::current_exception()));
            }
            std::lock_guard g(done->mu);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return fail(kind_from_errno(e.code().value()), e.what());
    }
    return t;
}

ThreadGroup::~ThreadGroup() {
    // Whatever is still running was let go by join_all or is joined here.
    std::lock_guard g(mu_);
    for (auto& t : threads_) t.join();
}

Result<void> ThreadGroup::start(std::string name, std::function<void()> body,
                                PanicHandler on_panic) {
    std::lock_guard g(mu_);
    if (closed_) return fail("stopping");
    std::erase_if(threads_, [](Thread& t) {
        if (!t.finished()) return false;
        t.join();
        return true;
    });
    auto t = start_thread(std::move(name), std::move(body), std::move(on_panic));
    if (!t) return std::unexpected(t.error());
    threads_.push_back(std::move(*t));
    return {};
}

std::vector<std::string> ThreadGroup::join_all(std::chrono::milliseconds limit) {
    std::vector<Thread> threads;
    {
        std::lock_guard g(mu_);
        closed_ = true;
        threads.swap(threads_);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> stuck;
    for (auto& t : threads) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (t.join_for(std::max(left, std::chrono::milliseconds(0)))) continue;
        stuck.push_back(t.name());
        t.detach();
    }
    return stuck;
}

size_t ThreadGroup::running() const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& t : threads_) n += !t.finished();
    return n;
}

void StopSignal::raise() {
    {
        std::lock_guard g(mu_);
        raised_.store(true);
    }
    cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return raised_.load(); });
}

}  // namespace vq
