// The product's folders on Windows: made with the product's access list,
// used again when the installer made them, refused when someone else did.
//
// Under Wine a folder's owner and list are made up from the Unix file (the
// Wine user owns what this user's processes make, another Unix user's files
// read as owned by ANONYMOUS LOGON; the list follows the Unix mode). The
// folder of "another user" is therefore one given to another Unix user,
// and the restricted list shows as one without Everyone's entry, which a
// plain folder has.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "folder_owner.hpp"
#include "nimbrel/common/path_text.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/foreign_owner.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

namespace fs = std::filesystem;

struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

folder_owner::Sid sid(const wchar_t* text) {
  PSID converted = nullptr;
  if (!ConvertStringSidToSidW(text, &converted)) return {};
  std::unique_ptr<void, LocalMemoryFree> owned(converted);
  const auto* bytes = static_cast<const BYTE*>(converted);
  return folder_owner::Sid(bytes, bytes + GetLengthSid(converted));
}

// The folder's owner and access list in the descriptor language.
std::wstring descriptor_text_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  std::unique_ptr<void, LocalMemoryFree> owned(descriptor);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    return L"(unconvertible)";
  }
  std::unique_ptr<wchar_t, LocalMemoryFree> owned_text(text);
  return text;
}

// What the product's folders must read back as: on Windows the list given
// (owner the Administrators group; SYSTEM and the Administrators, passed on,
// nothing inherited); under Wine, a list without Everyone.
void expect_restricted(const fs::path& folder) {
  const std::wstring text = descriptor_text_of(folder);
  if (under_wine()) {
    EXPECT_EQ(text.find(L";;;WD)"), std::wstring::npos)
        << path_utf8(folder) << ": " << to_utf8(text);
  } else {
    EXPECT_EQ(text, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << path_utf8(folder);
  }
}

TEST(ProductFolder, FreshFoldersGetTheProductsListFromTheProductFolderDown) {
  test::TempDir root;
  // Under Wine a folder made without a list of its own reads back with
  // Everyone's entry: the check below can tell the two apart.
  fs::create_directory(root / "plain");
  ASSERT_NE(descriptor_text_of(root / "plain").find(L";;;WD)"), std::wstring::npos)
      << to_utf8(descriptor_text_of(root / "plain"));

  const fs::path product = root / "Quorvane" / "quorvane-nimbrel";
  const fs::path logs = product / "data" / "logs" / "installer";
  auto prepared = prepare_product_folder(product, logs);
  ASSERT_TRUE(prepared) << prepared.error();
  for (const fs::path& folder :
       {root / "Quorvane", product, product / "data", product / "data" / "logs", logs}) {
    ASSERT_TRUE(fs::is_directory(folder)) << path_utf8(folder);
    expect_restricted(folder);
  }
  // What is written inside can be read back by the program.
  test::write_file(logs / "installer.log", "line");
  EXPECT_EQ(test::read_file(logs / "installer.log"), "line");
}

TEST(ProductFolder, FoldersTheInstallerMadeAreUsedAgain) {
  test::TempDir root;
  const fs::path product = root / "quorvane-nimbrel";
  ASSERT_TRUE(prepare_product_folder(product, product / "config"));
  test::write_file(product / "config" / "setup.json", "{}");

  for (const fs::path& folder : {product, product / "config", product / "data" / "certs"}) {
    auto again = prepare_product_folder(product, folder);
    EXPECT_TRUE(again) << path_utf8(folder) << ": " << again.error();
  }
  EXPECT_EQ(test::read_file(product / "config" / "setup.json"), "{}");
  // A bare folder is its own top, as the tests of the folders' users have it.
  EXPECT_TRUE(prepare_product_folder({}, root / "elsewhere" / "data"));
  expect_restricted(root / "elsewhere" / "data");
}

TEST(ProductFolder, AFolderOfAnotherOwnerIsRefusedAndNothingIsMadeInIt) {
  struct Case {
    const char* name;
    fs::path foreign;  // made beforehand by someone else, below the product folder
    fs::path wanted;   // what the installer asks for, below the product folder
  };
  const std::vector<Case> cases = {
      {"the product folder", "", "data/logs/installer"},
      {"the product folder itself wanted", "", ""},
      {"the data folder", "data", "data/certs"},
      {"the folder wanted", "config", "config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    const fs::path product = root / "quorvane-nimbrel";
    const fs::path foreign = c.foreign.empty() ? product : product / c.foreign;
    fs::create_directories(foreign);
    if (auto skipped = test::give_to_another_user(foreign)) GTEST_SKIP() << *skipped;
    const std::string owner = test::owner_sid_of(foreign);
    ASSERT_FALSE(owner.empty());
    if (under_wine()) {
      ASSERT_EQ(owner, "S-1-5-7");
    }

    const fs::path wanted = c.wanted.empty() ? product : product / c.wanted;
    auto prepared = prepare_product_folder(product, wanted);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().find("the folder \"" + path_utf8(foreign) + "\" belongs to "),
              std::string::npos)
        << prepared.error();
    EXPECT_NE(prepared.error().find(owner), std::string::npos) << prepared.error();
    EXPECT_NE(prepared.error().find("not to SYSTEM or the Administrators group"), std::string::npos)
        << prepared.error();
    EXPECT_NE(prepared.error().find("delete it (or make the Administrators group its owner)"),
              std::string::npos)
        << prepared.error();
    EXPECT_TRUE(fs::is_empty(foreign)) << "nothing is made in the refused folder";
  }
}

TEST(ProductFolder, RefusesWhatIsNoFolderOfTheProduct) {
  test::TempDir root;
  const fs::path product = root / "quorvane-nimbrel";
  ASSERT_TRUE(prepare_product_folder(product, product));
  test::write_file(product / "data", "a file where a folder belongs");

  auto blocked = prepare_product_folder(product, product / "data" / "certs");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");

  auto outside = prepare_product_folder(product, root / "other" / "data");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("is not inside the product folder"), std::string::npos)
      << outside.error();
  EXPECT_FALSE(fs::exists(root / "other"));
  auto beside = prepare_product_folder(product, product / ".." / "quorvane-other");
  ASSERT_FALSE(beside);
  EXPECT_FALSE(fs::exists(root / "quorvane-other"));
}

