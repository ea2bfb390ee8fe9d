// One line of a response head, as libcurl hands it to the header callback
// ("HTTP/1.1 200 OK\r\n", "Name: value\r\n", or the blank line that ends the
// head). Kept apart from the client so that it can be tested and fuzzed alone.
#pragma once

#include <string_view>
#include <variant>

namespace nimbrel::common::detail {

// "HTTP/1.1 200 OK", "HTTP/2 200": the status is the three digits after the
// first blank, or 0 when there are not exactly three.
struct StatusLine {
  int status = 0;
};

// "Name: value": both without surrounding blanks, tabs and the line end.
// They point into the line.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The blank line after the head's last field.
struct EndOfHead {};

// Anything else (a line without a colon) carries nothing for us.
struct OtherLine {};

using HeaderLine = std::variant<StatusLine, HeaderField, EndOfHead, OtherLine>;

HeaderLine parse_header_line(std::string_view line);

}  // namespace nimbrel::common::detail
