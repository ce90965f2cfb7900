#include "core/logging/access_log_format.hpp"

#include "core/text.hpp"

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
}

void AccessLogFormat::append(std::string& out, const AccessLineFields& f, LogTimestampCache& clock) const {
  for (const Op& op : ops_) {
    switch (op.field) {
      case Field::Literal: out.append(literals_, op.offset, op.length); break;
      case Field::Remote: out.append(f.remote); break;
      case Field::Time: clock.append(out, f.ts_millis); break;
      case Field::Request:
        out.append(f.method);
        out.push_back(' ');
        out.append(f.uri);
        out.push_back(' ');
        out.append(f.version);
        break;
      case Field::Status: append_decimal(out, f.status); break;
      case Field::Size: append_decimal(out, f.size); break;
    }
  }
}

}  // namespace mervane
