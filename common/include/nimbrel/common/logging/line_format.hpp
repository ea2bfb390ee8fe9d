// One event as one line of the log file.
//
//   <time> <level> <target>: <message> <name>=<value> ...\n
//
// The time is RFC 3339 in UTC with microseconds ("2025-01-31T23:59:59.900000Z"),
// the level right-aligned in five columns. Text values are quoted with
// backslash escapes; the message, `log::Display` values, numbers and booleans
// are written as they are, except that control characters in the message and
// in display values are spelled out ("\n", "\u{1b}") so that one event stays
// one line and nothing in it drives a terminal. A display value keeps the line
// breaks that start an indented line (a call-stack trace's frames): those can
// never pass for the start of another event. With colour, the time and "target:" are dimmed, the
// level is coloured, field names are italic and their "=" dimmed, each piece followed by a reset;
// the escape sequences go into the file too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/common/log.hpp"

namespace nimbrel::common::logging {

enum class Colour : bool { off, on };

// Colour stays on unless NO_COLOR holds a non-empty, valid UTF-8 value.
Colour colour_for_no_color(std::optional<std::string_view> no_color_value) noexcept;

// Reads NO_COLOR from the environment.
Colour colour_from_env();

// Appends the event's line, line end included, to `out`.
void append_line(std::string& out, std::chrono::system_clock::time_point time,
                 const log::Event& event, Colour colour);

std::string format_line(std::chrono::system_clock::time_point time, const log::Event& event,
                        Colour colour);

// "2025-01-31T23:59:59.900000Z": the time truncated to microseconds.
void append_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace nimbrel::common::logging
