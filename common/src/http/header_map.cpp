/*
 * Keeps headers as name–value pairs in insertion order, matching names without regard to ASCII
 * case.
 */
#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/http.hpp"

namespace nimbrel::common {

HeaderMap::HeaderMap(std::initializer_list<std::pair<std::string, std::string>> entries) {
  for (const auto& [name, value] : entries) set(name, value);
}

void HeaderMap::set(std::string name, std::string value) {
  // Every earlier entry of the name, in any case, is removed before the new one is appended, so
  // exactly one remains, at the end.
  std::erase_if(entries_,
                [&](const auto& entry) { return equals_ignoring_ascii_case(entry.first, name); });
  entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_,
                [&](const auto& entry) { return equals_ignoring_ascii_case(entry.first, name); });
}

void HeaderMap::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The first match wins, so for a name repeated through add, only its earliest value is returned.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [entry_name, value] : entries_) {
    if (equals_ignoring_ascii_case(entry_name, name)) return value;
  }
  return std::nullopt;
}

HeaderMap get_default_headers() {
  return HeaderMap{{"User-Agent", "Quorvane Nimbrel"}};
}

}  // namespace nimbrel::common
