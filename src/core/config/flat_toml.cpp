/*
 * Converts a ServerConfig to and from flat TOML text, and loads and saves that text as a file.
 * Both directions walk kConfigKeys and reach the fields through member pointers, so the table
 * decides names, order and what an absent key means. Reading takes the keys found in the text
 * first and then settles the absent ones. Saving builds the whole text before it touches the disk,
 * then writes a sibling file and renames it over the target.
 */
#include "core/config/flat_toml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <limits>
#include <type_traits>

#include "core/config/config_keys.hpp"
#include "core/config/detail/toml_read.hpp"
#include "core/file_write.hpp"

namespace mervane {

namespace {

constexpr std::uint64_t kTomlIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Copies one field from `from` to `to`.
void copy_field(FieldRef field, const ServerConfig& from, ServerConfig& to) {
  std::visit([&](auto member) { to.*member = from.*member; }, field);
}

void unset_field(FieldRef field, ServerConfig& c) {
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(c.*member)>;
        // Members without reset() are left as they are; the requires test keeps the call from
        // being compiled for them.
        if constexpr (requires(M m) { m.reset(); }) (c.*member).reset();
      },
      field);
}

// ---- writer -----------------------------------------------------------------------------------

void append_basic_escaped(std::string& out, std::string_view s, bool multiline) {
  // Appends `s` with the escapes of a TOML basic string; the caller writes the delimiters. With
  // `multiline`, line feeds stay raw and quotes are escaped only where needed.
  static const char* hex = "0123456789ABCDEF";
  std::size_t quote_run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '"') quote_run = 0;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      case '"':
        if (!multiline) {
          out += "\\\"";
        } else {
          // Escape only a quote that would complete a run of three; up to two quotes may stand
          // right before the closing delimiter.
          ++quote_run;
          if (quote_run == 3) {
            out += "\\\"";
            // The escaped quote ends the run, so five quotes in a row come out as two plain, one
            // escaped and two plain.
            quote_run = 0;
          } else {
            out += '"';
          }
        }
        break;
      default:
        if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) {
          auto u = static_cast<unsigned char>(c);
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
}

std::size_t longest_run(std::string_view s, char c) {
  std::size_t best = 0, run = 0;
  for (char ch : s) {
    run = ch == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Picks the first TOML string form that can hold `s`, preferring those that need few escapes. A
// backslash path goes between single quotes unchanged, while text with both kinds of quote goes
// between triple double quotes. Literal forms have no escapes, so they are ruled out by control
// characters other than tab and by quote runs that would close them.
void append_toml_string(std::string& out, std::string_view s) {
  bool dq = false, sq = false, bs = false, lf = false, ctrl = false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"') dq = true;
    else if (c == '\'') sq = true;
    else if (c == '\\') bs = true;
    else if (c == '\n') lf = true;
    else if ((u < 0x20 && c != '\t') || u == 0x7f) ctrl = true;
  }
  std::size_t dq_run = longest_run(s, '"');
  std::size_t sq_run = longest_run(s, '\'');
  // TOML drops a line feed that directly follows an opening triple delimiter. Writing an extra one
  // keeps a text that itself starts with a line feed intact.
  const char* lead = lf ? "\n" : "";
  if (!dq && !bs && !lf && !ctrl) {
    out += '"';
    append_basic_escaped(out, s, false);
    out += '"';
  } else if (!sq && !lf && !ctrl) {
    out += '\'';
    out += s;
    out += '\'';
  } else if (!ctrl && !bs && dq_run < 3) {
    out += "\"\"\"";
    out += lead;
    append_basic_escaped(out, s, true);
    out += "\"\"\"";
  } else if (!ctrl && sq_run < 3) {
    out += "'''";
    out += lead;
    out += s;
    out += "'''";
  } else if (lf) {
    // Reached when the text has line feeds and neither raw form fits, for instance because of a
    // carriage return; escaping handles the rest.
    out += "\"\"\"";
    out += lead;
    append_basic_escaped(out, s, true);
    out += "\"\"\"";
  } else {
    out += '"';
    append_basic_escaped(out, s, false);
    out += '"';
  }
}

}  // namespace

TextResult<ServerConfig> parse_flat_config(std::string_view text) {
  auto doc = config_detail::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));

  ServerConfig cfg;
  std::bitset<kConfigKeyCount> present;
  // Sorted order makes the reported error predictable: of two bad values, the one whose key sorts
  // first is named. Bad values are also reported before missing fields.
  for (std::string_view name : config_detail::sorted_keys(doc->table)) {
    const ConfigKey* key = find_config_key(name);
    if (key == nullptr) continue;  // unknown keys are skipped whatever their value
    const toml::node& node = *doc->table.get(name);
    if (auto err = config_detail::read_value(*doc, node, key->field, cfg))
      return std::unexpected(config_detail::positioned(text, node.source(), *err));
    // find_config_key returns a pointer into kConfigKeys, so the difference is the key's index,
    // the same one the loop below tests.
    present.set(static_cast<std::size_t>(key - kConfigKeys.data()));
  }

  std::optional<ServerConfig> defaults;
  for (std::size_t i = 0; i < kConfigKeyCount; ++i) {
    if (present.test(i)) continue;
    const ConfigKey& key = kConfigKeys[i];
    switch (key.flat_absent) {
      case FlatAbsent::Required:
        return std::unexpected("missing field `" + std::string(key.name) + "`");
      case FlatAbsent::Defaulted:
        // Built at most once, and only when a key needs it, since the defaults involve counting
        // the usable CPUs.
        if (!defaults) defaults = default_server_config();
        copy_field(key.field, *defaults, cfg);
        break;
      case FlatAbsent::Unset:
        unset_field(key.field, cfg);
        break;
    }
  }
  // Cleared after both passes, so nothing they stored can remain; load_flat_config_file sets the
  // path afterwards.
  cfg.config_path.reset();
  return cfg;
}

