#include "core/logging/log_time.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

namespace mervane {

namespace {

// Writes `v` with at least `width` digits, zero-padded.
char* put_padded(char* p, char* end, long long v, int width) {
  char digits[24];
  auto [q, ec] = std::to_chars(digits, digits + sizeof digits, v < 0 ? -v : v);
  int n = static_cast<int>(q - digits);
  if (v < 0 && p < end) *p++ = '-';
  for (int i = n; i < width && p < end; ++i) *p++ = '0';
  for (int i = 0; i < n && p < end; ++i) *p++ = digits[i];
  return p;
}

// "YYYY-MM-DD HH:MM:SS" of a whole second, or 0 when the calendar cannot represent it.
std::size_t format_second(std::int64_t second, char* out, std::size_t cap) {
  if (second < std::numeric_limits<std::time_t>::min() || second > std::numeric_limits<std::time_t>::max()) {
    return 0;
  }
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  // Calendar dates are kept to the range common date libraries handle (about +-262,000 years);
  // anything beyond is a corrupt time, not a date worth printing.
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < -262143 || year > 262143) return 0;
  char* p = out;
  char* end = out + cap;
  p = put_padded(p, end, year, 4);
  *p++ = '-';
  p = put_padded(p, end, tm.tm_mon + 1, 2);
  *p++ = '-';
  p = put_padded(p, end, tm.tm_mday, 2);
  *p++ = ' ';
  p = put_padded(p, end, tm.tm_hour, 2);
  *p++ = ':';
  p = put_padded(p, end, tm.tm_min, 2);
  *p++ = ':';
  p = put_padded(p, end, tm.tm_sec, 2);
  return static_cast<std::size_t>(p - out);
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

char* LogTimestampCache::write(char* out, std::uint64_t ts_millis) {
  std::int64_t ms = static_cast<std::int64_t>(ts_millis);
  // Floor division: the millisecond part stays in 0..999 for times before the epoch.
  std::int64_t second = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    second -= 1;
  }
  if (!valid_ || second != second_) {
    std::size_t len = format_second(second, text_, sizeof text_);
    if (len == 0) {
      // Unrepresentable date: the current time stands in (not cached, it is a rare path).
      std::int64_t now = now_millis();
      valid_ = false;
      return write(out, static_cast<std::uint64_t>(now));
    }
    second_ = second;
    len_ = len;
    valid_ = true;
  }
  std::memcpy(out, text_, len_);
  out += len_;
  *out++ = '.';
  *out++ = static_cast<char>('0' + frac / 100);
  *out++ = static_cast<char>('0' + frac / 10 % 10);
  *out++ = static_cast<char>('0' + frac % 10);
  return out;
}

void LogTimestampCache::append(std::string& out, std::uint64_t ts_millis) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + kMaxSize,
                           [&](char* p, std::size_t) { return static_cast<std::size_t>(write(p + start, ts_millis) - p); });
}

std::string format_log_timestamp(std::uint64_t ts_millis) {
  LogTimestampCache cache;
  std::string out;
  cache.append(out, ts_millis);
  return out;
}

}  // namespace mervane
