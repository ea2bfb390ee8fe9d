// Where the shipped program keeps its files on Windows: LocalSystem's own
// profile under the system folder Windows reports, on whatever drive it is
// installed, whatever the environment says.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/path_text.hpp"

namespace nimbrel::common {
namespace {

namespace fs = std::filesystem;

std::filesystem::path system_folder() {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? fs::path(folder) : fs::path();
}

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Sets environment variables for the scope and puts the earlier values back.
class EnvironmentOverride {
 public:
  explicit EnvironmentOverride(const std::vector<std::wstring>& names, const wchar_t* value) {
    for (const std::wstring& name : names) {
      wchar_t earlier[4096];
      const DWORD length = GetEnvironmentVariableW(name.c_str(), earlier, 4096);
      saved_.push_back({name, length > 0 && length < 4096 ? std::optional<std::wstring>(earlier)
                                                          : std::nullopt});
      SetEnvironmentVariableW(name.c_str(), value);
    }
  }
  ~EnvironmentOverride() {
    for (const auto& [name, value] : saved_) {
      SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
  }
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

TEST(ProductDirOnWindows, IsLocalSystemsProfileUnderTheSystemFolder) {
  // The build's setting names no drive: it lies under the system folder.
  const fs::path setting = path_from_utf8(build::kProductDir);
  EXPECT_FALSE(setting.has_root_name()) << build::kProductDir;
  EXPECT_FALSE(setting.has_root_directory()) << build::kProductDir;

  const fs::path system = system_folder();
  ASSERT_FALSE(system.empty());
  const fs::path expected = system / L"config" / L"systemprofile" / L"AppData" / L"Local" /
                            L"Quorvane" / L"quorvane-nimbrel";
  EXPECT_EQ(default_product_dir(), expected);
  if (under_wine()) {
    // Wine's system folder, so the path above is the one Windows would have
    // on its system drive.
    EXPECT_EQ(default_product_dir().wstring(),
              L"C:\\windows\\system32\\config\\systemprofile\\AppData\\Local\\Quorvane\\"
              L"quorvane-nimbrel");
  }

  // The user's environment block (which the elevated program inherits from
  // HKCU\Environment) changes nothing.
  {
    const EnvironmentOverride moved({L"SystemRoot", L"windir", L"SystemDrive", L"USERPROFILE",
                                     L"LOCALAPPDATA", L"ProgramData", L"ALLUSERSPROFILE"},
                                    L"D:\\planted");
    EXPECT_EQ(default_product_dir(), expected);
  }
  // The folders below follow it.
  EXPECT_EQ(get_data_dir(), expected / "data");
  EXPECT_EQ(get_config_file_path().parent_path(), expected / "config");
}

}  // namespace
}  // namespace nimbrel::common
