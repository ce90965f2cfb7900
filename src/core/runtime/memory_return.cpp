#include "core/runtime/memory_return.hpp"

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ with the C library

#include "core/runtime/master_link.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mervane {
namespace {

// kOperatorTunablesEnv's value: kNone when the operator set no GLIBC_TUNABLES, else kSet followed
// by the operator's value (which may be empty).
constexpr std::string_view kNone = "none";
constexpr std::string_view kSet = "set:";

}  // namespace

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

std::vector<std::pair<std::string, std::string>> worker_allocator_env(const char* own) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back(kMallocTunablesEnv, worker_malloc_tunables(own ? own : ""));
  env.emplace_back(kOperatorTunablesEnv, own ? std::string(kSet) + own : std::string(kNone));
  return env;
}

bool restore_operator_tunables() {
  const char* marker = std::getenv(kOperatorTunablesEnv);
  if (marker == nullptr) return false;
  const std::string_view given(marker);
  if (given == kNone) {
    ::unsetenv(kMallocTunablesEnv);
  } else if (given.starts_with(kSet)) {
    // Copied first: the marker's storage goes with it below.
    const std::string value(given.substr(kSet.size()));
    ::setenv(kMallocTunablesEnv, value.c_str(), 1);
  }
  // Anything else was not written by a master: only the marker goes.
  ::unsetenv(kOperatorTunablesEnv);
  return true;
}

}  // namespace mervane
