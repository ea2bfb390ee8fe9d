/*
 * Checks how parse_header_line sorts single response-head lines into a status line, a header
 * field, the end of the head, or something else. described turns each parsed variant into text so
 * that a table of cases can be compared with one EXPECT_EQ.
 */
#include "header_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::common::detail {
namespace {

// What a line reads as, written out for comparison.
std::string described(std::string_view line) {
  const HeaderLine parsed = parse_header_line(line);
  if (const auto* status = std::get_if<StatusLine>(&parsed)) {
    // A status of 0 means the line was read as a status line but had no three-digit code, as in
    // "HTTP/1.1 20".
    return "status " + std::to_string(status->status);
  }
  if (const auto* field = std::get_if<HeaderField>(&parsed)) {
    // The brackets show the trimming: "Name : a:b" splits at the first colon only, giving [Name]
    // [a:b].
    return "field [" + std::string(field->name) + "] [" + std::string(field->value) + "]";
  }
  if (std::holds_alternative<EndOfHead>(parsed)) return "end";
  return "other";
}

TEST(HeaderLine, ReadsEachKindOfLine) {
  const struct {
    std::string_view line;
    std::string_view expected;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "status 200"},
      {"HTTP/2 404 \r\n", "status 404"},
      {"HTTP/1.1 100 Continue\r\n", "status 100"},
      {"HTTP/1.1 200\r\n", "status 200"},
      // Not three digits: no status rather than a wrong one.
      {"HTTP/1.1 20\r\n", "status 0"},
      {"HTTP/1.1 2000 OK\r\n", "status 0"},
      {"HTTP/1.1 2x0 OK\r\n", "status 0"},
      {"HTTP/1.1\r\n", "status 0"},
      {"Content-Type: text/plain\r\n", "field [Content-Type] [text/plain]"},
      {"Location:\t /next \t\r\n", "field [Location] [/next]"},
      {"X-Empty:\r\n", "field [X-Empty] []"},
      {"Name : a:b\r\n", "field [Name] [a:b]"},
      {"\r\n", "end"},
      {"\n", "end"},
      {" \t\r\n", "end"},
      {"", "end"},
      {"no colon here\r\n", "other"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes \r and \n, so a failing line shows its line ending.
    EXPECT_EQ(described(c.line), c.expected) << testing::PrintToString(std::string(c.line));
  }
}

}  // namespace
}  // namespace nimbrel::common::detail
