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
  std::lock_guard g(lock_);
  drop_unused(now);
  Buffer* best = nullptr;
  for (const auto& buffer : buffers_) {
    if (buffer->taken_ || buffer->capacity_ < size) continue;
    if (best == nullptr || buffer->capacity_ < best->capacity_) best = buffer.get();
  }
  if (best == nullptr) {
    const std::size_t capacity = capacity_for(size);
    // No free buffer fits: the free ones are too small, and go first when room is needed.
    for (std::size_t i = buffers_.size(); i-- > 0 && bytes_ + capacity > kMaxPoolBytes;) {
      if (!buffers_[i]->taken_) drop(i);
    }
    if (bytes_ + capacity > kMaxPoolBytes) return nullptr;
    Block block = allocate_(capacity);
    if (block.data == nullptr) return nullptr;
    buffers_.push_back(std::unique_ptr<Buffer>(new Buffer(*this, std::move(block), capacity)));
    bytes_ += capacity;
    best = buffers_.back().get();
  }
  best->taken_ = true;
  best->last_taken_ = now;
  return Lease(best);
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
  std::lock_guard g(lock_);
  drop_unused(now);
  return buffers_.size();
}

void ReplyBufferPool::drop_unused(Clock::time_point now) {
  for (std::size_t i = buffers_.size(); i-- > 0;) {
    if (!buffers_[i]->taken_ && now - buffers_[i]->last_taken_ >= kUnusedFor) drop(i);
  }
}

void ReplyBufferPool::drop(std::size_t index) {
  bytes_ -= buffers_[index]->capacity_;
  buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace ql::platform::gtk
