#include "core/runtime/thread_name.hpp"

#include <pthread.h>

namespace mervane {

std::string truncate_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t end = kMaxThreadNameBytes;
  // Back off over continuation bytes (10xxxxxx) so the cut falls on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  const std::string truncated = truncate_thread_name(name);
  (void)pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
  char buf[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

}  // namespace mervane
