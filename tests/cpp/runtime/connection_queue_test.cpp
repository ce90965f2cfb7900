#include "core/server/detail/connection_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace mervane::detail
