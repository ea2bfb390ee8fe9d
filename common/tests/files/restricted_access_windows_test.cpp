// Restricted files and folders, their access lists read back from the
// system: exactly the named principals, full control, nothing inherited from
// the parent, and set from the creation on.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/common/restricted_access.hpp"

namespace nimbrel::common {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class Folder {
 public:
  Folder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = fs::path(temp) / ("nimbrel-restricted-test-" + std::to_string(GetCurrentProcessId()) +
                              "-" + std::to_string(next_++));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const bool ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
  CloseHandle(token);
  if (!ok) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct AccessList {
  bool found = false;
  bool protected_from_inheritance = false;
  std::vector<Entry> entries;
};

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "{type " << int(entry.type) << ", flags " << int(entry.flags) << ", mask " << std::hex
       << entry.mask << std::dec << ", sid of " << entry.sid.size() << " bytes}";
}

AccessList access_list_in(PSECURITY_DESCRIPTOR descriptor) {
  AccessList list;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return list;
  }
  list.found = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.protected_from_inheritance = (control & SE_DACL_PROTECTED) != 0;
  ACL_SIZE_INFORMATION size{};
  GetAclInformation(dacl, &size, sizeof size, AclSizeInformation);
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    Entry entry{header->AceType, header->AceFlags, 0, {}};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      const PSID sid = &allowed->SidStart;
      const BYTE* bytes = static_cast<const BYTE*>(sid);
      entry.sid.assign(bytes, bytes + GetLengthSid(sid));
    }
    list.entries.push_back(std::move(entry));
  }
  return list;
}

// The list the file system holds for the path.
AccessList access_list_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  return access_list_in(descriptor);
}

// Wine keeps no access lists on files: it turns the list given at creation
// into Unix mode bits and makes up a list from those when asked. Reading
// the list back from the file is therefore a check for Windows itself; under
// Wine the descriptor given to the system is checked instead.
bool system_keeps_access_lists() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

Entry allowed(std::vector<BYTE> sid, BYTE flags = 0) {
  return {ACCESS_ALLOWED_ACE_TYPE, flags, FILE_ALL_ACCESS, std::move(sid)};
}

std::vector<Entry> system_and_administrators(BYTE flags = 0) {
  return {allowed(well_known_sid(WinLocalSystemSid), flags),
          allowed(well_known_sid(WinBuiltinAdministratorsSid), flags)};
}

constexpr BYTE kPassedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

TEST(RestrictedSecurity, ListsExactlyTheHoldersProtectedFromInheritance) {
  struct Case {
    RestrictedTo holders;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {RestrictedTo::SystemAndAdministrators, system_and_administrators()},
      {RestrictedTo::ProductFolder, system_and_administrators(kPassedOn)},
  };
  // The user the program runs as is not let in by name: an elevated
  // program's user is also that of every unelevated process of the sign-in.
  const std::vector<BYTE> user = current_user_sid();
  ASSERT_FALSE(user.empty());
  for (const Case& c : cases) {
    auto security = RestrictedSecurity::of(c.holders);
    ASSERT_TRUE(security) << security.error();
    EXPECT_EQ(security->attributes()->lpSecurityDescriptor, security->descriptor());
    EXPECT_FALSE(security->attributes()->bInheritHandle);
    const AccessList list = access_list_in(security->descriptor());
    ASSERT_TRUE(list.found);
    EXPECT_TRUE(list.protected_from_inheritance);
    EXPECT_EQ(list.entries, c.entries);
    for (const Entry& entry : list.entries) EXPECT_NE(entry.sid, user);
  }
}

// The product's folders name their owner, whatever the token's default
// owner: a folder the program refuses for its owner must never be one it
// made itself. The others leave the owner to the system.
TEST(RestrictedSecurity, OnlyTheProductFoldersNameTheAdministratorsAsOwner) {
  struct Case {
    RestrictedTo holders;
    std::vector<BYTE> owner;  // empty: none named
  };
  const std::vector<Case> cases = {
      {RestrictedTo::SystemAndAdministrators, {}},
      {RestrictedTo::ProductFolder, well_known_sid(WinBuiltinAdministratorsSid)},
  };
  for (const Case& c : cases) {
    auto security = RestrictedSecurity::of(c.holders);
    ASSERT_TRUE(security) << security.error();
    PSID owner = nullptr;
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(security->descriptor(), &owner, &defaulted));
    if (c.owner.empty()) {
      EXPECT_EQ(owner, nullptr);
      continue;
    }
    ASSERT_NE(owner, nullptr);
    const BYTE* bytes = static_cast<const BYTE*>(owner);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + GetLengthSid(owner)), c.owner);
    EXPECT_FALSE(defaulted);
  }
}

TEST(RestrictedFile, HasTheListFromItsCreation) {
  Folder folder;
  const fs::path path = folder / "key.pem";
  {
    auto file = create_restricted_file(path, RestrictedTo::SystemAndAdministrators);
    ASSERT_TRUE(file) << file.error();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file->get(), "secret", 6, &written, nullptr));
    if (system_keeps_access_lists()) {
      // Already there while the file is open, before anything was written.
      const AccessList list = access_list_of(path);
      ASSERT_TRUE(list.found);
      EXPECT_TRUE(list.protected_from_inheritance);
      EXPECT_EQ(list.entries, system_and_administrators());
    }
  }
  EXPECT_EQ(fs::file_size(path), 6u);
}

TEST(RestrictedFile, NeverOpensAnExistingFile) {
  Folder folder;
  const fs::path path = folder / "key.pem";
  { std::ofstream(path) << "earlier"; }
  auto file = create_restricted_file(path, RestrictedTo::SystemAndAdministrators);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(fs::file_size(path), 7u);

  auto in_missing_folder =
      create_restricted_file(folder / "missing" / "key.pem", RestrictedTo::SystemAndAdministrators);
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(RestrictedFolder, HasTheListAndPassesItOn) {
  Folder folder;
  const fs::path staging = folder / "staging";
  auto made = create_restricted_folder(staging, RestrictedTo::ProductFolder);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(fs::is_directory(staging));
  { std::ofstream(staging / "installer.zip") << "archive"; }
  EXPECT_EQ(fs::file_size(staging / "installer.zip"), 7u);
  if (!system_keeps_access_lists()) return;

  const AccessList list = access_list_of(staging);
  ASSERT_TRUE(list.found);
  EXPECT_TRUE(list.protected_from_inheritance);
  EXPECT_EQ(list.entries, system_and_administrators(kPassedOn));
  // What the self-update writes inside takes the folder's list, and only it.
  EXPECT_EQ(access_list_of(staging / "installer.zip").entries,
            system_and_administrators(INHERITED_ACE));
}

TEST(RestrictedFolder, NeverTakesAnExistingFolder) {
  Folder folder;
  fs::create_directory(folder / "staging");
  auto made =
      create_restricted_folder(folder / "staging", RestrictedTo::ProductFolder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

}  // namespace
}  // namespace nimbrel::common
