#include <windows.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "file_access.hpp"

namespace nimbrel::common::file_access {

namespace {

namespace fs = std::filesystem;

// Others may read, write, rename or delete the file while it is open, as
// they could on any other system: an editor or a backup tool never makes a
// save or a read of ours fail, nor ours theirs.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string os_error_text(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // False, with the error in GetLastError, when closing fails.
  bool close() {
    if (!valid()) return true;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE handle_;
};

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), wanted, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> read_at_most(const fs::path& path, std::size_t limit) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(os_error_text(GetLastError()));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const DWORD wanted = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes.size()));
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, wanted, &got, nullptr)) {
      return std::unexpected(os_error_text(GetLastError()));
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = path.parent_path();

  fs::path temporary;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = folder / (L"." + path.filename().wstring() + L".tmp-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(counter.fetch_add(1)));
    created = CreateFileW(temporary.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100) {
        return std::unexpected(os_error_text(error));
      }
    }
  }
  Handle file(created);

  DWORD error = 0;
  if (!write_all(file.get(), bytes) || !FlushFileBuffers(file.get())) error = GetLastError();
  if (!file.close() && error == 0) error = GetLastError();
  // The file takes the rights the folder hands down, like every file the
  // installer creates under the product folder. WRITE_THROUGH returns only
  // once the new name is on the disk.
  if (error == 0 && !MoveFileExW(temporary.c_str(), path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) {
    DeleteFileW(temporary.c_str());
    return std::unexpected(os_error_text(error));
  }
  return {};
}

}  // namespace nimbrel::common::file_access
