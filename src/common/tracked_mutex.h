// A mutex that knows which thread holds it, so that code which needs it held can say so in a
// check instead of a comment.
//
// Lifetime and ordering: a plain std::mutex underneath; the holder is recorded right after the
// lock is taken and cleared right before it is released (relaxed atomics: only the holding
// thread can ever read its own id back, so no ordering beyond the mutex's own is needed). Wait on
// it with std::condition_variable_any, whose unlock and relock keep the record true.
// `assert_held()` checks in debug builds and compiles to nothing with NDEBUG, like assert.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace ql::common {

class TrackedMutex {
 public:
  TrackedMutex() = default;
  TrackedMutex(const TrackedMutex&) = delete;
  TrackedMutex& operator=(const TrackedMutex&) = delete;

  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // For helpers that need the lock held by their caller.
  void assert_held() const { assert(held_by_this_thread()); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace ql::common
