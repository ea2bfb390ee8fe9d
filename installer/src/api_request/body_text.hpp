#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::installer::api_request::detail {

// The body as UTF-8 text, decoded by the charset its Content-Type names
// (UTF-8 when none, or an unknown one); bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// The charset parameter of a Content-Type value, lower-cased, without quotes.
std::optional<std::string> charset_of(std::string_view content_type);

}  // namespace nimbrel::installer::api_request::detail
