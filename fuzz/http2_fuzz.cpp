// libFuzzer target for the HTTP/2 input path: a client's frames through nghttp2 and the session's
// callbacks (stream ids; header list, held header and CONTINUATION bounds; the reset bucket;
// request heads and bodies, gathered or taken as they arrive), then what the stream tasks do with
// each request handed out: build the record, answer it in full, answer and fail part-way, or reset
// it, and take a body that streams a piece at a time.
//
// The input is what the client sends after its connection preface. Its first byte picks how it is
// cut into reads (0: whole; n: pieces of n bytes), so that frames split across reads are tried too.
// Besides crashes and sanitizer reports, it checks that every request handed out is one the server
// may serve: a header list within the advertised bound, lower-case regular field names with no
// pseudo-header or connection-specific field among them, and nothing handed out once the session
// has ended the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/engine/http2/h2_request.hpp"
#include "core/http/engine/http2/h2_session.hpp"

namespace {

using namespace mervane;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::pair<std::string_view, std::string_view> kFields[] = {{"content-type", "text/plain"}};

void check_served(const h2::Stream& stream, const h2::Settings& settings) {
  if (stream.header_list_too_large) {
    if (!stream.head.headers.empty() || !stream.head.method.empty() || !stream.body.empty()) std::abort();
    return;
  }
  const h2::RequestHead& head = stream.head;
  std::size_t size = 0;
  if (!head.method.empty()) size += 7 + head.method.size() + 32;
  if (head.has_scheme) size += 7 + head.scheme.size() + 32;
  if (head.has_path) size += 5 + head.path.size() + 32;
  if (head.has_authority) size += 10 + head.authority.size() + 32;
  for (const auto& [name, value] : head.headers) {
    size += name.size() + value.size() + 32;
    if (name.empty() || name.front() == ':' || !h2::filter_h2_headers(name, value)) std::abort();
    for (char c : name)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (size > settings.max_header_list_size) std::abort();
}

// What a stream task would do with the request, chosen by its position.
void serve(h2::Session& session, h2::Stream& stream, std::size_t nth, const h2::Settings& settings) {
  check_served(stream, settings);
  (void)h2::build_request_record(stream.head, PeerAddress{});
  switch (nth % 4) {
    case 0:
      if (session.submit_response(stream, 200, kFields))
        session.push_data(stream, Bytes::from_string(std::string(nth % 3 * 7000, 'r')), true);
      break;
    case 1:  // a body that fails part-way
      if (session.submit_response(stream, 200, {}))
        session.push_data(stream, Bytes::from_string("part"), false);
      session.reset(stream, 2);
      break;
    case 2:
      session.reset(stream, 8);
      break;
    default:  // left unanswered
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  h2::Settings settings;
  settings.max_concurrent_streams = 16;
  settings.max_header_list_size = 4096;
  h2::Limits limits;
  limits.max_decoded_block = 4 * 4096;
  limits.max_held_header_bytes = 6 * 4096;
  limits.reset_burst = 20;
  limits.max_oversized_header_lists = 3;
  limits.max_gathered_body = 3000;
  limits.max_gathered_bodies = 5000;
  limits.max_queued_output = 12000;
  auto created = h2::Session::create(settings, nullptr, limits);
  if (!created) std::abort();
  h2::Session& session = **created;
  session.stream_bodies(true);
  // Streams whose body comes as it arrives: each round takes a piece of each.
  std::vector<std::shared_ptr<h2::Stream>> streaming;

  const std::size_t step = data[0] == 0 ? size : data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  std::size_t served = 0;
  bool ok = static_cast<bool>(session.receive(kPreface));
  while (ok && !input.empty()) {
    const bool reading = session.want_read();
    const std::string_view piece = input.substr(0, step);
    input.remove_prefix(piece.size());
    ok = static_cast<bool>(session.receive(piece));
    for (auto& stream : session.ready()) {
      if (!reading) std::abort();  // a request handed out after the connection was ended
      if (stream->closed) continue;
      serve(session, *stream, served++, settings);
      if (stream->body_streams) streaming.push_back(stream);
    }
    session.ready().clear();
    for (auto it = streaming.begin(); it != streaming.end();) {
      auto piece = session.take_body(**it, 1 + served % 4000);
      if (!piece || (*piece && (*piece)->end)) {
        it = streaming.erase(it);
        continue;
      }
      if (!session.has_room(*it) && (*it)->out_size == 0) std::abort();  // an empty queue always has room
      ++it;
    }
    out.clear();
    if (!session.take_output(out, 1 << 20)) break;
  }
  session.close_all();
  return 0;
}
