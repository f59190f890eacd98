#pragma once
// A mutex whose use clang checks at compile time. A member marked VQ_GUARDED_BY(mu) may
// be read or written only while `mu` is held, a function marked VQ_REQUIRES(mu) called
// only with `mu` held: the comments that name a lock beside its fields can no longer
// drift from the code. The checks run in a clang build with -Wthread-safety (the
// VQ_THREAD_SAFETY option); under g++ the marks are empty and Mutex is a std::mutex.
//
// A lock taken through MutexLock is known to the analysis until the end of its scope;
// std::lock_guard over a Mutex still works but tells the analysis nothing.
#include <mutex>

#if defined(__clang__)
#define VQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQ_THREAD_ANNOTATION(x)
#endif

#define VQ_CAPABILITY(name) VQ_THREAD_ANNOTATION(capability(name))
#define VQ_SCOPED_CAPABILITY VQ_THREAD_ANNOTATION(scoped_lockable)
#define VQ_GUARDED_BY(mu) VQ_THREAD_ANNOTATION(guarded_by(mu))
#define VQ_PT_GUARDED_BY(mu) VQ_THREAD_ANNOTATION(pt_guarded_by(mu))
#define VQ_REQUIRES(...) VQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VQ_ACQUIRE(...) VQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VQ_RELEASE(...) VQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VQ_TRY_ACQUIRE(...) VQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VQ_EXCLUDES(...) VQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few places the analysis cannot follow (a lock handed between threads, a
// constructor filling members before anyone else can see them); say why beside it.
#define VQ_NO_THREAD_SAFETY_ANALYSIS VQ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vq {

class VQ_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VQ_ACQUIRE() { mu_.lock(); }
    void unlock() VQ_RELEASE() { mu_.unlock(); }
    bool try_lock() VQ_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  private:
    std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class VQ_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) VQ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() VQ_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mu_;
};

}  // namespace vq
