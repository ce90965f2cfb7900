// Parsing a typical request head allocates only its header list and one block of lower-cased
// names: no per-header allocation, no copy of the target or the values.
//
// The test binary's global operator new is replaced by a counting one; counting is per thread and
// only switched on around the code under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/http/exchange.hpp"
#include "core/http/request.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

void* counted_alloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace mervane {
namespace {

TEST(HeadAllocations, TypicalGetAllocatesHeaderListAndNamesOnly) {
  const std::string head =
      "GET /api/v1/items?page=2&sort=name HTTP/1.1\r\n"
      "Host: example.test:8000\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: session=abc123\r\n"
      "\r\n";
  ASSERT_GE(head.size(), 280u);
  BufferPool pool(4096);
  PooledBuffer buf = pool.acquire();
  ASSERT_TRUE(buf->append(head + "GET /next"));

  g_allocations = 0;
  g_counting = true;
  std::size_t searched = 0;
  auto end = locate_head(buf->view(), searched);
  std::optional<std::size_t> allocations_to_parse;
  bool ok = false;
  if (end && *end) {
    Bytes bytes = buf->split_front(**end + 4);
    auto parsed = parse_request_head(std::move(bytes), **end, PeerAddress::v4(127, 0, 0, 1, 1));
    allocations_to_parse = g_allocations;
    ok = parsed && parsed->request.headers.size() == 7 && parsed->request.get_header("cookie") &&
         parsed->request.is_keep_alive() && parsed->request.query == "page=2&sort=name";
  }
  g_counting = false;

  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations_to_parse, 2u);  // the header list and the lower-cased names
  EXPECT_EQ(buf->view(), "GET /next");
}

}  // namespace
}  // namespace mervane
