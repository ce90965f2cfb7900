/*
 * Reads tuning switches from the environment, looking each variable up again on every call. An
 * unset or non-UTF-8 value becomes nullopt, and the parser then yields the default, as it does for
 * text it does not recognise, so a mistyped setting raises no error.
 */
#include "core/asgi/switches.hpp"

#include <array>
#include <cstdlib>

#include "core/text.hpp"

namespace mervane::asgi {

std::uint64_t parse_count_switch(std::optional<std::string_view> value, std::uint64_t fallback) noexcept {
  if (!value) return fallback;
  std::string_view v = *value;
  // "+8" gives 8; a lone "+" is empty after this and gives the fallback, and "++8" fails at the
  // digit check.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: with n =
    // 1844674407370955161, a next digit of 5 still fits and 6 gives the fallback.
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n == 0 ? 1 : n;
}

bool parse_on_unless_off(std::optional<std::string_view> value) noexcept {
  if (!value) return true;
  static constexpr std::array<std::string_view, 7> kOff{"0", "no", "NO", "off", "OFF", "false", "FALSE"};
  // Matching is exact, so "Off" or "off " leaves the switch on.
  for (auto w : kOff)
    if (*value == w) return false;
  return true;
}

bool parse_off_unless_on(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  static constexpr std::array<std::string_view, 7> kOn{"1", "on", "ON", "yes", "YES", "true", "TRUE"};
  for (auto w : kOn)
    if (*value == w) return true;
  return false;
}

std::optional<std::string_view> env_switch(const char* name) noexcept {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  // The view points into the environment's own storage, so it must be used before the variable is
  // changed.
  return s;
}

std::uint64_t dispatcher_count() noexcept { return parse_count_switch(env_switch("MERVANE_ASGI_DISPATCHERS"), 1); }
std::uint64_t drain_batch() noexcept { return parse_count_switch(env_switch("MERVANE_ASGI_DRAIN_BATCH"), 128); }
bool inline_fastpath() noexcept { return parse_off_unless_on(env_switch("MERVANE_ASGI_INLINE_FASTPATH")); }
bool eager_tasks() noexcept { return parse_on_unless_off(env_switch("MERVANE_ASGI_EAGER_TASKS")); }
bool fast_capi() noexcept { return parse_on_unless_off(env_switch("MERVANE_ASGI_FAST_CAPI")); }
bool profile_enabled_from_env() noexcept { return parse_off_unless_on(env_switch("MERVANE_ASGI_PROFILE")); }
bool empty_awaitable_from_env() noexcept {
  return parse_off_unless_on(env_switch("MERVANE_ASGI_EMPTY_AWAITABLE"));
}

}  // namespace mervane::asgi
