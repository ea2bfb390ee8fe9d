// Readers of the setup screen's typed texts. Each returns the value or the
// exact line the screen shows under the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel::installer::ui {

// The client id is kept to this many bytes of UTF-8.
inline constexpr std::size_t kClientIdLength = 36;

// Reads a UUID in its hyphenated 36-character form (8-4-4-4-12 hex digits,
// either case). The error describes the first fault: a character that is
// neither a hex digit nor a hyphen (with its 1-based byte position), else a
// group count other than 5, else the first group of the wrong length
// (groups numbered from 1).
std::expected<void, std::string> read_uuid(std::string_view text);

// Reads an unsigned 16-bit decimal number: one leading '+' allowed, every
// other character an ASCII digit.
std::expected<std::uint16_t, std::string> read_u16(std::string_view text);

inline constexpr std::string_view kPortRangeError =
    "Entered port needs to be higher than 1024 or equal to 443";

// A port the connector may listen on or announce: 443, or 1025 to 65535.
std::expected<std::uint16_t, std::string> read_port(std::string_view text);

}  // namespace nimbrel::installer::ui
