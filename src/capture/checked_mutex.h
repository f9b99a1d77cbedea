// A mutex that remembers that a holder failed while holding it, and knows its holder.
//
// When a guard is destroyed by an exception that started while the lock was held, the mutex is
// marked broken: the data it protects may be half-changed, so every later acquisition throws
// `BrokenLockError` instead of handing that data out again. That makes the acquiring operation
// fail (a failed command job) rather than silently go on with torn state.
//
// Helpers that need the lock held by their caller check it with `assert_held()` (debug builds;
// see common/tracked_mutex.h). Waits go through `Guard::native()` and a
// std::condition_variable_any, which keep the holder record true.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/tracked_mutex.h"

namespace ql::capture {

class BrokenLockError : public std::runtime_error {
 public:
  BrokenLockError()
      : std::runtime_error("lock is broken: an earlier holder failed while holding it") {}
};

class CheckedMutex {
 public:
  class Guard {
   public:
    explicit Guard(CheckedMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.broken_.load()) {
        lock_.unlock();
        throw BrokenLockError();
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_.broken_.store(true);
    }
    // For condition-variable waits.
    std::unique_lock<common::TrackedMutex>& native() { return lock_; }

   private:
    CheckedMutex& owner_;
    std::unique_lock<common::TrackedMutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool is_broken() const { return broken_.load(); }
  void assert_held() const { mutex_.assert_held(); }

 private:
  common::TrackedMutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace ql::capture