TEST(FolderOwner, OnlyTheSystemAndTheAdministratorsAreTrusted) {
  const folder_owner::Sid trusted_installer =
      sid(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  struct Case {
    const char* name;
    folder_owner::Sid owner;
    folder_owner::Sid system_owner;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"LocalSystem", sid(L"S-1-5-18"), trusted_installer, true},
      {"the Administrators group", sid(L"S-1-5-32-544"), trusted_installer, true},
      {"the system folder's owner", trusted_installer, trusted_installer, true},
      {"the system folder's owner unknown", trusted_installer, {}, false},
      {"a user", sid(L"S-1-5-21-1-2-3-4321"), trusted_installer, false},
      {"the Users group", sid(L"S-1-5-32-545"), trusted_installer, false},
      {"Everyone", sid(L"S-1-1-0"), trusted_installer, false},
      {"Authenticated Users", sid(L"S-1-5-11"), trusted_installer, false},
      {"ANONYMOUS LOGON", sid(L"S-1-5-7"), trusted_installer, false},
      {"no owner, none known for the system folder", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_owner::trusted(c.owner, c.system_owner), c.trusted) << c.name;
  }
  EXPECT_EQ(folder_owner::describe(sid(L"S-1-5-21-1-2-3-4321")), "S-1-5-21-1-2-3-4321")
      << "an owner no account answers to is named by its SID";
  EXPECT_NE(folder_owner::describe(sid(L"S-1-1-0")).find("(S-1-1-0)"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::common
