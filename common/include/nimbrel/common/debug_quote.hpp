// Text as diagnostics show it: in double quotes, with quotes and backslashes
// escaped and control characters spelled out, so a path or an error text in a
// log line or a debug form can be read back unambiguously.
//
// Header-only: the Windows back-end uses it without linking the shared core.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::common {

inline void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool plain = byte >= 0x20 && byte != 0x7f && byte != '"' && byte != '\\';
    if (plain) continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        constexpr std::string_view hex = "0123456789abcdef";
        out += "\\u{";
        if (byte >= 0x10) out += hex[byte >> 4];
        out += hex[byte & 0xf];
        out += '}';
      }
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out += '"';
}

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace nimbrel::common
