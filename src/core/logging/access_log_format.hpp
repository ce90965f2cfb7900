// The access-line template, compiled once into field operations.
//
// Placeholders: %(h)s remote address, %(l)s and %(u)s a hyphen, %(t)s the local time stamp,
// %(r)s "{method} {uri} {version}", %(s)s status, %(b)s response size. Any other text, other
// percent forms included, is copied unchanged. The template is substituted in one pass, so text
// coming from the request (a target containing "%(s)s", say) is written exactly as sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log_time.hpp"

namespace mervane {

// The values of one access line; the views must stay valid for the append() call.
struct AccessLineFields {
  std::uint64_t ts_millis = 0;
  std::string_view remote;
  std::string_view method;
  std::string_view uri;
  std::string_view version;
  std::uint16_t status = 0;
  std::uint64_t size = 0;
};

// Immutable after construction; append() is thread-safe only with distinct timestamp caches.
class AccessLogFormat {
 public:
  explicit AccessLogFormat(std::string_view format);

  // Appends the rendered line (without a line feed) to `out`.
  void append(std::string& out, const AccessLineFields& fields, LogTimestampCache& clock) const;

 private:
  enum class Field : std::uint8_t { Literal, Remote, Time, Request, Status, Size };
  struct Op {
    Field field;
    std::uint32_t offset = 0;  // Literal: slice of literals_
    std::uint32_t length = 0;
  };
  std::string literals_;
  std::vector<Op> ops_;
  // How often each field appears (indexed by Field; Literal unused): with the literals' length
  // they bound a line's size before it is written.
  std::uint32_t uses_[6] = {};
};

}  // namespace mervane
