#include "core/http/engine/http2/h2_stream_table.hpp"

#include <algorithm>

namespace mervane::h2 {

std::shared_ptr<Stream> StreamTable::find(std::int32_t id) const {
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

Stream* StreamTable::lookup(std::int32_t id) {
  if (last_found_ && last_found_->id == id) return last_found_;
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  last_found_ = it->second.get();
  return last_found_;
}

void StreamTable::add(std::shared_ptr<Stream> stream) {
  const std::int32_t id = stream->id;
  open_.emplace(id, std::move(stream));
}

std::shared_ptr<Stream> StreamTable::remove(std::int32_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  std::shared_ptr<Stream> stream = std::move(it->second);
  open_.erase(it);
  if (last_found_ == stream.get()) last_found_ = nullptr;
  stream->closed = true;
  if (stream->task_running) ++lingering_;
  return stream;
}

StreamTable::Map StreamTable::take_all() noexcept {
  Map all = std::move(open_);
  open_.clear();
  last_found_ = nullptr;
  for (auto& [id, stream] : all) {
    stream->closed = true;
    if (stream->task_running) ++lingering_;
  }
  return all;
}

void StreamTable::task_ended(Stream& stream) noexcept {
  if (!stream.task_running) return;
  stream.task_running = false;
  if (stream.closed) --lingering_;
}

void StreamTable::admit(std::int32_t id) {
  if (id % 2 == 0 || id <= last_stream_id_) return;  // not a client stream, or not a new one
  // Remember the odd ids the client jumped over: it can never open them now. The first client
  // stream may be 1, so a first stream above it skipped 1.
  const std::int32_t next = last_stream_id_ == 0 ? 1 : last_stream_id_ + 2;
  if (id > next) {
    if (gaps_.size() == kMaxGaps) gaps_.erase(gaps_.begin());
    gaps_.emplace_back(next, id - 2);
  }
  last_stream_id_ = id;
}

StreamTable::Inactive StreamTable::judge_inactive(std::int32_t id, Clock::time_point now) const noexcept {
  if (id % 2 == 0 || id > last_stream_id_ || id > goaway_last_) return Inactive::Pass;
  for (const auto& [low, high] : gaps_)
    if (id >= low && id <= high) return Inactive::NeverOpened;
  for (auto r = resets_.rbegin(); r != resets_.rend(); ++r)
    if (id >= r->low && id <= r->high) return now - r->at < reset_grace_ ? Inactive::Pass : Inactive::Closed;
  // Forgotten skipped ids land here too: a connection error all the same.
  return Inactive::Closed;
}

void StreamTable::reset_sent(std::int32_t id, Clock::time_point now) {
  if (id % 2 == 0) return;
  if (!resets_.empty()) {
    Resets& newest = resets_.back();
    if (id >= newest.low && id <= newest.high + 2) {
      newest.high = std::max(newest.high, id);
      newest.at = now;
      return;
    }
  }
  auto expired = std::find_if(resets_.begin(), resets_.end(), [&](const Resets& r) { return now - r.at < reset_grace_; });
  resets_.erase(resets_.begin(), expired);
  if (resets_.size() == kMaxResets) {
    Resets& floor = resets_[1];
    floor.low = std::min(floor.low, resets_[0].low);
    floor.high = std::max(floor.high, resets_[0].high);  // `at` is the later of the two already
    resets_.erase(resets_.begin());
  }
  if (resets_.empty()) resets_.shrink_to_fit();  // a connection that reset nothing lately holds nothing
  resets_.push_back({id, id, now});
}

}  // namespace mervane::h2
