/*
 * Formats a log event as one text line. The line holds an RFC 3339 UTC time with microseconds, a
 * five-character level, the target and colon, the escaped message, then each field as name=value.
 * With Colour::on, the time and target are dimmed, the level is coloured and field names are
 * italic, each piece closed by a reset code. colour_from_env turns colour off through NO_COLOR.
 * append_rfc3339_utc keeps a per-thread cache of the text up to the seconds.
 */
#include "nimbrel/common/logging/line_format.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <variant>

#include "nimbrel/common/environment.hpp"
#include "nimbrel/common/debug_quote.hpp"
#include "nimbrel/common/utf8.hpp"

namespace nimbrel::common::logging {

namespace {

// ANSI SGR codes; each styled piece ends in kReset so that no style runs into the next.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelLook {
  std::string_view padded;
  std::string_view colour;
};

// append_line indexes this by the level's numeric value, so the order must follow log::Level from
// Trace up. The names are padded to five characters so that targets line up.
constexpr std::array<LevelLook, 5> kLevelLooks = {{{"TRACE", "\x1b[35m"},
                                                   {"DEBUG", "\x1b[34m"},
                                                   {" INFO", "\x1b[32m"},
                                                   {" WARN", "\x1b[33m"},
                                                   {"ERROR", "\x1b[31m"}}};

// With colour off only the text is written, with no escape codes at all.
void append_styled(std::string& out, std::string_view style, std::string_view text, Colour colour) {
  if (colour == Colour::on) {
    out += style;
    out += text;
    out += kReset;
  } else {
    out += text;
  }
}

// Writes `value` as exactly `width` digits, zero-padded (width <= 9).
char* put_digits(char* at, unsigned value, int width) {
  // Fills from the last digit backwards, so digits beyond the width are lost: 12345 at width 2
  // gives "45".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

template <typename Number>
void append_number(std::string& out, Number value) {
  // Large enough for any integer, or a floating value, in the shortest form std::to_chars writes
  // without a format.
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Strings are quoted by append_debug_quoted. Display text has its controls escaped but keeps
// indented lines, bool is written as a word, and every other alternative goes through
// append_number.
void append_value(std::string& out, const log::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          common::append_debug_quoted(out, v);
        } else if constexpr (std::is_same_v<T, log::Display>) {
          common::append_with_controls_escaped_keeping_indented_lines(out, v.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          append_number(out, v);
        }
      },
      value);
}

}  // namespace

// Colour goes off only when NO_COLOR is set, non-empty and valid UTF-8. Unset or "" keeps colour
// on.
Colour colour_for_no_color(std::optional<std::string_view> no_color_value) noexcept {
  if (no_color_value && !no_color_value->empty() && is_valid_utf8(*no_color_value)) {
    return Colour::off;
  }
  return Colour::on;
}

Colour colour_from_env() {
  return colour_for_no_color(environment_value("NO_COLOR"));
}

void append_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, so times before the epoch get the right second: -0.5 s becomes
  // second -1 plus 500000 microseconds.
  const auto micros = floor<microseconds>(time);
  const auto second = floor<seconds>(micros);
  // Every caller's thread formats its events' times: the calendar part is
  // worked out once per second and thread, only the microseconds each time.
  thread_local sys_seconds cached_second{seconds::min()};
  // Holds "YYYY-MM-DDTHH:MM:SS." with no terminator; cached_length gives its size.
  thread_local char cached_text[32];
  thread_local std::size_t cached_length = 0;
  if (second != cached_second) {
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss clock{second - day};
    char* at = cached_text;
    const int year = static_cast<int>(date.year());
    // Years from 0 to 9999 are written as exactly four digits, 987 as "0987". Any other year, sign
    // included, is written in as many digits as to_chars needs, -44 as "-44".
    if (year < 0 || year > 9999) {
      at = std::to_chars(at, at + 12, year).ptr;
    } else {
      at = put_digits(at, static_cast<unsigned>(year), 4);
    }
    *at++ = '-';
    at = put_digits(at, static_cast<unsigned>(date.month()), 2);
    *at++ = '-';
    at = put_digits(at, static_cast<unsigned>(date.day()), 2);
    *at++ = 'T';
    at = put_digits(at, static_cast<unsigned>(clock.hours().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(clock.minutes().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<unsigned>(clock.seconds().count()), 2);
    *at++ = '.';
    // The trailing '.' is counted: 20 characters for a four-digit year.
    cached_length = static_cast<std::size_t>(at - cached_text);
    cached_second = second;
  }
  char text[40];
  // The cached prefix is copied into a local buffer and completed there, leaving the cache for the
  // next call in the same second.
  std::memcpy(text, cached_text, cached_length);
  // micros - second lies in 0..999999 and always takes six digits: 1500 becomes "001500".
  char* at = put_digits(text + cached_length, static_cast<unsigned>((micros - second).count()), 6);
  *at++ = 'Z';
  out.append(text, at);
}

void append_line(std::string& out, std::chrono::system_clock::time_point time,
                 const log::Event& event, Colour colour) {
  const bool styled = colour == Colour::on;
  if (styled) out += kDim;
  append_rfc3339_utc(out, time);
  if (styled) out += kReset;
  out += ' ';
  // The level selects both the padded name and its colour from kLevelLooks.
  const auto& look = kLevelLooks[static_cast<std::size_t>(event.level)];
  append_styled(out, look.colour, look.padded, colour);
  out += ' ';
  if (styled) out += kDim;
  out += event.target;
  out += ':';
  if (styled) out += kReset;
  out += ' ';
  // Messages carry what servers sent (grant errors, listing failures): a
  // line break in them must not start a line of its own, nor an escape
  // sequence reach the terminal that shows the file.
  common::append_with_controls_escaped(out, event.message);
  // Each field follows as " name=value", with the name italic and '=' dimmed when styled.
  for (const auto& field : event.fields) {
    out += ' ';
    append_styled(out, kItalic, field.name, colour);
    append_styled(out, kDim, "=", colour);
    append_value(out, field.value);
  }
  out += '\n';
}

std::string format_line(std::chrono::system_clock::time_point time, const log::Event& event,
                        Colour colour) {
  std::string line;
  // 128 covers the fixed parts of a typical line; fields may still grow the string past this.
  line.reserve(128 + event.message.size());
  append_line(line, time, event, colour);
  return line;
}

}  // namespace nimbrel::common::logging
