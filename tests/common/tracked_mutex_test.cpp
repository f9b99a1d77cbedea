/*
 * Checks TrackedMutex, a lockable that knows which thread holds it. held_by_this_thread is true
 * only on the holder, and try_lock from another thread fails while it is held. A
 * condition_variable_any wait hands the lock away and back, and assert_held dies in debug builds
 * when the caller does not hold it.
 */
#include "common/tracked_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace ql::common {
namespace {

bool held_elsewhere(const TrackedMutex& mutex) {
  // launch::async runs the query on a new thread, which does not hold the lock.
  return std::async(std::launch::async, [&mutex] { return mutex.held_by_this_thread(); }).get();
}

TEST(TrackedMutex, KnowsItsHolderOnly) {
  TrackedMutex mutex;
  EXPECT_FALSE(mutex.held_by_this_thread());
  {
    std::lock_guard guard(mutex);
    EXPECT_TRUE(mutex.held_by_this_thread());
    EXPECT_FALSE(held_elsewhere(mutex));
    mutex.assert_held();
  }
  EXPECT_FALSE(mutex.held_by_this_thread());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.held_by_this_thread());
  EXPECT_FALSE(std::async(std::launch::async, [&mutex] { return mutex.try_lock(); }).get());
  mutex.unlock();
}

TEST(TrackedMutex, AConditionWaitGivesTheLockAwayAndTakesItBack) {
  TrackedMutex mutex;
  std::condition_variable_any cv;
  bool ready = false;
  std::unique_lock lock(mutex);
  std::thread other([&] {
    std::lock_guard guard(mutex);
    // This lock succeeds only once the main thread's wait has released the mutex.
    EXPECT_TRUE(mutex.held_by_this_thread());
    ready = true;
    cv.notify_all();
  });
  cv.wait(lock, [&] { return ready; });
  EXPECT_TRUE(mutex.held_by_this_thread());
  lock.unlock();
  other.join();
}

TEST(TrackedMutexDeathTest, AssertHeldStopsADebugBuildWhenNotHeld) {
  TrackedMutex mutex;
  // EXPECT_DEBUG_DEATH expects death only in debug builds; otherwise the statement just runs.
  EXPECT_DEBUG_DEATH(mutex.assert_held(), "held_by_this_thread");
}

}  // namespace
}  // namespace ql::common
