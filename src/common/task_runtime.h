// The process-wide asynchronous run time.
//
// Lifetime and ordering: one instance, created on first use of `TaskRuntime::instance()` and
// never destroyed (the process ends under it). It has two pools: workers, a fixed pool sized to
// the machine's cores, for short command tasks; and a blocking pool that grows on demand (up to
// `kMaxBlockingThreads`, idle threads leave after 10 s) for jobs that wait or grind. Nothing is
// ordered between tasks; nothing is cancelled. Any thread may spawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ql::common {

class TaskRuntime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;

  static TaskRuntime& instance();

  // Runs `task` on a worker thread.
  void spawn(std::function<void()> task);
  // Runs `job` on the blocking pool.
  void spawn_blocking(std::function<void()> job);

  // Runs `job` on the blocking pool, then hands its result to `then` on a worker thread; no
  // worker waits meanwhile. A job that throws ends as the failed task's text
  // ("task <n> panicked" with the exception's message when it has one).
  template <class T>
  void spawn_blocking_then(std::function<T()> job,
                           std::function<void(std::expected<T, std::string>)> then) {
    const std::uint64_t id = next_task_id();
    spawn_blocking([this, id, job = std::move(job), then = std::move(then)]() mutable {
      std::expected<T, std::string> result = run_caught<T>(id, job);
      spawn([then = std::move(then), result = std::move(result)]() mutable {
        then(std::move(result));
      });
    });
  }

  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

 private:
  TaskRuntime();
  ~TaskRuntime();

  std::uint64_t next_task_id();
  static std::string panic_text(std::uint64_t id, std::exception_ptr error);

  template <class T>
  static std::expected<T, std::string> run_caught(std::uint64_t id, std::function<T()>& job) {
    try {
      return job();
    } catch (...) {
      return std::unexpected(panic_text(id, std::current_exception()));
    }
  }

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace ql::common
