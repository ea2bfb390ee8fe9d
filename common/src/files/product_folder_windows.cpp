// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <system_error>
#include <vector>

#include "folder_owner.hpp"
#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/restricted_access.hpp"
#include "nimbrel/common/wide_text.hpp"

namespace nimbrel::common {

namespace fs = std::filesystem;

namespace folder_owner {

namespace {

struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

Sid copy_of(PSID sid) {
  const auto* bytes = static_cast<const BYTE*>(sid);
  return Sid(bytes, bytes + GetLengthSid(sid));
}

bool is_well_known(const Sid& sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(const_cast<BYTE*>(sid.data()), type) != 0;
}

}  // namespace

std::expected<std::optional<Found>, DWORD> look_at(const fs::path& path) {
  // The object itself, not what a link or junction there leads to: a link
  // made by someone else is refused for its own owner.
  OwnedHandle handle(
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<Found>();
    }
    return std::unexpected(code);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    return std::unexpected(GetLastError());
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                     &owner, nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return std::unexpected(code);
  std::unique_ptr<void, LocalMemoryFree> owned(descriptor);
  if (owner == nullptr) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_OWNER));
  return Found{(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, copy_of(owner)};
}

bool trusted(const Sid& owner, const Sid& system_owner) {
  if (owner.empty() || !IsValidSid(const_cast<BYTE*>(owner.data()))) return false;
  return is_well_known(owner, WinLocalSystemSid) ||
         is_well_known(owner, WinBuiltinAdministratorsSid) ||
         (!system_owner.empty() && owner == system_owner);
}

std::string describe(const Sid& owner) {
  PSID sid = const_cast<BYTE*>(owner.data());
  std::string text = "an unknown owner";
  wchar_t* sid_text = nullptr;
  if (ConvertSidToStringSidW(sid, &sid_text)) {
    std::unique_ptr<wchar_t, LocalMemoryFree> owned(sid_text);
    text = to_utf8(sid_text);
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = std::size(name);
  DWORD domain_size = std::size(domain);
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    const std::wstring account =
        domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    text = to_utf8(account) + " (" + text + ")";
  }
  return text;
}

}  // namespace folder_owner

namespace {

std::string system_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

std::unexpected<std::string> not_a_folder() {
  // The same words as on other systems, whose callers' tests read them.
  return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
}

// The owner of the system folder; empty when it cannot be read (then only
// LocalSystem and the Administrators group are trusted).
folder_owner::Sid system_folder_owner() {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  auto found = folder_owner::look_at(fs::path(folder));
  if (!found || !*found) return {};
  return (*found)->owner;
}

std::string refusal(const fs::path& folder, const folder_owner::Sid& owner) {
  // Plain quotes: a Windows file name holds no control character, and an
  // administrator copies the path from the message.
  return "the folder \"" + path_utf8(folder) + "\" belongs to " + folder_owner::describe(owner) +
         ", not to SYSTEM or the Administrators group, so it was not made by the installer. "
         "Check what it holds, then delete it (or make the Administrators group its owner) "
         "and start the installer again";
}

// Made by this call or by another process just before it.
std::expected<void, DWORD> make_folder(const fs::path& folder) {
  auto made = create_restricted_folder(folder, RestrictedTo::ProductFolder);
  if (!made && made.error() == ERROR_ALREADY_EXISTS) return {};
  return made;
}

// Folders above the product folder that are missing, made from the top
// down. Ones that exist are the system's and stay as they are.
std::expected<void, std::string> make_missing_above(const fs::path& top) {
  std::vector<fs::path> missing;
  for (fs::path above = top.parent_path(); above.has_relative_path(); above = above.parent_path()) {
    auto found = folder_owner::look_at(above);
    // Something is there that this process may not look at: the system's,
    // and making what lies below tells whether it can be used.
    if (!found) break;
    if (*found) {
      if (!(*found)->folder) return not_a_folder();
      break;
    }
    missing.push_back(above);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (auto made = make_folder(*folder); !made) {
      return std::unexpected(system_text(made.error()));
    }
  }
  return {};
}

// Makes `folder` when missing; an existing one must be a folder of a
// trusted owner.
std::expected<void, std::string> make_or_check(const fs::path& folder,
                                               const folder_owner::Sid& system_owner) {
  // A second look when another process made it first.
  for (int look = 0; look < 2; ++look) {
    auto found = folder_owner::look_at(folder);
    if (!found) return std::unexpected(system_text(found.error()));
    if (*found) {
      if (!(*found)->folder) return not_a_folder();
      if (!folder_owner::trusted((*found)->owner, system_owner)) {
        return std::unexpected(refusal(folder, (*found)->owner));
      }
      return {};
    }
    auto made = create_restricted_folder(folder, RestrictedTo::ProductFolder);
    if (made) return {};
    if (made.error() != ERROR_ALREADY_EXISTS) return std::unexpected(system_text(made.error()));
  }
  return std::unexpected(system_text(ERROR_ALREADY_EXISTS));
}

}  // namespace

std::expected<void, std::string> prepare_product_folder(const fs::path& product_dir,
                                                        const fs::path& folder) {
  const fs::path target = folder.lexically_normal();
  const fs::path top = product_dir.empty() ? target : product_dir.lexically_normal();
  const fs::path below = target.lexically_relative(top);
  if (below.empty() || *below.begin() == "..") {
    return std::unexpected("the folder \"" + path_utf8(folder) +
                           "\" is not inside the product folder \"" + path_utf8(product_dir) +
                           "\"");
  }
  if (auto above = make_missing_above(top); !above) return above;

  const folder_owner::Sid system_owner = system_folder_owner();
  fs::path current = top;
  if (auto checked = make_or_check(current, system_owner); !checked) return checked;
  for (const fs::path& part : below) {
    if (part == "." || part.empty()) continue;
    current /= part;
    if (auto checked = make_or_check(current, system_owner); !checked) return checked;
  }
  return {};
}

}  // namespace nimbrel::common
