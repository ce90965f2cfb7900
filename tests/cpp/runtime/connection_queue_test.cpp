/*
 * Checks how ConnectionQueue hands items from sender to receiver: bounded sends, a zero capacity
 * that needs a waiting receiver, closing from either end, and an eventfd for receivers that poll.
 * A send reports its outcome as a result code, while a receive returns an optional and sets a flag
 * that tells "empty for now" from "closed and drained".
 */
#include "core/server/detail/connection_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <thread>

#include "core/runtime/unique_fd.hpp"

namespace mervane::detail {
namespace {

using namespace std::chrono_literals;
using Queue = ConnectionQueue<int>;

TEST(ConnectionQueue, BoundedSendsReportFullAndDisconnected) {
  Queue q(1, 1);
  int a = 1, b = 2;
  EXPECT_EQ(q.send(a, 300us), Queue::SendResult::Sent);
  EXPECT_EQ(q.send(b, 300us), Queue::SendResult::Full);
  EXPECT_EQ(b, 2);  // left with the caller
  bool closed = false;
  EXPECT_EQ(q.receive(10ms, closed), 1);
  // The queue was emptied just before, so the next send can't fail for lack of room.
  q.receiver_gone();
  EXPECT_EQ(q.send(b, 300us), Queue::SendResult::Disconnected);
}

TEST(ConnectionQueue, RendezvousNeedsAWaitingReceiver) {
  Queue q(0, 1);
  int item = 7;
  EXPECT_EQ(q.send(item, 300us), Queue::SendResult::Full);
  std::optional<int> got;
  std::thread receiver([&] {
    bool closed = false;
    got = q.receive(2000ms, closed);
  });
  Queue::SendResult r = Queue::SendResult::Full;
  // The receiver thread may not be waiting yet, so Full is retried, for about 2 s at most.
  for (int i = 0; i < 2000 && r == Queue::SendResult::Full; ++i) r = q.send(item, 1000us);
  receiver.join();
  EXPECT_EQ(r, Queue::SendResult::Sent);
  EXPECT_EQ(got, 7);
}

TEST(ConnectionQueue, ClosedSenderEndsReceiversAfterTheQueueDrains) {
  Queue q(4, 1);
  int a = 1;
  ASSERT_EQ(q.send(a, 300us), Queue::SendResult::Sent);
  q.close_sender();
  bool closed = false;
  EXPECT_EQ(q.receive(10ms, closed), 1);
  EXPECT_FALSE(closed);
  EXPECT_EQ(q.receive(10ms, closed), std::nullopt);
  EXPECT_TRUE(closed);
}

bool readable(int fd) {
  // A zero timeout reports the state at this moment without blocking.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ConnectionQueue, ReadinessFdIsSetWhileItemsWaitAndOnceTheSenderIsGone) {
  // Declared before the queue, which gets only the raw descriptor, so the descriptor outlives it.
  UniqueFd ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Queue q(4, 1, ready.get());
  int a = 1, b = 2;
  EXPECT_FALSE(readable(ready.get()));
  ASSERT_EQ(q.send(a, 300us), Queue::SendResult::Sent);
  ASSERT_EQ(q.send(b, 300us), Queue::SendResult::Sent);
  EXPECT_TRUE(readable(ready.get()));
  // Starts as true so that the EXPECT_FALSE below proves try_receive clears it.
  bool closed = true;
  EXPECT_EQ(q.try_receive(closed), 1);
  EXPECT_TRUE(readable(ready.get())) << "one item still waits";
  EXPECT_EQ(q.try_receive(closed), 2);
  EXPECT_FALSE(readable(ready.get()));
  EXPECT_EQ(q.try_receive(closed), std::nullopt);
  EXPECT_FALSE(closed);
  q.close_sender();
  // Readable with no item queued: a polling receiver wakes and learns of the close from
  // try_receive.
  EXPECT_TRUE(readable(ready.get()));
  EXPECT_EQ(q.try_receive(closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ConnectionQueue, ReceiverWaitingElsewhereCompletesARendezvous) {
  Queue q(0, 1);
  int item = 3;
  EXPECT_EQ(q.send(item, 300us), Queue::SendResult::Full);
  {
    // While this object lives the queue counts a receiver as waiting, so the send succeeds on one
    // thread; the item is still there to collect after the scope ends.
    Queue::Waiting waiting(q);
    EXPECT_EQ(q.send(item, 300us), Queue::SendResult::Sent);
  }
  bool closed = false;
  EXPECT_EQ(q.try_receive(closed), 3);
}

}  // namespace
}  // namespace mervane::detail
