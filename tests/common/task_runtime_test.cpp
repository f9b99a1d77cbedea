/*
 * Checks the shared TaskRuntime: spawn_blocking must run each blocking job without queueing it
 * behind busy ones, and spawn_blocking_then must pass the job's value, or a text about the
 * exception it threw, to the continuation as a std::expected.
 */
#include "common/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ql::common {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, BlockingJobsRunSideBySideBeyondTheWorkerCount) {
  // More jobs than workers wait on one latch: they can only all finish if the blocking pool
  // grows instead of queueing them.
  const int jobs = static_cast<int>(std::thread::hardware_concurrency()) * 4 + 8;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, done = 0;
  for (int i = 0; i < jobs; ++i) {
    TaskRuntime::instance().spawn_blocking([&] {
      std::unique_lock g(m);
      ++arrived;
      cv.notify_all();
      // wait_for releases m while waiting, so every job can arrive. The predicate holds before the
      // 30 s timeout only if all jobs run at once.
      cv.wait_for(g, 30s, [&] { return arrived == jobs; });
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock g(m);
  ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return done == jobs; }));
}

TEST(TaskRuntime, ResultsAndFailuresReachTheContinuation) {
  std::mutex m;
  std::condition_variable cv;
  // Each optional stays empty until its continuation runs, so the wait can tell a pending result
  // from one that has come.
  std::optional<std::expected<int, std::string>> ok, failed;
  TaskRuntime::instance().spawn_blocking_then<int>([] { return 41 + 1; },
                                                   [&](std::expected<int, std::string> r) {
                                                     std::lock_guard g(m);
                                                     ok = std::move(r);
                                                     cv.notify_all();
                                                   });
  TaskRuntime::instance().spawn_blocking_then<int>(
      []() -> int { throw std::runtime_error("boom"); },
      [&](std::expected<int, std::string> r) {
        std::lock_guard g(m);
        failed = std::move(r);
        cv.notify_all();
      });
  std::unique_lock g(m);
  ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return ok && failed; }));
  EXPECT_EQ(**ok, 42);
  ASSERT_FALSE(*failed);
  // A throwing job's error text starts with "task " and quotes the exception's message.
  EXPECT_TRUE(failed->error().starts_with("task ")) << failed->error();
  EXPECT_NE(failed->error().find("panicked with message \"boom\""), std::string::npos);
}

}  // namespace
}  // namespace ql::common
