// The lines of a response head as libcurl hands them over, and the header
// map they fill. A status is three digits or none; a field's name and value
// carry no surrounding blanks or line end; the map finds the first value of a
// name in any letter case, and setting or removing a name acts on every entry
// of it.
//
// Input: head lines, each ended by a line feed.
#include <algorithm>
#include <vector>

#include "check.hpp"
#include "header_line.hpp"
#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/http.hpp"

namespace {

namespace common = nimbrel::common;
namespace detail = nimbrel::common::detail;
using nimbrel::fuzz::require;

// Blanks and tabs around, and the line end after.
bool trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto line_end = [](char c) { return c == '\r' || c == '\n'; };
  return text.empty() || (!blank(text.front()) && !blank(text.back()) && !line_end(text.back()));
}

std::optional<std::string_view> first_value(const common::HeaderMap& map, std::string_view name) {
  for (const auto& [entry_name, value] : map.entries()) {
    if (common::equals_ignoring_ascii_case(entry_name, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = nimbrel::fuzz::as_text(data, size);
  common::HeaderMap headers;
  std::vector<std::string> names;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line =
        input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());

    const detail::HeaderLine parsed = detail::parse_header_line(line);
    if (const auto* status = std::get_if<detail::StatusLine>(&parsed)) {
      require(line.starts_with("HTTP/"), "only a line starting HTTP/ is a status line");
      require(status->status >= 0 && status->status <= 999, "a status is three digits or none");
    } else if (const auto* field = std::get_if<detail::HeaderField>(&parsed)) {
      require(trimmed(field->name) && trimmed(field->value), "a field is trimmed");
      require(field->name.find(':') == std::string_view::npos, "a field's name holds no colon");
      require(line.find(field->value) != std::string_view::npos, "a field's value is in its line");
      headers.add(std::string(field->name), std::string(field->value));
      names.emplace_back(field->name);
    } else if (std::holds_alternative<detail::EndOfHead>(parsed)) {
      require(line.find_first_not_of(" \t\r\n") == std::string_view::npos,
              "only a blank line ends the head");
    } else {
      require(line.find(':') == std::string_view::npos, "a line with a colon is a field");
    }
  }

  for (const std::string& name : names) {
    std::string other_case = name;
    for (char& c : other_case) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    require(headers.get(other_case) == first_value(headers, name),
            "a name finds its first value in any letter case");
  }
  if (!names.empty()) {
    common::HeaderMap changed = headers;
    changed.set(names.front(), "set");
    require(changed.get(names.front()) == std::optional<std::string_view>("set"),
            "a set name holds the new value");
    const auto count = std::ranges::count_if(changed.entries(), [&](const auto& entry) {
      return common::equals_ignoring_ascii_case(entry.first, names.front());
    });
    require(count == 1, "setting a name leaves one entry of it");
    changed.remove(names.back());
    require(!changed.contains(names.back()), "a removed name is gone in every letter case");
  }
  return 0;
}
