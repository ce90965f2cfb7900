// WriteLosses: the records one log file could not take, and when the daemon says so.
//
// A write that fails (no space, an I/O error, a file size limit, a path that cannot be opened)
// loses the records it carried; they are counted, not retried, so that a file that cannot be
// written never holds back the daemon nor grows its buffers. While the losses last, a notice
// with the count since the previous one comes at most once per kWriteNoticeInterval, the first at
// once; the first write that goes through afterwards gives a notice with the outage's whole count.
// A file opened afresh because its path no longer named it gives a notice too.
//
// Pure: the caller passes the clock. Not thread-safe: the collector's task owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/logging/log_client.hpp"

namespace mervane {

// The same pace as the log clients' reports of the records they drop, so the two read alike.
inline constexpr std::chrono::milliseconds kWriteNoticeInterval = kDropReportInterval;

struct WriteNotice {
  enum class Kind {
    Dropped,   // records are being lost: `records` since the previous notice
    Resumed,   // the file takes writes again: `records` lost over the whole outage
    Reopened,  // the path named another file, or none: it was opened (created) afresh
  };
  Kind kind = Kind::Dropped;
  std::uint64_t records = 0;
  int error = 0;  // the errno of the last failed write (Dropped, Resumed)
  friend bool operator==(const WriteNotice&, const WriteNotice&) = default;
};

class WriteLosses {
 public:
  using Clock = std::chrono::steady_clock;

  // A write lost `records` records (at least one) with `error`.
  void lost(std::uint64_t records, int error) noexcept;
  // A write reached the file whole.
  void written() noexcept;
  // The file was opened afresh at its path.
  void reopened() noexcept { reopened_ = true; }

  // Whether the last write to the file failed.
  bool failing() const noexcept { return failing_; }

  // The notice to give now, if one is pending and none was given in the last
  // kWriteNoticeInterval. Losses come first, then the end of an outage (which also covers a
  // reopening), then a reopening alone.
  std::optional<WriteNotice> take_notice(Clock::time_point now) noexcept;

 private:
  bool failing_ = false;
  bool reopened_ = false;
  std::uint64_t unsaid_ = 0;  // lost since the last Dropped notice
  std::uint64_t outage_ = 0;  // lost since the last write that went through
  int error_ = 0;
  std::optional<Clock::time_point> next_notice_;
};

// The notice's text, naming the file at `path`:
//   "{n} log record[s] dropped: the logger could not write {path} ({error}), so that log is incomplete"
//   "Writing {path} again: {n} log record[s] were dropped while it could not be written ({error}),
//    so that log is incomplete"
//   "Reopened {path}: the path no longer named the file being written (removed or renamed)"
// where {error} is the system's text for the errno.
std::string write_notice_message(const WriteNotice& notice, std::string_view path);

}  // namespace mervane
