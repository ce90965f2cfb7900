#include "core/runtime/memory_return.hpp"

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ with the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mervane {

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string worker_malloc_tunables(std::string_view inherited) {
  static constexpr std::string_view kName = "glibc.malloc.tcache_count";
  // Entries are name=value, separated by colons.
  for (std::size_t at = 0; at <= inherited.size();) {
    const std::size_t end = std::min(inherited.find(':', at), inherited.size());
    const std::string_view entry = inherited.substr(at, end - at);
    if (entry.size() > kName.size() && entry.starts_with(kName) && entry[kName.size()] == '=')
      return std::string(inherited);
    at = end + 1;
  }
  std::string out(inherited);
  if (!out.empty()) out += ':';
  out += kName;
  out += '=';
  out += std::to_string(kWorkerCachedBlocks);
  return out;
}

}  // namespace mervane
