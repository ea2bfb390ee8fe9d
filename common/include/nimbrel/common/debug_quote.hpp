// Text as diagnostics show it: in double quotes, with quotes and backslashes
// escaped and control characters spelled out, so a path or an error text in a
// log line or a debug form can be read back unambiguously.
//
// Header-only: the Windows back-end uses it without linking the shared core.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::common {

namespace detail {

// The byte length of the control character at `at`: C0 (U+0000-U+001F), DEL,
// or C1 (U+0080-U+009F, which some terminals obey as well); 0 for any other.
inline std::size_t control_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  if (byte == 0xc2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

// "\n", "\r", "\t", "\0", or "\u{hex}" for the code point.
inline void append_control_escape(std::string& out, unsigned code_point) {
  switch (code_point) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u{";
      if (code_point >= 0x10) out += kHex[(code_point >> 4) & 0xf];
      out += kHex[code_point & 0xf];
      out += '}';
    }
  }
}

inline unsigned control_code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (length == 1) return byte;
  return static_cast<unsigned char>(text[at + 1]);  // C2 80..9F is U+0080..U+009F
}

enum class Quoting : bool { off, on };
enum class LineBreaks : bool { escaped, kept_before_a_blank };

inline void append_escaped(std::string& out, std::string_view text, Quoting quoting,
                           LineBreaks line_breaks) {
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool quote_char = quoting == Quoting::on && (c == '"' || c == '\\');
    const std::size_t control = quote_char ? 0 : control_length(text, i);
    if (!quote_char && control == 0) {
      ++i;
      continue;
    }
    if (control == 1 && c == '\n' && line_breaks == LineBreaks::kept_before_a_blank &&
        i + 1 < text.size() && text[i + 1] == ' ') {
      ++i;
      continue;
    }
    out.append(text.data() + plain_from, i - plain_from);
    if (quote_char) {
      out += '\\';
      out += c;
      ++i;
    } else {
      append_control_escape(out, control_code_point(text, i, control));
      i += control;
    }
    plain_from = i;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
}

}  // namespace detail

inline void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  detail::append_escaped(out, text, detail::Quoting::on, detail::LineBreaks::escaped);
  out += '"';
}

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

// The text as it is, but with every control character spelled out as in
// append_debug_quoted: what a server sent can neither break the line it is
// written into nor send escape sequences to a terminal. Quotes and
// backslashes stay as they are.
inline void append_with_controls_escaped(std::string& out, std::string_view text) {
  detail::append_escaped(out, text, detail::Quoting::off, detail::LineBreaks::escaped);
}

// The same, except that a line break followed by a blank stays: such
// text (a call-stack trace, one indented frame per line) keeps its lines, and
// none of them can pass for the start of a log line.
inline void append_with_controls_escaped_keeping_indented_lines(std::string& out,
                                                                std::string_view text) {
  detail::append_escaped(out, text, detail::Quoting::off, detail::LineBreaks::kept_before_a_blank);
}

}  // namespace nimbrel::common
