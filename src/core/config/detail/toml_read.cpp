/*
 * Turns TOML text into typed configuration members and words the errors for values that do not
 * fit. parse_document returns a table in which integers above 2^63-1 stand as marker strings, with
 * their positions kept in big_literals; the value readers need both, so a node must be checked for
 * the marker before it is treated as a string. read_value picks the reader by the member's type
 * and hands any failure back as text. Syntax errors are instead drawn against their source line by
 * positioned.
 */
#include "core/config/detail/toml_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sstream>
#include <type_traits>

#include "core/text.hpp"

namespace mervane::config_detail {

namespace {

// Prefix of the marked string that stands in for an integer above 2^63-1. A NUL cannot appear in
// a text read from a real file by accident; it can only be written as an escape.
constexpr std::string_view kBigMarker{"\0mervane-u64:", 13};

// The prefix alone proves nothing, since a document can spell the same characters with an escape.
// Only a string that also starts at a position recorded by parse_document counts as an integer.
bool is_marked_big(const Document& doc, const toml::node& n) {
  const auto* s = n.as_string();
  if (s == nullptr || !s->get().starts_with(kBigMarker)) return false;
  std::pair<std::uint32_t, std::uint32_t> at{n.source().begin.line, n.source().begin.column};
  return std::find(doc.big_literals.begin(), doc.big_literals.end(), at) != doc.big_literals.end();
}

// The digits need no check for range or form: parse_document wrote them with std::to_string from a
// 64-bit value.
std::optional<std::uint64_t> marked_value(const Document& doc, const toml::node& n) {
  if (!is_marked_big(doc, n)) return std::nullopt;
  std::string_view digits = std::string_view(n.as_string()->get()).substr(kBigMarker.size());
  std::uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Parses a TOML integer literal (sign, base prefix, underscores) into the unsigned 64-bit range.
std::optional<std::uint64_t> parse_literal(std::string_view lit) {
  if (lit.empty()) return std::nullopt;
  // A leading '-' is left in place and fails in the digit loop, so a negative literal is never
  // accepted here.
  if (lit.front() == '+') lit.remove_prefix(1);
  unsigned base = 10;
  if (lit.size() > 2 && lit[0] == '0' && (lit[1] == 'x' || lit[1] == 'o' || lit[1] == 'b')) {
    base = lit[1] == 'x' ? 16 : lit[1] == 'o' ? 8 : 2;
    lit.remove_prefix(2);
  }
  if (lit.empty()) return std::nullopt;
  std::uint64_t v = 0;
  bool any = false;
  for (char c : lit) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so v cannot wrap. In base 10 with v at 1844674407370955161, a next
    // digit of 5 gives exactly 2^64-1 and passes, while 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
    any = true;
  }
  return any ? std::optional<std::uint64_t>(v) : std::nullopt;
}

// Byte offset of the start of 1-based `line` in `text`, or npos.
std::size_t line_start(std::string_view text, std::size_t line) {
  // A text with too few lines gives npos, but one that ends in a newline has an empty last line
  // whose start equals text.size().
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return pos;
    ++pos;
  }
  return pos;
}

// Byte offset of 1-based code-point `column` within the line starting at `start`.
std::size_t column_offset(std::string_view text, std::size_t start, std::size_t column) {
  // A column past the end of the line yields the line's end. UTF-8 continuation bytes do not count
  // as columns: in "é=1", column 3 is byte offset 3, because the first character takes two bytes.
  std::size_t pos = start;
  for (std::size_t c = 1; c < column && pos < text.size() && text[pos] != '\n'; ++c) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// Whether a source line names a secret key anywhere (as its key, a dotted key's last part or a key
// of an inline table): its value is then not shown.
bool line_sets_secret(std::string_view line) {
  for (const ConfigKey& k : kConfigKeys) {
    if (!is_secret_key(k)) continue;
    // A plain substring search over both spellings of the key, so it errs toward masking: a longer
    // word that merely contains one of them also hides the value.
    if (line.find(k.name) != std::string_view::npos || line.find(k.file_key) != std::string_view::npos) return true;
  }
  return false;
}

// The characters parse_document walks back over to find where a literal begins. The 'b' of a
// binary prefix is covered by the hex digits; blanks, '=', commas and brackets end the walk.
bool literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
         c == 'o' || c == '_' || c == '+' || c == '-';
}

}  // namespace

