/*
 * Tests for writing the configuration file: the folder layout under a product folder, the exact
 * bytes write_to_config_file produces, the escaping of texts, round trips through get_config, and
 * how failures are reported as a ConfigFileWriteError with a kind and a display text. Each test
 * starts from a fresh temporary product folder, often writing one_site_config() first so that a
 * failed write can be checked to keep those bytes. The POSIX-only tests change access rights or
 * the process's file-size limit to make a write fail.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winerror.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <system_error>

#include "config_files.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::common {
namespace {

using testing::kOneSiteFile;
using testing::one_site_config;
using testing::write_bytes;

// The three paths are only computed, so the product folder must still be empty afterwards.
TEST(ConfigPathsTest, PlacesEverythingUnderTheProductFolderAndCreatesNothing) {
  test::TempDir product;
  EXPECT_EQ(get_data_dir(product.path()), product / "data");
  EXPECT_EQ(get_config_file_path(product.path()), product / "config" / "setup.json");
  EXPECT_EQ(get_certificate_directory(product.path()), product / "data" / "certs");
  EXPECT_TRUE(std::filesystem::is_empty(product.path()));
}

// The file is indented by two spaces and has no trailing newline, and an empty site list stays as
// [] on the member's own line.
TEST(ConfigWriteTest, WritesTheExactPrettyForm) {
  NimbrelConfig no_sites = one_site_config();
  no_sites.ip = IpAddr::parse("::1").value();
  no_sites.port = 443;
  no_sites.allowed_sites.clear();

  struct Case {
    std::string name;
    NimbrelConfig config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one site", one_site_config(), std::string(kOneSiteFile)},
      {"empty site list on the member's line", no_sites,
       "{\n"
       "  \"client_id\": \"3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b\",\n"
       "  \"display_name\": \"Main office\",\n"
       "  \"port\": 443,\n"
       "  \"ip\": \"::1\",\n"
       "  \"allowed_sites\": []\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir product;
    ASSERT_TRUE(write_to_config_file(c.config, product.path()).has_value());
    EXPECT_EQ(test::read_file(get_config_file_path(product.path())), c.expected);
  }
}

TEST(ConfigWriteTest, EscapesTextsAsJsonRequiresAndReadsThemBack) {
  struct Case {
    std::string display_name;
    std::string written;  // as it stands between the quotes in the file
  };
  const std::vector<Case> cases = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\Users", R"(C:\\Users)"},
      {"two\nlines", R"(two\nlines)"},
      {"\b\f\r\t", R"(\b\f\r\t)"},
      {"start\x01"
       "end",
       R"(start\u0001end)"},
      {std::string("nul\0", 4), R"(nul\u0000)"},
      {"unit\x1f", R"(unit\u001f)"},
      {"Büro Zürich – 東京", "Büro Zürich – 東京"},
      {"/slash and \x7f", "/slash and \x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    test::TempDir product;
    NimbrelConfig config = one_site_config();
    config.display_name = c.display_name;
    ASSERT_TRUE(write_to_config_file(config, product.path()).has_value());
    const std::string file = test::read_file(get_config_file_path(product.path()));
    // The leading newline, the indent and the trailing comma pin the member to a whole line of its
    // own.
    EXPECT_NE(file.find("\n  \"display_name\": \"" + c.written + "\",\n"), std::string::npos)
        << file;
    EXPECT_EQ(get_config(product.path()), config);
  }
}

// Writing, reading back and writing again must give the same config and identical bytes. This
// holds for IPv6 and mapped addresses, both port limits, empty names and keys, and a
// default-constructed config.
TEST(ConfigWriteTest, RoundTripsAndRepeatsByteForByte) {
  NimbrelConfig v6 = one_site_config();
  v6.ip = IpAddr::parse("2001:db8::8a2e:370:7334").value();
  v6.port = 65535;
  NimbrelConfig mapped = one_site_config();
  mapped.ip = IpAddr::parse("::ffff:10.0.0.1").value();
  mapped.port = 0;
  NimbrelConfig many_sites = one_site_config();
  many_sites.allowed_sites = {{"a.example.com", "key-a"}, {"b.example.com", ""}, {"", "key-c"}};
  NimbrelConfig empty_texts{};

  for (const auto& config : {one_site_config(), v6, mapped, many_sites, empty_texts}) {
    SCOPED_TRACE(config.ip.to_string());
    test::TempDir product;
    ASSERT_TRUE(write_to_config_file(config, product.path()).has_value());
    const std::string first = test::read_file(get_config_file_path(product.path()));
    EXPECT_EQ(get_config(product.path()), config);
    ASSERT_TRUE(write_to_config_file(config, product.path()).has_value());
    EXPECT_EQ(test::read_file(get_config_file_path(product.path())), first);
  }
}

// Unknown members, both at the top level and inside a site, are not kept, and the rewrite follows
// the fixed member order, giving exactly kOneSiteFile.
TEST(ConfigWriteTest, RestoresMemberOrderAndDropsUnknownMembers) {
  test::TempDir product;
  write_bytes(get_config_file_path(product.path()),
              R"({"allowed_sites": [{"public_key": "MCowBQYDK2VwAyEA", "extra": 1,
                  "fqdn": "app.example.com"}],
                  "ip": "192.168.1.10", "added_later": {"nested": [true]}, "port": 8443,
                  "display_name": "Main office",
                  "client_id": "3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b"})");
  const auto config = get_config(product.path());
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(write_to_config_file(*config, product.path()).has_value());
  EXPECT_EQ(test::read_file(get_config_file_path(product.path())), kOneSiteFile);
}

TEST(ConfigWriteTest, FirstWriteCreatesTheMissingFolders) {
  test::TempDir root;
  const auto product = root / "not" / "yet" / "there";
  ASSERT_TRUE(write_to_config_file(one_site_config(), product).has_value());
  EXPECT_EQ(test::read_file(get_config_file_path(product)), kOneSiteFile);
  // Only the file itself: the temporary file used on the way is gone.
  EXPECT_EQ(test::file_names_in(product / "config"), std::vector<std::string>{"setup.json"});
}

// Access rights and file-size limits as POSIX has them; the Windows
// counterparts are in config_file_windows_test.cpp.
#ifndef _WIN32
TEST(ConfigWriteTest, ReplacementKeepsTheFileAccessRights) {
  // The file is narrowed to owner read and write after the first write, and the replacing second
  // write must leave those rights in place.
  test::TempDir product;
  const auto path = get_config_file_path(product.path());
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_to_config_file(NimbrelConfig{}, product.path()).has_value());
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Lowers the largest file size this process may write, so that a write fails
// as on a full disk, even for root.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first. By default, going past RLIMIT_FSIZE ends the process, while with the
  // signal ignored the write fails with EFBIG, whose text is "File too large". Only the soft limit
  // is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit, then the handler, undoing the constructor's steps.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  // Not copyable, so the old limit and handler are restored only once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

TEST(ConfigWriteTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  test::TempDir product;
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());

  NimbrelConfig changed = one_site_config();
  changed.display_name = "Renamed office";
  std::expected<void, ConfigFileWriteError> result;
  {
    // 16 bytes is well below the file's size, so the write fails partway. The block ends the limit
    // before the checks below read any files.
    FileSizeLimit limit(16);
    result = write_to_config_file(changed, product.path());
  }
  ASSERT_FALSE(result.has_value());
  // WriteFailed carries the OS text. The old file keeps its bytes and no temporary file is left.
  EXPECT_EQ(result.error().kind, ConfigFileWriteError::Kind::WriteFailed);
  EXPECT_EQ(result.error().display(), "Failed to write to config file: File too large");
  EXPECT_EQ(test::read_file(get_config_file_path(product.path())), kOneSiteFile);
  EXPECT_EQ(test::file_names_in(product / "config"), std::vector<std::string>{"setup.json"});
}

TEST(ConfigWriteTest, ReadOnlyFolderFailsAndKeepsTheOldFile) {
  // Root ignores folder access rights, so for root the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir product;
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());
  std::filesystem::permissions(
      product / "config", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto result = write_to_config_file(NimbrelConfig{}, product.path());
  // The rights are given back before any ASSERT can end the test, so the temporary folder can
  // still be removed.
  std::filesystem::permissions(product / "config", std::filesystem::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Failed to write to config file: Permission denied");
  EXPECT_EQ(test::read_file(get_config_file_path(product.path())), kOneSiteFile);
}
#endif

// Each case puts something of the wrong kind where the write must go and expects WriteFailed with
// the OS's own text.
TEST(ConfigWriteTest, SomethingElseInTheWayFailsWithTheOsText) {
#ifdef _WIN32
  // A folder cannot be replaced by a file.
  const std::string folder_in_the_way =
      "Failed to write to config file: " + std::system_category().message(ERROR_ACCESS_DENIED);
#else
  const std::string folder_in_the_way = "Failed to write to config file: Is a directory";
#endif
  struct Case {
    std::string name;
    void (*arrange)(const std::filesystem::path& product);
    std::string display;
  };
  const std::vector<Case> cases = {
      {"a file where the config folder should be",
       [](const std::filesystem::path& product) { write_bytes(product / "config", "mine"); },
       "Failed to write to config file: Not a directory"},
      {"a folder where the config file should be",
       [](const std::filesystem::path& product) {
         std::filesystem::create_directories(product / "config" / "setup.json" / "inside");
       },
       folder_in_the_way},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir product;
    c.arrange(product.path());
    const auto result = write_to_config_file(one_site_config(), product.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ConfigFileWriteError::Kind::WriteFailed);
    EXPECT_EQ(result.error().display(), c.display);
  }
  // What was in the way is left as it was.
  test::TempDir product;
  // Repeats the first case to check that the file named config still holds its own bytes after the
  // failure.
  cases[0].arrange(product.path());
  ASSERT_FALSE(write_to_config_file(one_site_config(), product.path()).has_value());
  EXPECT_EQ(test::read_file(product / "config"), "mine");
}

// Bad UTF-8 is caught while building the text, so the write gives SerializeFailed and the old file
// keeps its bytes.
TEST(ConfigWriteTest, TextThatIsNotUtf8FailsToSerializeAndKeepsTheOldFile) {
  test::TempDir product;
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());
  NimbrelConfig broken = one_site_config();
  broken.allowed_sites[0].public_key = "key\xff";

  const auto result = write_to_config_file(broken, product.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ConfigFileWriteError::Kind::SerializeFailed);
  // Index 3 is the position of the invalid byte within "key\xff", counted from zero.
  EXPECT_EQ(result.error().display(),
            "Failed to serialize config to json: invalid UTF-8 byte at index 3: 0xFF");
  EXPECT_EQ(test::read_file(get_config_file_path(product.path())), kOneSiteFile);
}

}  // namespace
}  // namespace nimbrel::common
