// Naming native threads. Linux keeps at most 15 bytes of a thread name (16 with the terminator)
// and refuses longer ones outright, so every place that names a thread goes through here and gets
// the same truncation: the first 15 bytes, cut back so no UTF-8 sequence is split.
#pragma once

#include <string>
#include <string_view>

namespace mervane {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the kernel will hold it. Never fails.
std::string truncate_thread_name(std::string_view name);

// Names the calling thread (truncated as above). Failures are ignored: a name is cosmetic.
void set_current_thread_name(std::string_view name);

// The calling thread's current name, or an empty string when it cannot be read.
std::string current_thread_name();

}  // namespace mervane
