#include "platform/shell/gtk/web_extension/reply_buffer_pool.h"

#include <utility>

namespace ql::platform::gtk {

namespace {

// A buffer has a quarter to spare, so that a reply a little larger than the last still fits,
// rounded up to whole pages (small replies) or to steps of 64 KiB (large ones).
std::size_t capacity_for(std::size_t size) {
  const std::size_t wanted = size + size / 4;
  const std::size_t step = wanted < 256 * 1024 ? 4096 : 64 * 1024;
  return (wanted + step - 1) / step * step;
}

}  // namespace

ReplyBufferPool::Lease ReplyBufferPool::take(std::size_t size, Clock::time_point now) {
  if (size == 0 || size > kMaxBufferBytes) return nullptr;
  // Memory is made and freed with the lock let go: the engine may give buffers back meanwhile.
  std::vector<std::unique_ptr<Buffer>> dropped;
  const std::size_t capacity = capacity_for(size);
  {
    std::lock_guard g(lock_);
    drop_unused(now, dropped);
    Buffer* best = nullptr;
    for (const auto& buffer : buffers_) {
      if (buffer->taken_ || buffer->capacity_ < size) continue;
      if (best == nullptr || buffer->capacity_ < best->capacity_) best = buffer.get();
    }
    if (best != nullptr) {
      best->taken_ = true;
      best->last_taken_ = now;
      return Lease(best);
    }
    // No free buffer fits: the free ones are too small, and go first when room is needed.
    for (std::size_t i = buffers_.size(); i-- > 0 && bytes_ + capacity > kMaxPoolBytes;) {
      if (!buffers_[i]->taken_) drop(i, dropped);
    }
    if (bytes_ + capacity > kMaxPoolBytes) return nullptr;
    bytes_ += capacity;  // held for the new buffer
  }
  dropped.clear();
  Block block = allocate_(capacity);
  std::lock_guard g(lock_);
  if (block.data == nullptr) {
    bytes_ -= capacity;
    return nullptr;
  }
  buffers_.push_back(std::unique_ptr<Buffer>(new Buffer(*this, std::move(block), capacity)));
  Buffer* fresh = buffers_.back().get();
  fresh->taken_ = true;
  fresh->last_taken_ = now;
  return Lease(fresh);
}

void ReplyBufferPool::give_back(Buffer* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard g(buffer->pool_.lock_);
  buffer->taken_ = false;
}

std::size_t ReplyBufferPool::buffers() const {
  std::lock_guard g(lock_);
  return buffers_.size();
}

std::size_t ReplyBufferPool::bytes() const {
  std::lock_guard g(lock_);
  return bytes_;
}

std::size_t ReplyBufferPool::trim(Clock::time_point now) {
  std::vector<std::unique_ptr<Buffer>> dropped;
  std::lock_guard g(lock_);
  drop_unused(now, dropped);
  return buffers_.size();
}

void ReplyBufferPool::drop_unused(Clock::time_point now,
                                  std::vector<std::unique_ptr<Buffer>>& dropped) {
  for (std::size_t i = buffers_.size(); i-- > 0;) {
    if (!buffers_[i]->taken_ && now - buffers_[i]->last_taken_ >= kUnusedFor) drop(i, dropped);
  }
}

void ReplyBufferPool::drop(std::size_t index, std::vector<std::unique_ptr<Buffer>>& dropped) {
  bytes_ -= buffers_[index]->capacity_;
  dropped.push_back(std::move(buffers_[index]));
  buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace ql::platform::gtk