std::string positioned(std::string_view text, const toml::source_region& where, std::string_view message) {
  // A missing position (0) counts as 1, which also keeps col - 1 below from wrapping around.
  std::size_t line = where.begin.line ? where.begin.line : 1;
  std::size_t col = where.begin.column ? where.begin.column : 1;
  std::string out = "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(col) + "\n";
  std::size_t start = line_start(text, line);
  std::string src;
  if (start != std::string_view::npos && start <= text.size()) {
    std::string_view rest = text.substr(start);
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    src = rest;
  }
  // A region that is empty or spans several lines gets a single caret.
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column)
    width = where.end.column - where.begin.column;
  // A faulty line that sets a secret is shown with its value masked, the marker under the mask.
  if (const std::size_t eq = src.find('='); eq != std::string::npos && line_sets_secret(src)) {
    src = src.substr(0, eq) + "= " + std::string(kSecretMask);
    // The mask follows the '=' and one space: in `token = abc`, eq is 6, so the mask starts at
    // column 9.
    col = eq + 3;
    width = kSecretMask.size();
  }
  std::string num = std::to_string(line);
  std::string pad(num.size(), ' ');
  out += pad + " |\n" + num + " | " + src + "\n" + pad + " | " + std::string(col - 1, ' ') +
         std::string(width, '^') + "\n";
  out += message;
  return out;
}

