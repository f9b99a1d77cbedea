/*
 * Runs the process-wide task pools. Short tasks go to a fixed asio thread pool, and blocking jobs
 * to an elastic pool of detached threads that grows per job and shrinks after idle spells.
 * `spawn_blocking_then` chains the two by reposting the blocking job's result to the workers. Task
 * ids come from one atomic counter and only label panic text.
 */
#include "common/task_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace ql::common {

namespace {

// A pool that starts a thread whenever a job arrives and no thread is idle, up to a ceiling;
// a thread that stays idle for `kKeepAlive` leaves.
class ElasticPool {
 public:
  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  explicit ElasticPool(std::size_t max_threads) : max_threads_(max_threads) {}

  void post(std::function<void()> job) {
    std::unique_lock g(lock_);
    jobs_.push_back(std::move(job));
    // An idle thread, or at the ceiling a busy one that loops back, takes the job from the queue.
    // Otherwise a new thread is counted under the lock before it starts, so concurrent posts
    // cannot push the count past `max_threads_`.
    if (idle_ > 0 || threads_ >= max_threads_) {
      g.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    g.unlock();
    std::thread([this] { run(); }).detach();
  }

 private:
  void run() {
    std::unique_lock g(lock_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        // Because of the predicate, only a timeout with the queue still empty ends the thread; a
        // spurious wake just keeps waiting.
        const bool woke = cv_.wait_for(g, kKeepAlive, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked so other threads can post and take jobs meanwhile.
      g.unlock();
      job();
      g.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex lock_;  // Guards the fields below.
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

struct TaskRuntime::Pools {
  // hardware_concurrency may report 0, hence the floor of two workers.
  asio::thread_pool workers{std::max(2u, std::thread::hardware_concurrency())};
  ElasticPool blocking{kMaxBlockingThreads};
  std::atomic<std::uint64_t> next_id{1};
};

TaskRuntime::TaskRuntime() : pools_(std::make_unique<Pools>()) {}
TaskRuntime::~TaskRuntime() = default;

TaskRuntime& TaskRuntime::instance() {
  // Deliberately leaked: tasks may still run while the process ends.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

void TaskRuntime::spawn(std::function<void()> task) {
  asio::post(pools_->workers, std::move(task));
}

void TaskRuntime::spawn_blocking(std::function<void()> job) {
  pools_->blocking.post(std::move(job));
}

// fetch_add returns the old value, so the first id is 1.
std::uint64_t TaskRuntime::next_task_id() { return pools_->next_id.fetch_add(1); }

std::string TaskRuntime::panic_text(std::uint64_t id, std::exception_ptr error) {
  std::string text = "task " + std::to_string(id) + " panicked";
  try {
    // Rethrown only to inspect it: an exception not derived from std::exception gives just "task 7
    // panicked", a std::exception adds " with message \"boom\"".
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text += " with message \"" + std::string(e.what()) + "\"";
  } catch (...) {
  }
  return text;
}

}  // namespace ql::common
