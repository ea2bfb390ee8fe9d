#include <windows.h>

#include <algorithm>
#include <system_error>

#include "rolling_file_access.hpp"

namespace nimbrel::common::logging::detail {

namespace {

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

HANDLE as_handle(std::intptr_t file) {
  return reinterpret_cast<HANDLE>(file);
}

}  // namespace

std::expected<std::intptr_t, std::string> open_for_append(const std::filesystem::path& path) {
  // Append-only access puts every write at the end of the file, whoever
  // else appends. The handle is not inherited by programs the installer
  // starts (the service, a restarted build).
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return reinterpret_cast<std::intptr_t>(file);
}

std::expected<void, std::string> append_all(std::intptr_t file, std::string_view lines) {
  while (!lines.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(lines.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(file), lines.data(), wanted, &written, nullptr)) {
      return std::unexpected(last_error_text());
    }
    lines.remove_prefix(written);
  }
  return {};
}

void close_file(std::intptr_t file) {
  if (file != kClosed) CloseHandle(as_handle(file));
}

}  // namespace nimbrel::common::logging::detail