// toml++ stops at an integer outside the signed 64-bit range, so the literal is replaced in a
// working copy and the parse starts over. For example, 18446744073709551615 becomes a marker
// string with the same digits, which read_unsigned later turns back into a number. A literal above
// 2^64-1 or a negative one does not pass parse_literal, and the library's error is reported.
TextResult<Document> parse_document(std::string_view original) {
  std::string text(original);
  Document doc;
  // Each round rewrites one over-large literal; a document holds fewer literals than bytes.
  for (std::size_t round = 0; round <= original.size(); ++round) {
    try {
      doc.table = toml::parse(text);
      return doc;
    } catch (const toml::parse_error& e) {
      std::string_view desc = e.description();
      // The case is known only by the library's wording; if toml++ phrased it differently, these
      // integers would become plain parse errors.
      bool too_big = desc.find("is not representable in 64 bits") != std::string_view::npos;
      std::size_t start = line_start(text, e.source().begin.line);
      if (too_big && start != std::string_view::npos) {
        // The reader reports the position just after the literal.
        std::size_t end = column_offset(text, start, e.source().begin.column);
        std::size_t begin = end;
        while (begin > start && literal_char(text[begin - 1])) --begin;
        auto value = parse_literal(std::string_view(text).substr(begin, end - begin));
        if (value && begin < end) {
          std::string marker = "\"\\u0000";
          marker += kBigMarker.substr(1);
          marker += std::to_string(*value) + "\"";
          text.replace(begin, end - begin, marker);
          // The literal's own position: its line, and the code-point column of its first byte.
          std::uint32_t column = 1;
          for (std::size_t i = start; i < begin; ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
          // Parsing runs front to back, so later rewrites land behind this one and the recorded
          // position still matches the node in the final table.
          doc.big_literals.emplace_back(static_cast<std::uint32_t>(e.source().begin.line), column);
          continue;
        }
      }
      return std::unexpected(positioned(text, e.source(), desc));
    }
  }
  return std::unexpected(std::string("TOML document could not be read"));
}

// Without the value, only the kind of a scalar is named; tables, arrays and dates fall through, as
// their wording shows no content anyway. Marked integers are tested before strings in both halves,
// or they would be reported as strings with the marker in them.
std::string describe(const Document& doc, const toml::node& n, bool with_value) {
  if (!with_value) {
    if (is_marked_big(doc, n) || n.is_integer()) return "integer";
    if (n.is_string()) return "string";
    if (n.is_boolean()) return "boolean";
    if (n.is_floating_point()) return "floating point";
  }
  if (auto big = marked_value(doc, n)) return "integer `" + std::to_string(*big) + "`";
  if (const auto* s = n.as_string()) return "string " + debug_quote(s->get());
  if (const auto* i = n.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (const auto* b = n.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (const auto* f = n.as_floating_point()) {
    std::ostringstream os;
    os << f->get();
    std::string t = os.str();
    // The stream prints 3.0 as "3", so ".0" is added to keep it distinct from an integer.
    // Exponents, inf and nan contain one of the searched letters and stay as they are.
    if (t.find_first_of(".einf") == std::string::npos) t += ".0";
    return "floating point `" + t + "`";
  }
  if (n.is_table()) return "map";
  if (n.is_array()) return "sequence";
  return "date-time";
}

namespace {

std::string invalid_type(const Document& doc, const toml::node& n, std::string_view expected) {
  return "invalid type: " + describe(doc, n) + ", expected " + std::string(expected);
}

template <class T>
std::string_view width_name() {
  if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}

// Both ways an integer can be stored are widened to 64 bits first, so one limit check serves each
// width. For a 16-bit T, 70000 is refused with "expected u16".
template <class T>
TextResult<T> read_unsigned(const Document& doc, const toml::node& n) {
  std::uint64_t v;
  if (auto big = marked_value(doc, n)) {
    v = *big;
  } else if (const auto* i = n.as_integer()) {
    // Has to come before the cast, which would turn -1 into 18446744073709551615.
    if (i->get() < 0)
      return std::unexpected("invalid value: integer `" + std::to_string(i->get()) + "`, expected " +
                             std::string(width_name<T>()));
    v = static_cast<std::uint64_t>(i->get());
  } else {
    return std::unexpected(invalid_type(doc, n, width_name<T>()));
  }
  if (v > std::numeric_limits<T>::max())
    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected " +
                           std::string(width_name<T>()));
  return static_cast<T>(v);
}

// The names map to the enumerators with values 0 and 1, so the arguments must follow the enum's
// own order; reordering the enum would swap the meanings without a build error.
template <class E>
TextResult<E> read_enum(const Document& doc, const toml::node& n, std::string_view first, std::string_view second) {
  auto s = read_string(doc, n);
  if (!s) return std::unexpected(invalid_type(doc, n, "`" + std::string(first) + "` or `" + std::string(second) + "`"));
  if (*s == first) return static_cast<E>(0);
  if (*s == second) return static_cast<E>(1);
  return std::unexpected("unknown variant `" + *s + "`, expected `" + std::string(first) + "` or `" +
                         std::string(second) + "`");
}

}  // namespace

// A marked integer is refused here, so an over-large number where text is expected is reported as
// an integer.
TextResult<std::string> read_string(const Document& doc, const toml::node& n) {
  if (const auto* s = n.as_string(); s != nullptr && !is_marked_big(doc, n)) return s->get();
  return std::unexpected(invalid_type(doc, n, "a string"));
}

// Returns nullopt on success and the message on failure. The member is assigned only once the
// whole value has been converted, so a failed read leaves its previous content in place.
std::optional<std::string> read_value(const Document& doc, const toml::node& node, FieldRef field, ServerConfig& out) {
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using M = std::remove_reference_t<decltype(out.*member)>;
        M& target = out.*member;
        if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
          auto s = read_string(doc, node);
          if (!s) {
            // A secret typed without quotes (a number, say) is still a secret: name its kind only.
            if constexpr (std::is_same_v<M, std::optional<std::string>>) {
              if (std::find(kSecretFields.begin(), kSecretFields.end(), member) != kSecretFields.end())
                return "invalid type: " + describe(doc, node, false) + ", expected a string";
            }
            return s.error();
          }
          target = std::move(*s);
        } else if constexpr (std::is_same_v<M, bool>) {
          // This branch must stay ahead of the integral one, because bool is an integral type too.
          const auto* b = node.as_boolean();
          if (b == nullptr) return invalid_type(doc, node, "a boolean");
          target = b->get();
        } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
          auto v = read_unsigned<std::uint64_t>(doc, node);
          if (!v) return v.error();
          target = *v;
        } else if constexpr (std::is_integral_v<M>) {
          auto v = read_unsigned<M>(doc, node);
          if (!v) return v.error();
          target = *v;
        } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
          const auto* arr = node.as_array();
          if (arr == nullptr) return invalid_type(doc, node, "a sequence");
          // Collected aside, so that a bad element halfway through does not leave a partial list
          // in the member.
          std::vector<std::string> items;
          items.reserve(arr->size());
          for (const toml::node& el : *arr) {
            auto s = read_string(doc, el);
            if (!s) return s.error();
            items.push_back(std::move(*s));
          }
          target = std::move(items);
        } else if constexpr (std::is_same_v<M, WorkerClass>) {
          auto v = read_enum<WorkerClass>(doc, node, "sync", "async");
          if (!v) return v.error();
          target = *v;
        } else {
          // A type newly added to FieldRef stops the build here until it gets a branch of its own.
          static_assert(std::is_same_v<M, ProtocolType>);
          auto v = read_enum<ProtocolType>(doc, node, "wsgi", "asgi");
          if (!v) return v.error();
          target = *v;
        }
        return std::nullopt;
      },
      field);
}

// Reads until end of file without asking for the size first, and gives the errno value of a failed
// open or read as the error.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The views point into the table's own keys, so the table must outlive the result and keep those
// keys.
std::vector<std::string_view> sorted_keys(const toml::table& t) {
  std::vector<std::string_view> keys;
  keys.reserve(t.size());
  for (const auto& [k, v] : t) keys.push_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace mervane::config_detail
