#include "core/logging/access_log_format.hpp"

#include <charconv>
#include <cstring>

namespace mervane {

AccessLogFormat::AccessLogFormat(std::string_view format) {
  // Every placeholder is five bytes "%(x)s"; %(l)s and %(u)s are constant and fold into literals.
  auto add_literal = [this](std::string_view text) {
    if (text.empty()) return;
    if (!ops_.empty() && ops_.back().field == Field::Literal) {
      ops_.back().length += static_cast<std::uint32_t>(text.size());
    } else {
      ops_.push_back({Field::Literal, static_cast<std::uint32_t>(literals_.size()),
                      static_cast<std::uint32_t>(text.size())});
    }
    literals_.append(text);
  };
  std::size_t literal_start = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '%' && i + 4 < format.size() && format[i + 1] == '(' && format[i + 3] == ')' &&
        format[i + 4] == 's') {
      Field field = Field::Literal;
      std::string_view constant;
      switch (format[i + 2]) {
        case 'h': field = Field::Remote; break;
        case 't': field = Field::Time; break;
        case 'r': field = Field::Request; break;
        case 's': field = Field::Status; break;
        case 'b': field = Field::Size; break;
        case 'l':
        case 'u': constant = "-"; break;
        default: break;
      }
      if (field != Field::Literal || !constant.empty()) {
        add_literal(format.substr(literal_start, i - literal_start));
        if (field == Field::Literal) {
          add_literal(constant);
        } else {
          ops_.push_back({field});
        }
        i += 5;
        literal_start = i;
        continue;
      }
    }
    ++i;
  }
  add_literal(format.substr(literal_start));
  for (const Op& op : ops_) ++uses_[static_cast<std::size_t>(op.field)];
}

void AccessLogFormat::append(std::string& out, const AccessLineFields& f, LogTimestampCache& clock) const {
  // The line is bounded before it is written, so the buffer grows once and each piece is copied
  // in place, without a check of its own: this runs for every request the server answers.
  auto uses = [&](Field field) { return std::size_t{uses_[static_cast<std::size_t>(field)]}; };
  constexpr std::size_t kDecimalCap = 20;  // the digits of the largest 64-bit number
  const std::size_t most = literals_.size() + uses(Field::Remote) * f.remote.size() +
                           uses(Field::Time) * LogTimestampCache::kMaxSize +
                           uses(Field::Request) * (f.method.size() + f.uri.size() + f.version.size() + 2) +
                           (uses(Field::Status) + uses(Field::Size)) * kDecimalCap;
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + most, [&](char* p, std::size_t) {
    char* w = p + start;
    auto put = [&w](std::string_view s) {
      if (s.empty()) return;  // (an empty view may hold no pointer at all)
      std::memcpy(w, s.data(), s.size());
      w += s.size();
    };
    for (const Op& op : ops_) {
      switch (op.field) {
        case Field::Literal: put(std::string_view(literals_).substr(op.offset, op.length)); break;
        case Field::Remote: put(f.remote); break;
        case Field::Time: w = clock.write(w, f.ts_millis); break;
        case Field::Request:
          put(f.method);
          *w++ = ' ';
          put(f.uri);
          *w++ = ' ';
          put(f.version);
          break;
        case Field::Status: w = std::to_chars(w, w + kDecimalCap, f.status).ptr; break;
        case Field::Size: w = std::to_chars(w, w + kDecimalCap, f.size).ptr; break;
      }
    }
    return static_cast<std::size_t>(w - p);
  });
}

}  // namespace mervane
