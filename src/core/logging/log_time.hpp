// Local time stamps of log and access lines: "%Y-%m-%d %H:%M:%S%.3f", e.g. 2026-03-01 14:05:09.042.
#pragma once

#include <cstdint>
#include <string>

namespace mervane {

// Formats milliseconds since the Unix epoch in the process's local time zone (TZ, else the system
// zone). The count is read as signed 64-bit (a value of 2^63 or more is before the epoch). A time
// the calendar functions cannot represent is replaced by the current time.
std::string format_log_timestamp(std::uint64_t ts_millis);

// The same, appended to `out`, remembering the last whole second it converted: records arrive in
// bursts from the same second, and the time-zone conversion is the costly part. Not thread-safe.
// The zone is read once per second converted, so a TZ change applies from the next new second.
class LogTimestampCache {
 public:
  static constexpr std::size_t kSecondCap = 40;  // "YYYY-MM-DD HH:MM:SS", wider for distant years
  // The most bytes one time stamp takes.
  static constexpr std::size_t kMaxSize = kSecondCap + 4;

  void append(std::string& out, std::uint64_t ts_millis);
  // The same written at `out`, which has room for kMaxSize bytes; returns the end of what it wrote.
  char* write(char* out, std::uint64_t ts_millis);

 private:
  std::int64_t second_ = 0;
  bool valid_ = false;
  char text_[kSecondCap] = {};
  std::size_t len_ = 0;
};

}  // namespace mervane
