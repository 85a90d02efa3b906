// Lock annotations that clang's -Wthread-safety checks, and the mutexes that carry them.
//
// - TW_GUARDED_BY(mu) on a member: every read needs mu held (shared or exclusive), every write exclusive.
// - TW_REQUIRES(mu) on a function: its callers hold mu; TW_EXCLUDES(mu): they do not (it takes mu itself).
// - Mutex / MutexLock and SharedMutex / ReadLock / WriteLock replace std::mutex, std::shared_mutex and their
//   lock guards where a lock guards annotated members: libstdc++'s own carry no annotations, so the analysis
//   would see no lock taken. They add no state and no work to the standard ones.
//
// Under gcc every macro is empty: the checking is clang's alone, and the code is the same either way.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TW_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TW_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks; the name appears in the analysis's messages.
#define TW_CAPABILITY(name) TW_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime (constructor acquires, destructor releases).
#define TW_SCOPED_CAPABILITY TW_THREAD_ATTRIBUTE(scoped_lockable)

#define TW_GUARDED_BY(x) TW_THREAD_ATTRIBUTE(guarded_by(x))
// On a pointer member: the pointed-to object is guarded (the pointer itself is not).
#define TW_PT_GUARDED_BY(x) TW_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define TW_ACQUIRED_BEFORE(...) TW_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define TW_ACQUIRED_AFTER(...) TW_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

#define TW_REQUIRES(...) TW_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TW_REQUIRES_SHARED(...) TW_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define TW_EXCLUDES(...) TW_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

#define TW_ACQUIRE(...) TW_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TW_ACQUIRE_SHARED(...) TW_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define TW_RELEASE(...) TW_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TW_RELEASE_SHARED(...) TW_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// Releases a lock held either way (a scoped lock's destructor over a shared or an exclusive hold).
#define TW_RELEASE_GENERIC(...) TW_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TW_TRY_ACQUIRE(...) TW_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TW_TRY_ACQUIRE_SHARED(...) TW_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// The function checks at run time that the lock is held (and aborts otherwise); after it the analysis takes
// the lock as held for the rest of the calling function.
#define TW_ASSERT_CAPABILITY(x) TW_THREAD_ATTRIBUTE(assert_capability(x))
#define TW_ASSERT_SHARED_CAPABILITY(x) TW_THREAD_ATTRIBUTE(assert_shared_capability(x))
// The function answers a reference to the lock named, so the analysis can follow an accessor.
#define TW_RETURN_CAPABILITY(x) TW_THREAD_ATTRIBUTE(lock_returned(x))

// Turns the analysis off for one function: only where it cannot follow the locking at all, with the reason.
#define TW_NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tarnwell {

// std::mutex as the analysis sees it. Held for a few statements, never across a co_await.
class TW_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TW_ACQUIRE() { mu_.lock(); }
    void unlock() TW_RELEASE() { mu_.unlock(); }
    bool try_lock() TW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    std::mutex mu_;
};

// Holds a Mutex for its scope (std::lock_guard).
class TW_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) TW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() TW_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

// std::shared_mutex as the analysis sees it: readers share it, a writer holds it alone.
class TW_CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() TW_ACQUIRE() { mu_.lock(); }
    void unlock() TW_RELEASE() { mu_.unlock(); }
    void lock_shared() TW_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() TW_RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope (std::shared_lock).
class TW_SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(SharedMutex& mu) TW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReadLock() TW_RELEASE() { mu_.unlock_shared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope (std::unique_lock without its deferral and transfer).
class TW_SCOPED_CAPABILITY WriteLock {
public:
    explicit WriteLock(SharedMutex& mu) TW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriteLock() TW_RELEASE() { mu_.unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    SharedMutex& mu_;
};

}  // namespace tarnwell
