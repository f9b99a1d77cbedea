// The web process extension's memory for byte replies: a buffer that came back is handed out
// again (the smallest that fits), the pool stays within its limit and frees what nobody used for
// a while, and buffers may come back from another thread.
#include "platform/shell/gtk/web_extension/reply_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace ql::platform::gtk {
namespace {

using Clock = ReplyBufferPool::Clock;

// Memory from the C heap, counting what is alive.
struct HeapMemory {
  int alive = 0;
  ReplyBufferPool::Allocate allocate() {
    return [this](std::size_t size) {
      auto* data = static_cast<unsigned char*>(std::malloc(size));
      ++alive;
      return ReplyBufferPool::Block{data, std::shared_ptr<void>(data, [this](void* p) {
                                      std::free(p);
                                      --alive;
                                    })};
    };
  }
};

TEST(ReplyBufferPoolTest, ABufferThatCameBackIsHandedOutAgainTheSmallestThatFits) {
  HeapMemory memory;
  ReplyBufferPool pool(memory.allocate());
  const Clock::time_point now = Clock::now();
  unsigned char* frame = nullptr;
  unsigned char* sound = nullptr;
  {
    auto a = pool.take(245'000, now);
    auto b = pool.take(7'680, now);
    ASSERT_TRUE(a && b);
    EXPECT_GE(a->capacity(), 245'000u);
    EXPECT_GE(b->capacity(), 7'680u);
    EXPECT_LT(b->capacity(), 16 * 1024u);  // small replies take little
    frame = a->data();
    sound = b->data();
  }  // both back
  // A slightly larger frame fits the frame's buffer; a slice of sound goes to the small one.
  auto c = pool.take(7'700, now);
  auto d = pool.take(246'000, now);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->data(), sound);
  EXPECT_EQ(d->data(), frame);
  EXPECT_EQ(pool.buffers(), 2u);
  // While both are out, a third reply gets memory of its own.
  auto e = pool.take(7'680, now);
  ASSERT_TRUE(e);
  EXPECT_NE(e->data(), sound);
  EXPECT_EQ(memory.alive, 3);
}

TEST(ReplyBufferPoolTest, StaysWithinItsLimitAndFreesWhatNobodyUsed) {
  HeapMemory memory;
  ReplyBufferPool pool(memory.allocate());
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(pool.take(0, now));
  EXPECT_FALSE(pool.take(ReplyBufferPool::kMaxBufferBytes + 1, now));

  // Replies the page holds on to: the pool grows up to its limit, then gives nothing.
  std::vector<ReplyBufferPool::Lease> held;
  while (auto lease = pool.take(1024 * 1024, now)) held.push_back(std::move(lease));
  EXPECT_LE(pool.bytes(), ReplyBufferPool::kMaxPoolBytes);
  EXPECT_GE(pool.bytes() + 2 * 1024 * 1024, ReplyBufferPool::kMaxPoolBytes);
  // Once they are back, a larger reply makes room by freeing smaller free buffers.
  held.pop_back();
  held.pop_back();
  auto large = pool.take(2 * 1024 * 1024, now);
  ASSERT_TRUE(large);
  EXPECT_LE(pool.bytes(), ReplyBufferPool::kMaxPoolBytes);
  held.clear();
  large.reset();

  // Nothing freed before its time; all of it after.
  EXPECT_GT(pool.trim(now + ReplyBufferPool::kUnusedFor / 2), 0u);
  EXPECT_EQ(pool.trim(now + ReplyBufferPool::kUnusedFor), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(memory.alive, 0);
}

TEST(ReplyBufferPoolTest, ABufferTakenAgainIsNotFreedWhileOutAndMayComeBackFromAnotherThread) {
  HeapMemory memory;
  ReplyBufferPool pool(memory.allocate());
  const Clock::time_point now = Clock::now();
  auto lease = pool.take(100'000, now);
  ASSERT_TRUE(lease);
  EXPECT_EQ(pool.trim(now + 10 * ReplyBufferPool::kUnusedFor), 1u);  // out: kept
  ReplyBufferPool::Buffer* out = lease.release();
  std::thread([out] { ReplyBufferPool::give_back(out); }).join();
  auto again = pool.take(100'000, now);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), out);
}

}  // namespace
}  // namespace ql::platform::gtk
