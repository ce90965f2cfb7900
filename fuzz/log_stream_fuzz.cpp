// Any local process may connect to the log socket: its byte stream goes through the framing, the
// record decoder and the line rendering. The first input byte picks the read size.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/logging/log_client.hpp"
#include "core/logging/log_collector.hpp"
#include "core/logging/record_framer.hpp"

using namespace mervane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // No files and no standard output: lines are rendered and discarded.
  static LogCollector collector = [] {
    LogCollectorOptions options;
    options.access_log_format = "%(h)s %(t)s \"%(r)s\" %(s)s %(b)s %(x)s";
    return LogCollector(options);
  }();
  LogRecordFramer framer;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto room = framer.prepare();
    std::size_t n = std::min<std::size_t>({room.size(), step, stream.size() - pos});
    std::memcpy(room.data(), stream.data() + pos, n);
    framer.commit(n);
    pos += n;
    for (;;) {
      auto next = framer.next();
      if (next.status == LogRecordFramer::Status::TooLarge) return 0;
      if (next.status == LogRecordFramer::Status::NeedMore) break;
      if (auto event = decode_log_event(next.record)) collector.handle(*event);
    }
  }
  collector.tick();
  return 0;
}
