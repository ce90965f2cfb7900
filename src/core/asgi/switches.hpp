// The MERVANE_ASGI_ environment switches of the ASGI adapter and their parse rules.
//
// The parsers are pure so that they can be tested without touching the environment; the readers
// look the variable up each time they are called (callers decide how often: once per executor,
// once per lane, once per process).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mervane::asgi {

// count: decimal digits with at most one leading "+", fitting in 64 bits; anything else (empty
// included) gives `fallback`; 0 gives 1.
std::uint64_t parse_count_switch(std::optional<std::string_view> value, std::uint64_t fallback) noexcept;
// on unless off: only "0", "no", "NO", "off", "OFF", "false", "FALSE" turn it off.
bool parse_on_unless_off(std::optional<std::string_view> value) noexcept;
// off unless on: only "1", "on", "ON", "yes", "YES", "true", "TRUE" turn it on.
bool parse_off_unless_on(std::optional<std::string_view> value) noexcept;

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string_view> env_switch(const char* name) noexcept;

// Readers with each switch's default.
std::uint64_t dispatcher_count() noexcept;      // MERVANE_ASGI_DISPATCHERS, 1
std::uint64_t drain_batch() noexcept;           // MERVANE_ASGI_DRAIN_BATCH, 128
// MERVANE_ASGI_INLINE_FASTPATH. Off unless set on: a first step run by the lane's drain executes
// outside any task, which breaks anything that needs the current task before its first suspension
// (anyio task groups, asyncio.current_task).
bool inline_fastpath() noexcept;
bool eager_tasks() noexcept;                    // MERVANE_ASGI_EAGER_TASKS, on unless off
bool fast_capi() noexcept;                      // MERVANE_ASGI_FAST_CAPI, on unless off
bool profile_enabled_from_env() noexcept;       // MERVANE_ASGI_PROFILE, off unless on
bool empty_awaitable_from_env() noexcept;       // MERVANE_ASGI_EMPTY_AWAITABLE, off unless on

}  // namespace mervane::asgi
