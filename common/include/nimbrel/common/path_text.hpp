// Paths as UTF-8 text and back, the same on every platform. On Windows a
// path is UTF-16, and the narrow conversions of the standard library go
// through the process's code page in one direction and UTF-8 in the other
// (MinGW), so log lines and error texts use these instead.
//
// Header-only: the Windows back-end uses it without linking the shared core.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::common {

inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace nimbrel::common