TextResult<std::string> write_flat_config(const ServerConfig& c) {
  std::string out;
  out.reserve(2048);
  for (const ConfigKey& key : kConfigKeys) {
    std::optional<std::string> err = std::visit(
        [&](auto member) -> std::optional<std::string> {
          using M = std::remove_cvref_t<decltype(c.*member)>;
          const M& v = c.*member;
          auto line = [&] {
            out += key.name;
            out += " = ";
          };
          if constexpr (std::is_same_v<M, std::string>) {
            line();
            append_toml_string(out, v);
          } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            // TOML has no null, so an unset optional is expressed by leaving its line out.
            if (!v) return std::nullopt;
            line();
            append_toml_string(out, *v);
          } else if constexpr (std::is_same_v<M, bool>) {
            // bool is an integral type too, so this branch must stand before the integer one, or
            // the value would be written as a number.
            line();
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>> || std::is_integral_v<M>) {
            std::uint64_t n;
            if constexpr (std::is_integral_v<M>) {
              n = v;
            } else {
              if (!v) return std::nullopt;
              n = *v;
            }
            // 9223372036854775807 is still written; one more ends the whole conversion, and the
            // text built so far is discarded.
            if (n > kTomlIntMax)
              return "out of range value for `" + std::string(key.name) + "`: " + std::to_string(n) +
                     " exceeds the largest TOML integer (9223372036854775807)";
            line();
            out += std::to_string(n);
          } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
            line();
            if (v.empty()) {
              out += "[]";
            } else if (v.size() == 1) {
              out += '[';
              append_toml_string(out, v.front());
              out += ']';
            } else {
              out += "[\n";
              for (const std::string& item : v) {
                out += "    ";
                append_toml_string(out, item);
                out += ",\n";
              }
              out += ']';
            }
          } else {
            // The remaining types are enumerations, whose to_string words need no escaping.
            line();
            out += '"';
            out += to_string(v);
            out += '"';
          }
          out += '\n';
          return std::nullopt;
        },
        key.field);
    if (err) return std::unexpected(std::move(*err));
  }
  return out;
}

Result<ServerConfig> load_flat_config_file(const std::filesystem::path& path) {
  auto text = config_detail::read_file(path);
  if (!text) return fail(ServerError::config_error("Failed to read config: " + os_error_text(text.error())));
  auto cfg = parse_flat_config(*text);
  if (!cfg) return fail(ServerError::config_error("Invalid TOML: " + cfg.error()));
  cfg->config_path = path.string();
  return std::move(*cfg);
}

Result<void> save_flat_config_file(const ServerConfig& config, const std::filesystem::path& path) {
  auto text = write_flat_config(config);
  if (!text) return fail(ServerError::config_error("Failed to serialize: " + text.error()));
  auto write_failed = [](int err) {
    return fail(ServerError::config_error("Failed to write config: " + os_error_text(err)));
  };

  std::filesystem::path target = path;
  std::error_code ec;
  // A rename replaces a link itself, not the file behind it, so the link is resolved first.
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  struct stat existing {};
  const bool keep_mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // A file that holds a token is its owner's alone, whatever the umask or the file it replaces
  // allowed: it is created without the group's and others' bits and never gains them.
  const bool secret = holds_secret(config);
  // With a secret, an existing mode 0644 becomes 0644 & ~0077 = 0600, and a new file is created
  // with 0666 & ~0077 = 0600.
  const mode_t others = secret ? 0077 : 0;

  std::filesystem::path temp;
  // The temporary file sits beside the target because a rename cannot cross file systems. A
  // negative result carries the errno.
  const int fd = create_sibling(target, temp, 0666 & ~others);
  if (fd < 0) return write_failed(-fd);
  int err = write_all(fd, *text);
  // Done before the rename, so the file never appears under its final name with the wrong
  // permission bits.
  if (err == 0 && keep_mode && ::fchmod(fd, existing.st_mode & 07777 & ~others) != 0) err = errno;
  // The new content must be on disk before the rename makes it the file: a crash in between must
  // leave either the old file or the complete new one.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closed even after an earlier failure, so the descriptor is not leaked; the first error is the
  // one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return write_failed(err);
  }
  return {};
}

}  // namespace mervane
