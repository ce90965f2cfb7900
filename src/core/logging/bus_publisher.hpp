// How the collector puts events on the event bus: each event is encoded once, as a whole frame,
// and only when some subscriber wants its kind.
#pragma once

#include <cstdint>
#include <memory>

#include "core/logging/event_broadcast.hpp"
#include "core/logging/log_collector.hpp"
#include "core/logging/plugin_event.hpp"

namespace mervane {

// An Event frame for the payload that `encode` writes, `payload_size` bytes exactly. A payload over
// the frame bound gives an oversized event that carries no bytes.
template <class Encode>
std::shared_ptr<const BusEvent> make_bus_event(std::uint8_t mask_bit, std::size_t payload_size, Encode&& encode) {
  auto event = std::make_shared<BusEvent>();
  event->mask_bit = mask_bit;
  if (payload_size > codec::kMaxFramePayload) {
    event->oversized = true;
    return event;
  }
  event->frame.reserve(codec::kFrameHeaderSize + payload_size);
  codec::append_frame_header(event->frame, kPluginMagic, static_cast<std::uint8_t>(PluginFrameType::Event),
                             static_cast<std::uint32_t>(payload_size));
  codec::PayloadWriter w(event->frame);
  encode(w);
  return event;
}

// Publishes `event` when a subscriber wants its kind.
void publish_event(EventBroadcast& bus, const PluginEvent& event);

// Publishes a Log event for every log record and an AccessLog event for every access record.
class RecordPublisher final : public CollectorExtension {
 public:
  explicit RecordPublisher(EventBroadcast& bus) : bus_(bus) {}
  void on_record(const LogEvent& event) override;
  void on_tick(LogCollector&) override {}

 private:
  EventBroadcast& bus_;
};

}  // namespace mervane
