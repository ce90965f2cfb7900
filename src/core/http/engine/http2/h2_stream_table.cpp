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

bool StreamTable::admit(std::int32_t id) {
  if (id % 2 == 0) return true;  // not a client stream: nghttp2 answers it
  if (id > last_stream_id_) {
    // Remember the odd ids the client jumped over: it can never open them now. The first client
    // stream may be 1, so a first stream above it skipped 1.
    const std::int32_t next = last_stream_id_ == 0 ? 1 : last_stream_id_ + 2;
    if (id > next) {
      if (gaps_.size() == kMaxGaps) gaps_.erase(gaps_.begin());
      gaps_.emplace_back(next, id - 2);
    }
    last_stream_id_ = id;
    return true;
  }
  // A lower id is trailers or a late frame for a stream that was opened (nghttp2 judges those),
  // or a new stream on an id that was skipped: a protocol error.
  for (const auto& [low, high] : gaps_)
    if (id >= low && id <= high) return false;
  return true;
}

void StreamTable::remember_closed(std::int32_t id) noexcept {
  closed_ids_[closed_next_] = id;
  closed_next_ = (closed_next_ + 1) % closed_ids_.size();
}

bool StreamTable::closed_by_client(std::int32_t id) const noexcept {
  if (id == 0) return false;
  return std::find(closed_ids_.begin(), closed_ids_.end(), id) != closed_ids_.end();
}

}  // namespace mervane::h2
