/*
 * Tests the channel from make_channel: senders that can be copied and moved, and one receiver that
 * can be moved, all sharing a single queue. recv_timeout and try_recv return an expected whose
 * error tells a timeout apart from a closed channel. The tests fix FIFO order, and that a channel
 * reads as closed only once every sender is gone and the queue is drained. They also check that
 * send hands the value back when no receiver is left, and that delivery works across threads.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ql::common {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndTimesOut) {
  auto [tx, rx] = make_channel<int>();
  // An empty queue with a live sender ends the wait as kTimeout, not kClosed.
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::kTimeout);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(*rx.recv_timeout(1s), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Channel, ClosedOnlyAfterLastSenderAndDrainedQueue) {
  auto [tx, rx] = make_channel<int>();
  {
    // A copy is a second live sender on the same channel.
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(7));
  }
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(*rx.recv_timeout(1s), 7);  // queued values survive the senders
  // Both senders are destroyed and the queue is empty, so the wait yields kClosed rather than
  // kTimeout.
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::kClosed);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  { Receiver<std::string> gone = std::move(rx); }
  auto sent = tx.send("x");
  ASSERT_FALSE(sent);
  // A refused send returns the value itself as the error, so the caller keeps it.
  EXPECT_EQ(sent.error(), "x");
}

TEST(Channel, AReceiverAssignedOverClosesTheChannelItHeld) {
  auto [old_tx, rx] = make_channel<int>();
  ASSERT_TRUE(old_tx.send(1));
  auto [new_tx, new_rx] = make_channel<int>();
  // Move-assigning drops the receiver rx held, so old_tx's channel has no receiver even with value
  // 1 still queued.
  rx = std::move(new_rx);
  auto refused = old_tx.send(2);  // nobody can receive it any more
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 2);
  ASSERT_TRUE(new_tx.send(3));
  EXPECT_EQ(*rx.try_recv(), 3);
}

TEST(Channel, WakesAWaitingReceiverFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  // Moving tx into the thread makes the thread's lambda the only sender, and it is destroyed with
  // the thread.
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(42);
  });
  EXPECT_EQ(*rx.recv_timeout(10s), 42);
  sender.join();
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvError::kClosed);
}

TEST(Channel, ManySendersOneReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([tx] {
      for (int i = 0; i < 1000; ++i) (void)tx.send(i);
    });
  }
  { Sender<int> drop = std::move(tx); }
  long sum = 0;
  int count = 0;
  for (;;) {
    auto v = rx.recv_timeout(10s);
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::kClosed);
      break;
    }
    sum += *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 8000);
  // Each thread sends 0..999, which sums to 499500; eight threads give 3996000 over 8000 values.
  EXPECT_EQ(sum, 8L * 999 * 1000 / 2);
}

}  // namespace
}  // namespace ql::common
