// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "nimbrel/test/foreign_owner.hpp"

#include <memory>
#include <string>

#include "nimbrel/common/wide_text.hpp"

namespace nimbrel::test {

namespace {

// Frees, with LocalFree, the memory that ConvertStringSidToSidW, GetNamedSecurityInfoW and
// ConvertSidToStringSidW hand out.
struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

using UnixFileName = char*(CDECL*)(LPCWSTR);

// Wine's own export: the Unix path of a Windows one. Null on Windows.
UnixFileName wine_unix_file_name() {
  // The cast goes through void* to turn the looked-up address into the function pointer type.
  return reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// Wine starts Unix programs too: `chown <uid> <file>`.
std::optional<std::string> chown_under_wine(UnixFileName unix_name,
                                            const std::filesystem::path& path) {
  // Read first, so that a change of owner can be seen afterwards.
  const std::string owner_before = owner_sid_of(path);
  char* unix_path = unix_name(path.c_str());
  if (unix_path == nullptr) return "no Unix path for the folder";
  std::wstring command = L"chown 54321 \"" + common::to_wide(unix_path) + L"\"";
  // Freed on the process heap only after the text has been copied into command.
  HeapFree(GetProcessHeap(), 0, unix_path);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\usr\\bin\\chown", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return "cannot start chown";
  }
  // Both handles are closed at once: nothing waits on them (see below).
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // Wine's handle on a Unix program tells neither its end nor its exit
  // code: the owner read back does, once chown has run (a bounded wait).
  for (int look = 0; look < 1000; ++look) {
    // Up to 1000 looks, 10 ms apart: about 10 seconds before an unchanged owner is taken as
    // refusal.
    if (owner_sid_of(path) != owner_before) return std::nullopt;
    Sleep(10);
  }
  return "only root can give a folder to another Unix user";
}

std::optional<std::string> set_owner_on_windows(const std::filesystem::path& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return "cannot open the process token";
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges can succeed without granting the privilege, and then sets
  // ERROR_NOT_ALL_ASSIGNED; the GetLastError test catches that case.
  const bool enabled =
      LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  if (!enabled) return "setting another owner needs an elevated administrator";
  PSID made_up = nullptr;
  // The owner-to-be is a SID parsed from fixed text; owned frees it on every return after this.
  if (!ConvertStringSidToSidW(L"S-1-5-21-1-2-3-4321", &made_up)) return "no made-up SID";
  std::unique_ptr<void, LocalMemoryFree> owned(made_up);
  std::wstring name = path.wstring();
  if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, made_up,
                            nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return "the system refused the other owner";
  }
  return std::nullopt;
}

}  // namespace

// Returns nullopt once the folder has another owner, otherwise a reason. Under Wine the Unix chown
// path is taken; otherwise the Windows security API.
std::optional<std::string> give_to_another_user(const std::filesystem::path& path) {
  if (const UnixFileName unix_name = wine_unix_file_name())
    return chown_under_wine(unix_name, path);
  return set_owner_on_windows(path);
}

// Returns the owner as SID text, or an empty string on any failure.
std::string owner_sid_of(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, LocalMemoryFree> owned(descriptor);
  wchar_t* text = nullptr;
  // owner points into descriptor, which owned keeps alive until the text is made.
  if (owner == nullptr || !ConvertSidToStringSidW(owner, &text)) return {};
  std::unique_ptr<wchar_t, LocalMemoryFree> owned_text(text);
  return common::to_utf8(text);
}

}  // namespace nimbrel::test
