/*
 * Turns a count of seconds into the fixed-width UTC date text and keeps the latest result per
 * thread. http_date_now reads the clock on each call but runs format_http_date only when the
 * second differs from the one its text was made for.
 */
#include "core/http/http_date.hpp"

namespace mervane {

namespace {

void put2(char* at, unsigned v) noexcept {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void format_http_date(std::time_t seconds, char (&out)[kHttpDateSize]) noexcept {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  ::gmtime_r(&seconds, &t);
  const auto year = static_cast<unsigned>(t.tm_year + 1900);
  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = kDays[t.tm_wday][i];
  *p++ = ',';
  *p++ = ' ';
  put2(p, static_cast<unsigned>(t.tm_mday)), p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = kMonths[t.tm_mon][i];
  *p++ = ' ';
  // The year goes out as two pairs: 1994 gives 19 and 94.
  put2(p, year / 100), put2(p + 2, year % 100), p += 4;
  *p++ = ' ';
  put2(p, static_cast<unsigned>(t.tm_hour)), p += 2;
  *p++ = ':';
  put2(p, static_cast<unsigned>(t.tm_min)), p += 2;
  *p++ = ':';
  put2(p, static_cast<unsigned>(t.tm_sec)), p += 2;
  // These four bytes bring the total to exactly 29, so no terminator is written and readers must
  // use the length.
  for (char c : {' ', 'G', 'M', 'T'}) *p++ = c;
}

std::string_view http_date_now() noexcept {
  // CLOCK_REALTIME_COARSE is read without a system call and is precise to a tick, which is all a
  // date of whole seconds needs.
  thread_local std::time_t formatted_at = -1;
  thread_local char text[kHttpDateSize];
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // The initial -1 differs from any present-day clock value, so a thread's first call fills the
  // text.
  if (now.tv_sec != formatted_at) {
    format_http_date(now.tv_sec, text);
    formatted_at = now.tv_sec;
  }
  return {text, kHttpDateSize};
}

}  // namespace mervane
