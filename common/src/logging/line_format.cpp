#include "nimbrel/common/logging/line_format.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "utf8.hpp"

namespace nimbrel::common::logging {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

struct LevelLook {
  std::string_view padded;
  std::string_view colour;
};

constexpr std::array<LevelLook, 5> level_looks = {{{"TRACE", "\x1b[35m"},
                                                   {"DEBUG", "\x1b[34m"},
                                                   {" INFO", "\x1b[32m"},
                                                   {" WARN", "\x1b[33m"},
                                                   {"ERROR", "\x1b[31m"}}};

void append_styled(std::string& out, std::string_view style, std::string_view text, Colour colour) {
  if (colour == Colour::on) {
    out += style;
    out += text;
    out += reset;
  } else {
    out += text;
  }
}

void append_digits(std::string& out, long long value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (auto n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

template <typename Number>
void append_number(std::string& out, Number value) {
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_value(std::string& out, const log::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, log::Display>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          append_number(out, v);
        }
      },
      value);
}

}  // namespace

Colour colour_for_no_color(std::optional<std::string_view> no_color_value) noexcept {
  if (no_color_value && !no_color_value->empty() && is_valid_utf8(*no_color_value)) {
    return Colour::off;
  }
  return Colour::on;
}

Colour colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return colour_for_no_color(value ? std::optional<std::string_view>(value) : std::nullopt);
}

void append_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  append_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, clock.hours().count(), 2);
  out += ':';
  append_digits(out, clock.minutes().count(), 2);
  out += ':';
  append_digits(out, clock.seconds().count(), 2);
  out += '.';
  append_digits(out, clock.subseconds().count(), 6);
  out += 'Z';
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          constexpr std::string_view hex = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += hex[byte >> 4];
          out += hex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void append_line(std::string& out, std::chrono::system_clock::time_point time,
                 const log::Event& event, Colour colour) {
  const bool styled = colour == Colour::on;
  if (styled) out += dim;
  append_rfc3339_utc(out, time);
  if (styled) out += reset;
  out += ' ';
  const auto& look = level_looks[static_cast<std::size_t>(event.level)];
  append_styled(out, look.colour, look.padded, colour);
  out += ' ';
  if (styled) out += dim;
  out += event.target;
  out += ':';
  if (styled) out += reset;
  out += ' ';
  out += event.message;
  for (const auto& field : event.fields) {
    out += ' ';
    append_styled(out, italic, field.name, colour);
    append_styled(out, dim, "=", colour);
    append_value(out, field.value);
  }
  out += '\n';
}

std::string format_line(std::chrono::system_clock::time_point time, const log::Event& event,
                        Colour colour) {
  std::string line;
  line.reserve(128 + event.message.size());
  append_line(line, time, event, colour);
  return line;
}

}  // namespace nimbrel::common::logging
