// The configuration file on Windows: UTF-16 paths that no code page holds,
// and the replacement's failures, which leave the old file and nothing else.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_files.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/foreign_owner.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

namespace fs = std::filesystem;
using testing::kOneSiteFile;
using testing::one_site_config;
using testing::write_bytes;

// Another program's handle on a file, closed at the end of the scope.
class OpenedElsewhere {
 public:
  OpenedElsewhere(const fs::path& path, DWORD access, DWORD share)
      : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenedElsewhere() { close(); }
  OpenedElsewhere(const OpenedElsewhere&) = delete;
  OpenedElsewhere& operator=(const OpenedElsewhere&) = delete;
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (opened()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

TEST(ConfigFileOnWindows, WorksInAProductFolderWithNonAsciiNames) {
  test::TempDir root;
  const fs::path product = root / L"Quorvane Z\u00fcrich \u6771\u4eac \U0001F600" / L"nimbrel";
  const fs::path file = product / L"config" / L"setup.json";
  NimbrelConfig config = one_site_config();
  config.display_name = "B\u00fcro \u6771\u4eac";

  ASSERT_TRUE(write_to_config_file(config, product).has_value());
  // Found under its UTF-16 name by the system itself.
  EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  {
    test::LogCapture capture;
    EXPECT_EQ(get_config(product), config);
    EXPECT_TRUE(capture.contains("\\\\Quorvane Z\u00fcrich \u6771\u4eac \U0001F600\\\\nimbrel"));
  }

  // An unusable file there is kept beside it, under a name of the same folder.
  write_bytes(file, "{ not json");
  test::LogCapture capture;
  EXPECT_EQ(get_config(product), std::nullopt);
  const auto names = test::file_names_in(product / L"config");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("setup.json.unreadable-")) << names[1];
  EXPECT_EQ(test::read_file(product / L"config" / path_from_utf8(names[1])), "{ not json");
  EXPECT_TRUE(capture.contains("kept the unusable config file as "));
}

TEST(ConfigFileOnWindows, ReadsTheFileWhileAnotherProgramHasItOpenForWriting) {
  test::TempDir product;
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());
  // An editor that lets others read and write while it holds the file.
  OpenedElsewhere editor(get_config_file_path(product.path()), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(editor.opened());
  EXPECT_EQ(get_config(product.path()), one_site_config());
}

TEST(ConfigFileOnWindows, AReplacementThatFailsLeavesTheOldFileAndNothingElse) {
  test::TempDir product;
  const fs::path file = get_config_file_path(product.path());
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());
  NimbrelConfig changed = one_site_config();
  changed.display_name = "Renamed office";

  // A reader that does not let the file be replaced under it.
  OpenedElsewhere reader(file, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(reader.opened());
  const auto result = write_to_config_file(changed, product.path());
  reader.close();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ConfigFileWriteError::Kind::WriteFailed);
  EXPECT_TRUE(result.error().display().starts_with("Failed to write to config file: "))
      << result.error().display();
  EXPECT_EQ(test::read_file(file), kOneSiteFile);
  EXPECT_EQ(test::file_names_in(product / "config"), std::vector<std::string>{"setup.json"});
  // Once the reader is gone the next save goes through.
  ASSERT_TRUE(write_to_config_file(changed, product.path()).has_value());
  EXPECT_EQ(get_config(product.path()), changed);
}

// A product folder that someone other than an administrator made beforehand:
// the save writes nothing there and says why.
TEST(ConfigFileOnWindows, SavingRefusesAProductFolderOfAnotherOwner) {
  test::TempDir root;
  const fs::path product = root / "quorvane-nimbrel";
  fs::create_directory(product);
  if (auto skipped = test::give_to_another_user(product)) GTEST_SKIP() << *skipped;
  auto saved = write_to_config_file(one_site_config(), product);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, ConfigFileWriteError::Kind::WriteFailed);
  EXPECT_TRUE(saved.error().display().starts_with("Failed to write to config file: the folder "))
      << saved.error().display();
  EXPECT_NE(saved.error().cause.find(", not to SYSTEM or the Administrators group"),
            std::string::npos)
      << saved.error().cause;
  EXPECT_TRUE(fs::is_empty(product));
}

}  // namespace
}  // namespace nimbrel::common
