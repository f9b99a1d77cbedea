// A small multi-producer, single-consumer channel.
//
// Lifetime and ordering: `make_channel` returns a sending and a receiving end that share one
// queue. A send never blocks (the queue is unbounded) and fails once the receiving end is gone.
// A receive waits until a value arrives, the deadline passes, or every sending end is gone and
// the queue is empty (closed). Values arrive in the order they were sent. Both ends may live on
// different threads; a `Sender` may be copied to any number of threads, a `Receiver` is moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace ql::common {

enum class RecvError { kTimeout, kClosed };

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<T> queue;         // Guarded by lock.
  std::size_t senders = 0;     // Guarded by lock.
  bool receiver_alive = true;  // Guarded by lock.
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard g(core_->lock);
    ++core_->senders;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`. Returns the value back when the receiving end is gone.
  std::expected<void, T> send(T value) const {
    {
      std::lock_guard g(core_->lock);
      if (!core_->receiver_alive) return std::unexpected(std::move(value));
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return {};
  }

 private:
  void release() {
    if (!core_) return;
    {
      std::lock_guard g(core_->lock);
      --core_->senders;
    }
    core_->cv.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  // The channel this end held is closed first, as if this end were destroyed.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits until a value arrives or `deadline` passes.
  template <class Clock, class Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock g(core_->lock);
    for (;;) {
      if (!core_->queue.empty()) {
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        return value;
      }
      if (core_->senders == 0) return std::unexpected(RecvError::kClosed);
      if (core_->cv.wait_until(g, deadline) == std::cv_status::timeout && core_->queue.empty()) {
        if (core_->senders == 0) return std::unexpected(RecvError::kClosed);
        return std::unexpected(RecvError::kTimeout);
      }
    }
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Takes a value that is already queued, without waiting.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard g(core_->lock);
    if (!core_->queue.empty()) {
      T value = std::move(core_->queue.front());
      core_->queue.pop_front();
      return value;
    }
    return std::unexpected(core_->senders == 0 ? RecvError::kClosed : RecvError::kTimeout);
  }

 private:
  // Later sends fail and queued values are dropped.
  void close() {
    if (!core_) return;
    {
      std::lock_guard g(core_->lock);
      core_->receiver_alive = false;
      core_->queue.clear();
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ql::common
