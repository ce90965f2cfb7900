// Helpers shared by the two TOML layouts' readers: parsing with the full unsigned 64-bit range,
// positioned messages and value conversion by field type. Only the config readers include this.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/config/config_keys.hpp"
#include "core/config/flat_toml.hpp"

namespace mervane::config_detail {

// A parsed document. toml++ holds integers as int64, so a literal between 2^63 and 2^64-1 is
// carried as a marked string that the unsigned conversions below accept (and every other
// conversion refuses as an integer). Only strings standing exactly where such a literal was are
// taken as integers, so no text in the file can pass itself off as a number.
struct Document {
  toml::table table;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> big_literals;  // (line, column) of each
};

// Parses one TOML document; syntax errors come back positioned.
TextResult<Document> parse_document(std::string_view text);

// "TOML parse error at line {}, column {}", the source line, a marker, then `message`. A source
// line that names a secret key shows kSecretMask in place of its value.
std::string positioned(std::string_view text, const toml::source_region& where, std::string_view message);

// Converts `node` into the member's type. `field` names nothing in the message; `expected_enum`
// is the text after "expected" for the two enumeration kinds. Returns the bare message on failure.
std::optional<std::string> read_value(const Document& doc, const toml::node& node, FieldRef field, ServerConfig& out);

// A string value (not a marked big integer), or the message.
TextResult<std::string> read_string(const Document& doc, const toml::node& node);

// Describes a value for "invalid type: {}, expected {}": its kind and, `with_value`, the value.
std::string describe(const Document& doc, const toml::node& node, bool with_value = true);

// The whole file as bytes, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// The keys of a table in ascending byte order.
std::vector<std::string_view> sorted_keys(const toml::table& t);

}  // namespace mervane::config_detail
