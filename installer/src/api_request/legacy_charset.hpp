// Decoding a body in a legacy charset (anything but UTF-8) by its label,
// with the system's own converter: iconv on POSIX, the code pages on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::installer::api_request::detail {

// What a byte that does not decode becomes: U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes as UTF-8 text, or nothing when the label names no charset this
// system can decode (the caller then reads them as UTF-8).
std::optional<std::string> decode_legacy(std::string_view bytes, const std::string& label);

}  // namespace nimbrel::installer::api_request::detail
