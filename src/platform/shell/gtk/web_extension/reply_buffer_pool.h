// Memory for the byte replies a page receives, used again from one reply to the next.
//
// A reply's bytes are read from the page's socket straight into a buffer of the pool, which then
// becomes the memory of the ArrayBuffer the page gets; when the engine frees that ArrayBuffer the
// buffer goes back to the pool. A page reading a frame or a slice of sound many times a second
// thus costs no allocation, no zero-filling and no fresh pages per reply. Where the memory comes
// from is the owner's choice (`Allocate`).
//
// Threads: `take` and the pool's end on one thread (the one that allocates and frees memory); a
// buffer may come back from any thread, and must have come back before the pool ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ql::platform::gtk {

class ReplyBufferPool {
 public:
  // The most memory the pool keeps, and the largest reply it serves; beyond them `take` gives
  // nothing and the caller takes memory elsewhere.
  static constexpr std::size_t kMaxPoolBytes = 32 * 1024 * 1024;
  static constexpr std::size_t kMaxBufferBytes = 8 * 1024 * 1024;
  // A free buffer nobody took for this long is freed.
  static constexpr std::chrono::seconds kUnusedFor{10};

  using Clock = std::chrono::steady_clock;

  // `size` bytes of memory, valid as long as `owner` lives; null `data` when there is none.
  struct Block {
    unsigned char* data = nullptr;
    std::shared_ptr<void> owner;
  };
  using Allocate = std::function<Block(std::size_t size)>;

  class Buffer {
   public:
    unsigned char* data() const { return block_.data; }
    std::size_t capacity() const { return capacity_; }

   private:
    friend class ReplyBufferPool;
    Buffer(ReplyBufferPool& pool, Block block, std::size_t capacity)
        : pool_(pool), block_(std::move(block)), capacity_(capacity) {}
    ReplyBufferPool& pool_;
    Block block_;
    std::size_t capacity_;
    bool taken_ = false;              // Guarded by pool_.lock_.
    Clock::time_point last_taken_{};  // Guarded by pool_.lock_.
  };

  // A buffer taken from the pool; gives it back when it ends, unless released to someone who
  // gives it back later (`give_back`).
  struct GiveBack {
    void operator()(Buffer* buffer) const { give_back(buffer); }
  };
  using Lease = std::unique_ptr<Buffer, GiveBack>;

  explicit ReplyBufferPool(Allocate allocate) : allocate_(std::move(allocate)) {}
  ReplyBufferPool(const ReplyBufferPool&) = delete;
  ReplyBufferPool& operator=(const ReplyBufferPool&) = delete;

  // A free buffer of at least `size` bytes: the smallest that fits, else a new one. Null when
  // `size` is 0 or more than `kMaxBufferBytes`, or the pool cannot grow by that much. Frees the
  // buffers unused for `kUnusedFor` first.
  Lease take(std::size_t size, Clock::time_point now = Clock::now());

  // Frees the buffers unused for `kUnusedFor`; returns how many buffers are left.
  std::size_t trim(Clock::time_point now = Clock::now());

  // Gives a buffer back. Any thread.
  static void give_back(Buffer* buffer);

  // What the pool holds now: buffers, and their bytes.
  std::size_t buffers() const;
  std::size_t bytes() const;

 private:
  // Moves the free buffers unused for `kUnusedFor` to `dropped`, freed by the caller once it let
  // go of the lock. Requires `lock_` held.
  void drop_unused(Clock::time_point now, std::vector<std::unique_ptr<Buffer>>& dropped);
  // Moves a buffer that is not taken to `dropped`. Requires `lock_` held.
  void drop(std::size_t index, std::vector<std::unique_ptr<Buffer>>& dropped);

  const Allocate allocate_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Buffer>> buffers_;  // Guarded by lock_.
  std::size_t bytes_ = 0;                         // Guarded by lock_.
};

}  // namespace ql::platform::gtk
