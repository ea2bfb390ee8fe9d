// Text as diagnostics show it: in double quotes, with quotes and backslashes
// escaped and control characters spelled out (with the Unicode separators and
// bidirectional controls, which can make one line look like two or reorder
// it), so a path or an error text in a log line or a debug form can be read
// back unambiguously.
//
// Header-only: the Windows back-end uses it without linking the shared core.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::common {

namespace detail {

// The byte length of the character at `at` that is spelled out: a control
// character, C0 (U+0000-U+001F), DEL, or C1 (U+0080-U+009F, which some
// terminals obey as well); a line or paragraph separator (U+2028, U+2029),
// which viewers show as a line break; or a bidirectional embedding, override
// or isolate (U+202A-U+202E, U+2066-U+2069), which reorders the text after
// it. 0 for any other, and for bytes that are not UTF-8.
inline std::size_t control_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  if (byte == 0xc2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  if (byte == 0xe2 && at + 2 < text.size()) {
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (second == 0x80 && third >= 0xa8 && third <= 0xae) return 3;  // U+2028-U+202E
    if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;  // U+2066-U+2069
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
      int shift = 12;
      while (shift > 0 && (code_point >> shift) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) out += kHex[(code_point >> shift) & 0xf];
      out += '}';
    }
  }
}

// The code point of the `length` bytes at `at` that control_length found.
inline unsigned control_code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(text[at + i]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    default:
      return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
  }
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
