// libFuzzer target for the control socket: any local process of the server's user may send the
// master bytes, and a client reads whatever the socket gives it.
//
// The input is a byte stream as it would arrive on a control connection. It goes through the
// master's frame reader (over a socket pair, as the server reads it), and every frame's payload,
// and the whole input too, through the control payload decoders. Besides crashes and sanitizer
// reports it checks that the reader never returns a payload over the limit, and that whatever
// decodes encodes back to bytes that decode to the same record.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/codec/socket_frame.hpp"
#include "core/control/control_frame.hpp"
#include "core/control/control_protocol.hpp"

namespace {

using namespace mervane;
using namespace mervane::control;

template <class Record, class Decode>
void round_trip(std::string_view payload, Decode decode) {
  auto first = decode(payload);
  if (!first) return;
  std::string again;
  encode(again, *first);
  auto second = decode(again);
  if (!second || !(*second == *first)) std::abort();
}

void decode_all(std::string_view payload) {
  round_trip<ControlSubscribeRequest>(payload, decode_subscribe_request);
  round_trip<ControlRequest>(payload, decode_request);
  round_trip<ControlResponse>(payload, decode_response);
  if (auto e = codec::decode_error_payload(payload)) {
    auto again = codec::decode_error_payload(codec::encode_error_payload(e->code, e->message));
    if (!again || !(*again == *e)) std::abort();
  }
}

void read_stream(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // libFuzzer inputs are small (max_len), far below the socket buffer: one write holds them.
  std::size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = ::send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  while (true) {
    auto frame = read_control_frame(fds[0]);
    if (!frame) break;
    if (frame->payload.size() > codec::kMaxFramePayload || frame->type == 0 || frame->type > kMaxControlFrameType) {
      std::abort();
    }
    decode_all(frame->payload);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decode_all(input);
  read_stream(input);
  return 0;
}
