/*
 * Overlays a ServerConfig with values from environment variables. The key table drives the work:
 * env_keys picks and orders the settable entries, apply_env_overrides builds each variable name
 * and looks it up, and apply_one converts the text by the key's rule and stores it through the
 * key's member pointer. Text that a conversion refuses leaves the earlier value standing, and no
 * error is returned.
 */
#include "core/config/env_overrides.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/config/config_keys.hpp"
#include "core/text.hpp"

namespace mervane {

namespace {

// Optional "+", then one or more digits of `base`; nothing else; fits in `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) {
  // One sign is dropped before the empty test, so "+" alone is refused, and so is "++5", whose
  // second sign is no digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. With base 10 and max 65535, v = 6553 accepts a
    // next digit 5 (65530 / 10 = 6553) but refuses 6 (65529 / 10 = 6552).
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

bool env_true(std::string_view s) {
  std::string lower = unicode_lower(s);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

template <class T>
constexpr std::uint64_t max_of() {
  return std::numeric_limits<T>::max();
}

void apply_one(ServerConfig& c, const ConfigKey& key, const std::string& value) {
  // Every case is compiled for every member type, so each if constexpr drops an assignment that
  // would not compile; a rule paired with another type does nothing.
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(c.*member)>;
        M& field = c.*member;
        switch (key.env) {
          case EnvRule::Text:
            if constexpr (std::is_same_v<M, std::string>) field = value;
            break;
          case EnvRule::NonBlank:
            if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>)
              if (!trim_unicode(value).empty()) field = value;
            break;
          case EnvRule::Number:
            if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
              if (auto v = parse_unsigned(value, 10, max_of<std::uint64_t>())) field = *v;
            } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
              if (auto v = parse_unsigned(value, 10, max_of<M>())) field = static_cast<M>(*v);
            }
            break;
          case EnvRule::Boolean:
            // Text outside the four accepted words stores false, so a Boolean variable that gets
            // here replaces the field whatever it says.
            if constexpr (std::is_same_v<M, bool>) field = env_true(value);
            break;
          case EnvRule::Worker:
            if constexpr (std::is_same_v<M, WorkerClass>)
              if (auto v = parse_worker_class(value)) field = *v;
            break;
          case EnvRule::SocketMode:
            if constexpr (std::is_same_v<M, std::uint32_t>) {
              std::string_view s = value;
              while (s.starts_with("0o")) s.remove_prefix(2);
              // "0o660" arrives here as "660" and gives 6*64 + 6*8 = 432.
              if (auto v = parse_unsigned(s, 8, max_of<std::uint32_t>())) field = static_cast<std::uint32_t>(*v);
            }
            break;
          case EnvRule::None:
            break;
        }
      },
      key.field);
}

// The environment-settable keys in the order their variables are read.
const std::vector<const ConfigKey*>& env_keys() {
  static const std::vector<const ConfigKey*> keys = [] {
    std::vector<const ConfigKey*> v;
    for (const ConfigKey& k : kConfigKeys)
      if (k.env_order != 0) v.push_back(&k);
    std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->env_order < b->env_order; });
    return v;
  }();
  return keys;
}

}  // namespace

void apply_env_overrides(ServerConfig& config, const EnvLookup& lookup) {
  for (const ConfigKey* key : env_keys()) {
    std::string name = "MERVANE_";
    for (char ch : key->name) name += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    std::optional<std::string> value = lookup(name);
    if (!value || !is_valid_utf8(*value)) continue;
    apply_one(config, *key, *value);
  }
}

void apply_env_overrides(ServerConfig& config) {
  apply_env_overrides(config, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
  });
}

}  // namespace mervane
