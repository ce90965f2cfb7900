// libFuzzer target for the HTTP/1 request-head parser and the chunked-body decoder.
//
// The first byte picks the mode (even: a request head through the head search and the parser;
// odd: a chunked body fed in pieces whose size comes from the second byte). The rest is the input.
// Besides crashes and sanitizer reports, it checks that every view of a parsed request lies inside
// the head and that the decoder never asks for fewer bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/exchange.hpp"
#include "core/http/request.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace {

using namespace mervane;

bool inside(std::string_view inner, const Bytes& outer) {
  return inner.empty() ||
         (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void fuzz_head(std::string_view input) {
  // The vector head-end search must agree with a plain one from any start.
  const std::size_t from = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
  auto fast = find_head_end(input, from);
  std::size_t plain = input.find("\r\n\r\n", from);
  if (fast.value_or(std::string_view::npos) != plain) std::abort();
  std::size_t searched = 0;
  auto end = locate_head(input, searched);
  if (!end || !*end) return;
  BufferPool pool(512);
  PooledBuffer buf = pool.acquire(input);
  Bytes head = buf->split_front(**end + 4);
  auto parsed = parse_request_head(head, **end, PeerAddress{});
  if (!parsed) return;
  const HttpRequest& r = parsed->request;
  if (r.headers.size() > kMaxHeaders) std::abort();
  // An absolute-form target with an empty path gives the constant "/" rather than a view.
  if (!(inside(r.path, head) || r.path == "/") || (r.query && !inside(*r.query, head))) std::abort();
  for (const auto& h : r.headers) {
    if (!inside(h.value, head) || h.name.empty()) std::abort();
    for (char c : h.name)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (parsed->framing.kind == BodyKind::ContentLength && parsed->framing.length == 0) std::abort();
  (void)r.content_length();
  (void)r.is_keep_alive();
  (void)r.expects_continue();
}

void fuzz_chunked(std::string_view input, std::size_t step) {
  (void)parse_chunk_size(input.substr(0, input.find('\n')));
  ChunkedDecoder decoder;
  std::size_t have = std::min(step, input.size());
  for (;;) {
    auto p = decoder.feed(input.substr(0, have));
    if (!p || p->done) {
      if (p && p->consumed > have) std::abort();
      return;
    }
    if (p->want <= have) std::abort();
    if (have == input.size()) return;
    have = std::min(input.size(), std::max(p->want, have + step));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0)
    fuzz_head(input);
  else
    fuzz_chunked(input, std::size_t{data[1]} + 1);
  return 0;
}
