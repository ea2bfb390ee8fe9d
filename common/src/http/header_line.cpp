/*
 * Sorts one raw response-head line into a status line, a header field, the blank end of the head
 * or anything else, trimming blanks and line ends without copying.
 */
#include "header_line.hpp"

namespace nimbrel::common::detail {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Only the end loses CR and LF, since each line arrives with its terminator.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int status_of(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view code = status_line.substr(space + 1);
  // "200", "200 OK": three digits, then the end or the reason phrase.
  if (code.size() < 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return 0;
  // A fourth character must be a space, so "2000" or "200x" gives status 0.
  if (code.size() > 3 && code[3] != ' ') return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

HeaderLine parse_header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) return StatusLine{status_of(trim(line))};
  if (trim(line).empty()) return EndOfHead{};
  // Split at the first colon, so a value with colons of its own, such as a URL, stays whole.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return OtherLine{};
  return HeaderField{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

}  // namespace nimbrel::common::detail
