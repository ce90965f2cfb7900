// Pooled read buffers: size classes, reuse, split-off views, bodies read whole, receiving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/http/engine/body_reading.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane {
namespace {

struct ClassRow {
  const char* name;
  std::uint64_t buffer_size;
  std::size_t initial;
  std::size_t capacity;  // of a new buffer
  bool returns_to_large;
};

const ClassRow kClasses[] = {
    {"default_small", 4096, 0, 4096, false},
    {"tiny_setting_uses_large_512", 256, 0, 512, true},
    {"initial_beyond_small_sized_to_need", 4096, 5000, 5000, true},
    {"huge_setting_single_class", 2 * 1024 * 1024, 5000, 2 * 1024 * 1024, false},
};

class PoolClasses : public ::testing::TestWithParam<ClassRow> {};

TEST_P(PoolClasses, NewBufferSizeAndReturnQueue) {
  const ClassRow& row = GetParam();
  BufferPool pool(row.buffer_size);
  const std::string initial(row.initial, 'i');
  const char* first_storage;
  {
    PooledBuffer b = pool.acquire(initial);
    EXPECT_EQ(b->capacity(), row.capacity);
    EXPECT_EQ(b->view(), initial);
    first_storage = b->data();
  }
  EXPECT_EQ(pool.idle_large(), row.returns_to_large ? 1u : 0u);
  EXPECT_EQ(pool.idle_small(), row.returns_to_large ? 0u : 1u);
  // The same request again reuses the idle buffer, emptied.
  PooledBuffer again = pool.acquire(initial);
  EXPECT_EQ(again->data(), first_storage);
  EXPECT_EQ(again->size(), initial.size());
  EXPECT_EQ(pool.idle_small() + pool.idle_large(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PoolClasses, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolBuffers, GrownPastLargeSizeIsFreed) {
  BufferPool pool(4096);
  {
    PooledBuffer b = pool.acquire();
    ASSERT_TRUE(b->reserve(2 * 1024 * 1024));
  }
  EXPECT_EQ(pool.idle_small() + pool.idle_large(), 0u);
}

TEST(PoolBuffers, SplitViewsOutliveReuseOfTheBuffer) {
  BufferPool pool(4096);
  Bytes head, body;
  {
    PooledBuffer b = pool.acquire("GET / HTTP/1.1\r\n\r\nhello");
    head = b->split_front(18);
    body = b->split_front(5);
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(b->capacity(), 4096u - 23);
  }
  // The shrunken buffer still goes back to `small`, and the next user's writes never touch the
  // bytes handed out before.
  ASSERT_EQ(pool.idle_small(), 1u);
  PooledBuffer next = pool.acquire();
  EXPECT_GE(next->capacity(), 4096u);
  std::string junk(next->capacity() + 100, 'X');
  ASSERT_TRUE(next->append(junk));
  EXPECT_EQ(head, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body, "hello");
}

// Connections one after another, each one's request views still held (as an application does for
// a moment after its response) when the next connection takes its buffer. However the buffers
// grow, one buffer was in use at a time, so one buffer must serve them all.
struct ChurnRow {
  const char* name;
  std::size_t body;  // bytes read into the buffer after the head
  bool split_body;   // false: the connection ends with them unused (an error reply, say)
};

const ChurnRow kChurn[] = {
    {"head_only", 0, true},
    {"unused_bytes_grew_the_buffer_past_small", 10000, false},
};

class PoolChurn : public ::testing::TestWithParam<ChurnRow> {};

TEST_P(PoolChurn, IdleBuffersStayBoundedWhenViewsOutliveTheConnection) {
  const ChurnRow& row = GetParam();
  BufferPool pool(4096);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string body(row.body, 'b');
  Bytes previous_head, previous_body;
  for (int i = 0; i < 1000; ++i) {
    PooledBuffer b = pool.acquire(head);
    ASSERT_GE(b->capacity(), 4096u);
    Bytes h = b->split_front(head.size());
    ASSERT_TRUE(b->append(body));
    Bytes d = row.split_body ? b->split_front(body.size()) : Bytes();
    previous_head = std::move(h);  // the previous connection's views die only now
    previous_body = std::move(d);
    ASSERT_EQ(pool.idle_small() + pool.idle_large(), 0u) << "connection " << i;
  }
  EXPECT_EQ(previous_body.size(), row.split_body ? row.body : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PoolChurn, ::testing::ValuesIn(kChurn),
                         [](const auto& info) { return std::string(info.param.name); });

// Keep-alive requests with bodies read whole, each request's views living until the next head has
// come (as an application's do). The body's storage goes back for the next body once its request
// lets go; the connection's buffer does not keep it, or the next head would hold it as well.
struct BodyCycleRow {
  const char* name;
  std::size_t body;
  bool body_owns_its_storage;
};

const BodyCycleRow kBodyCycles[] = {
    {"large_body_leaves_the_buffer", 1024 * 1024, true},
    {"small_body_stays_in_the_buffer", 100, false},
};

class BodyCycle : public ::testing::TestWithParam<BodyCycleRow> {};

TEST_P(BodyCycle, EachBodyReusesStorage) {
  const BodyCycleRow& row = GetParam();
  BufferPool pool(4096);
  PooledBuffer b = pool.acquire();
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(row.body) + "\r\n\r\n";
  const std::string body(row.body, 'b');
  Bytes previous_head, previous_body;
  std::vector<const char*> storages;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(b->append(head));
    Bytes h = b->split_front(head.size());
    previous_head = {};  // the previous request ends once the next head is here
    previous_body = {};
    ASSERT_TRUE(engine::make_room_for_body(b.buffer(), row.body));
    const char* before = b->data();
    ASSERT_TRUE(b->append(body));
    EXPECT_EQ(b->data(), before) << "the body's room was made at once";
    Bytes d = engine::split_read_body(b.buffer(), row.body, 4096);
    ASSERT_EQ(d, body);
    EXPECT_EQ(d.owner().use_count() == 1, row.body_owns_its_storage);
    if (row.body_owns_its_storage && std::find(storages.begin(), storages.end(), d.data()) == storages.end())
      storages.push_back(d.data());
    previous_head = std::move(h);
    previous_body = std::move(d);
  }
  EXPECT_LE(storages.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, BodyCycle, ::testing::ValuesIn(kBodyCycles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolBuffers, GrowthKeepsHeldBytesAndEarlierViews) {
  BufferPool pool(512);
  PooledBuffer b = pool.acquire("abcdef");
  Bytes ab = b->split_front(2);
  ASSERT_TRUE(b->reserve(100000));
  EXPECT_GE(b->spare(), 100000u);
  EXPECT_EQ(b->view(), "cdef");
  EXPECT_EQ(ab, "ab");
  b->discard_front(2);
  EXPECT_EQ(b->view(), "ef");
  auto too_big = b->reserve(kMaxReadBufferCapacity);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ServerError::Kind::PayloadTooLarge);
}

TEST(PoolBuffers, ReceiveFromSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  BufferPool pool(512);
  PooledBuffer b = pool.acquire(std::string(512, 'x'));  // full
  ASSERT_EQ(b->spare(), 0u);
  ASSERT_EQ(::write(sv[1], "hello", 5), 5);
  // A read size of 0 on a full buffer still makes room for at least one byte.
  auto n = recv_into_buffer(sv[0], b, 0);
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1u);
  while (b->size() < 517) ASSERT_TRUE(recv_into_buffer(sv[0], b, 16));
  EXPECT_EQ(b->view().substr(512), "hello");
  ::close(sv[1]);
  auto closed = recv_into_buffer(sv[0], b, 16);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
  EXPECT_EQ(b->size(), 517u);
  ::close(sv[0]);
  auto bad = recv_into_buffer(sv[0], b, 16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_errno(), EBADF);
}

TEST(PoolBuffersDeathTest, BrokenInvariantsAbortWithTheirText) {
  BufferPool pool(512);
  EXPECT_DEATH(
      {
        PooledBuffer b = pool.acquire();
        b->advance(513);
      },
      "advance_len would exceed capacity \\(len=0, n=513, cap=512\\)");
  EXPECT_DEATH(
      {
        PooledBuffer b = pool.acquire();
        b.release();
        (void)b.buffer();
      },
      "buffer already taken from PooledBuffer");
}

}  // namespace
}  // namespace mervane
