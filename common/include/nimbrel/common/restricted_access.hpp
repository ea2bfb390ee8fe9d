// Files and folders that only named principals may open, on Windows. Their
// access list is given when they are created, never set afterwards, so there
// is no moment at which anyone else could open them; it is protected, so
// nothing of the parent folder's list is inherited. (std::filesystem's
// permissions only toggle the read-only attribute on Windows.)
//
// Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

namespace nimbrel::common {

enum class RestrictedTo : std::uint8_t {
  // Full control for LocalSystem and the Administrators group: the
  // certificate's private key, which the service (LocalSystem) reads.
  SystemAndAdministrators,
  // Full control for LocalSystem and the Administrators group, passed on to
  // everything created inside, and the Administrators group as the owner
  // whatever the token's default owner: the product's folders, which the
  // program refuses when someone else owns them (product_folder.hpp), and
  // the self-update's staging folder inside them. Not the user the process
  // runs as: an elevated program's user is also the user of every unelevated
  // process of that sign-in, which could then swap what is staged.
  // Windows lets the group be named owner only by a token that holds it
  // (an elevated administrator's or LocalSystem's).
  ProductFolder,
};

// A file handle closed when the value goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { close(); }

  HANDLE get() const { return handle_; }
  // Gives up the handle to the caller, who closes it.
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // False with the system's error in GetLastError when closing failed.
  bool close() {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The security attributes such a file or folder is created with: a
// protected access list granting full control to the holders alone.
class RestrictedSecurity {
 public:
  static std::expected<RestrictedSecurity, DWORD> of(RestrictedTo holders);

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }

 private:
  struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
  };
  explicit RestrictedSecurity(PSECURITY_DESCRIPTOR descriptor);

  std::unique_ptr<void, LocalMemoryFree> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Creates a new file opened for writing (an existing one is an error:
// ERROR_FILE_EXISTS), readable by nobody else while it is open. The error is
// the system's code.
std::expected<OwnedHandle, DWORD> create_restricted_file(const std::filesystem::path& path,
                                                         RestrictedTo holders);

// Creates a new folder (an existing one is an error: ERROR_ALREADY_EXISTS).
// Files and folders made inside it inherit its list.
std::expected<void, DWORD> create_restricted_folder(const std::filesystem::path& path,
                                                    RestrictedTo holders);

}  // namespace nimbrel::common
