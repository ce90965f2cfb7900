/*
 * Encodes log records and plugin events into bus events, each built only once the bus reports that
 * it wants that event's mask bit.
 */
#include "core/logging/bus_publisher.hpp"

namespace mervane {

namespace {

template <class Record>
void publish_record(EventBroadcast& bus, std::uint8_t mask_bit, const Record& record) {
  // Asked before the size is computed or anything encoded, so an unwanted record costs only this
  // test.
  if (!bus.wants(mask_bit)) return;
  bus.publish(make_bus_event(mask_bit, encoded_event_size(record),
                             [&](codec::PayloadWriter& w) { encode_as_plugin_event(record, w); }));
}

}  // namespace

void publish_event(EventBroadcast& bus, const PluginEvent& event) {
  const std::uint8_t bit = event_mask_bit(event);
  if (!bus.wants(bit)) return;
  bus.publish(make_bus_event(bit, encoded_size(event), [&](codec::PayloadWriter& w) { encode_plugin_event(event, w); }));
}

void RecordPublisher::on_record(const LogEvent& event) {
  // get_if gives null for another alternative, so a record that is neither Log nor Access
  // publishes nothing.
  if (const auto* log = std::get_if<LogEvent::Log>(&event.data)) {
    publish_record(bus_, kFilterLog, *log);
  } else if (const auto* access = std::get_if<LogEvent::Access>(&event.data)) {
    publish_record(bus_, kFilterAccess, *access);
  }
}

}  // namespace mervane
