// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <string>

#include "nimbrel/common/restricted_access.hpp"

namespace nimbrel::common {

namespace {

// The access list in the security descriptor language: "P" protects it
// from inheritance, "FA" is full control, "OICI" passes an entry on to files
// and folders created inside.
std::expected<std::wstring, DWORD> descriptor_text(RestrictedTo holders) {
  switch (holders) {
    case RestrictedTo::SystemAndAdministrators:
      return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    case RestrictedTo::ProductFolder:
      // Only this list also sets the owner to the Administrators group (O:BA), and its entries are
      // inherited by everything made inside. The other list applies to the object alone.
      return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  }
  // A value outside the enum falls past the switch and is refused as an invalid parameter.
  return std::unexpected(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

std::expected<RestrictedSecurity, DWORD> RestrictedSecurity::of(RestrictedTo holders) {
  auto text = descriptor_text(holders);
  if (!text) return std::unexpected(text.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The system allocates the descriptor, and the RestrictedSecurity built below holds it.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return std::unexpected(GetLastError());
  }
  return RestrictedSecurity(descriptor);
}

RestrictedSecurity::RestrictedSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor;
  // Handles opened with these attributes are not inherited by child processes.
  attributes_.bInheritHandle = FALSE;
}

std::expected<OwnedHandle, DWORD> create_restricted_file(const std::filesystem::path& path,
                                                         RestrictedTo holders) {
  auto security = RestrictedSecurity::of(holders);
  if (!security) return std::unexpected(security.error());
  // CREATE_NEW fails when the file already exists, so an existing file with other access is never
  // reused. Share mode 0 keeps others from opening it while this handle is held.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
  return OwnedHandle(file);
}

std::expected<void, DWORD> create_restricted_folder(const std::filesystem::path& path,
                                                    RestrictedTo holders) {
  auto security = RestrictedSecurity::of(holders);
  if (!security) return std::unexpected(security.error());
  // An existing folder fails here with ERROR_ALREADY_EXISTS and keeps its own access, so whether
  // that is acceptable is up to the caller.
  if (!CreateDirectoryW(path.c_str(), security->attributes()))
    return std::unexpected(GetLastError());
  return {};
}

}  // namespace nimbrel::common
