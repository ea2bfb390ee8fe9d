/*
 * Tests for reading the configuration file from a product folder: each test writes bytes at
 * get_config_file_path in a fresh temporary folder, calls get_config, and checks both the returned
 * value and the log lines captured under the nimbrel_common target. Valid files must parse to
 * one_site_config() or a small variant of it. Unusable files must give std::nullopt, be copied
 * beside the original under a setup.json.unreadable- name, and be logged without quoting their
 * contents. Missing or unopenable files give std::nullopt with a Debug line and no copy. The JSON
 * helpers build one-member variations of a single valid object, so each case differs from a good
 * file in exactly one place.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winerror.h>
#endif

#include <chrono>
#include <system_error>
#include <utility>

#include "config_files.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/debug_quote.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "unusable_copy.hpp"

namespace nimbrel::common {
namespace {

using testing::kOneSiteFile;
using testing::one_site_config;
using testing::write_bytes;

using Members = std::vector<std::pair<std::string, std::string>>;

// one_site_config() as compact JSON members, to vary one at a time.
Members valid_members() {
  // Values are raw JSON text, not strings, so a replacement can put in any value, including text
  // that is not valid JSON at all.
  return {
      {"client_id", R"("3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b")"},
      {"display_name", R"("Main office")"},
      {"port", "8443"},
      {"ip", R"("192.168.1.10")"},
      {"allowed_sites", R"([{"fqdn": "app.example.com", "public_key": "MCowBQYDK2VwAyEA"}])"},
  };
}

// A comma goes before every member but the first, because text.size() > 1 becomes true once
// anything follows the opening brace. For {"a","1"},{"b","2"} the result is {"a": 1, "b": 2}, and
// no members give {}.
std::string object_of(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text += ", ";
    text += "\"" + name + "\": " + value;
  }
  return text + "}";
}

// Every member with that name takes the new value in its own place. A name that is not present
// leaves the object unchanged.
std::string replacing(const std::string& name, const std::string& value) {
  Members members = valid_members();
  for (auto& member : members) {
    if (member.first == name) member.second = value;
  }
  return object_of(members);
}

// Drops the member entirely, for the missing-member cases.
std::string without(const std::string& name) {
  Members members = valid_members();
  std::erase_if(members, [&](const auto& member) { return member.first == name; });
  return object_of(members);
}

// The member goes last even when the name already exists, which is how the duplicate-member cases
// get a second port or ip.
std::string adding(const std::string& name, const std::string& value) {
  Members members = valid_members();
  members.emplace_back(name, value);
  return object_of(members);
}

// A depth of 3 gives [[[]]]. Only the bracket count grows, so 100000 levels take 200000 bytes.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Matches on a substring, at exactly the given level and only for the nimbrel_common target. An
// empty text matches any event at that level, which the missing-file test uses to check that no
// Warn line was logged.
bool logged(const test::LogCapture& capture, log::Level level, const std::string& text) {
  for (const auto& event : capture.events()) {
    if (event.level == level && event.target == "nimbrel_common" &&
        event.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Every case must read back as exactly the expected NimbrelConfig. The cases cover the object form
// and the five-value array form, sites as objects or two-value arrays in one list, members in any
// order, unknown members ignored wherever they sit and even when repeated, and both ends of the
// port range.
TEST(ConfigReadTest, AcceptsEveryAllowedShape) {
  NimbrelConfig two_sites = one_site_config();
  two_sites.allowed_sites.push_back({"b.example.com", "key-b"});
  NimbrelConfig loopback_v6 = one_site_config();
  loopback_v6.ip = IpAddr::parse("::1").value();
  NimbrelConfig port_max = one_site_config();
  port_max.port = 65535;
  NimbrelConfig port_zero = one_site_config();
  port_zero.port = 0;
  NimbrelConfig unescaped = one_site_config();
  unescaped.display_name = "B\xc3\xbcro \"A\"\n\xf0\x9f\x98\x80";

  struct Case {
    std::string name;
    std::string text;
    NimbrelConfig expected;
  };
  const std::vector<Case> cases = {
      {"the written form", std::string(kOneSiteFile), one_site_config()},
      {"whitespace around the value", " \t\r\n" + object_of(valid_members()) + "\n\n ",
       one_site_config()},
      {"members in another order",
       R"({"allowed_sites": [{"public_key": "MCowBQYDK2VwAyEA", "fqdn": "app.example.com"}],
           "ip": "192.168.1.10", "port": 8443, "display_name": "Main office",
           "client_id": "3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b"})",
       one_site_config()},
      {"unknown members of every kind, repeated",
       adding("later", R"({"a": [1, 2.5, null, true, {"b": "c"}], "port": "not ours"})") + "",
       one_site_config()},
      {"unknown member in a site",
       replacing("allowed_sites",
                 R"([{"fqdn": "app.example.com", "added": [], "public_key": "MCowBQYDK2VwAyEA",
                      "added": {}}])"),
       one_site_config()},
      {"the whole configuration as an array",
       R"(["3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b", "Main office", 8443, "192.168.1.10",
           [["app.example.com", "MCowBQYDK2VwAyEA"]]])",
       one_site_config()},
      {"sites in both forms",
       replacing("allowed_sites", R"([["app.example.com", "MCowBQYDK2VwAyEA"],
                                      {"public_key": "key-b", "fqdn": "b.example.com"}])"),
       two_sites},
      {"an IPv6 address in its long form", replacing("ip", R"("0:0:0:0:0:0:0:1")"), loopback_v6},
      {"the highest port", replacing("port", "65535"), port_max},
      {"port zero", replacing("port", "0"), port_zero},
      {"escaped texts", replacing("display_name", R"("B\u00fcro \"A\"\n\ud83d\ude00")"), unescaped},
      {"a deeply nested unknown member", adding("deep", nested_arrays(100000)), one_site_config()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so no case sees another case's file.
    test::TempDir product;
    write_bytes(get_config_file_path(product.path()), c.text);
    EXPECT_EQ(get_config(product.path()), c.expected);
  }
}

// Each case must give std::nullopt, log the reason at the listed level, and leave exactly two
// files: setup.json and a byte-for-byte copy named setup.json.unreadable-…. Text that is not valid
// UTF-8 is reported at Debug with the same wording as a read error, yet it is still copied. The
// 100000-deep array is read as the array form, so its first value, an array, fails as client_id.
TEST(ConfigReadTest, UnusableFileGivesNothingAndIsKeptBeside) {
  using log::Level;
  struct Case {
    std::string name;
    std::string text;
    Level level;
    std::string logged;  // part of the line that says why
  };
  // Ends with the same words the missing-file cases use after the OS text.
  const std::string kNotUtf8 =
      "error reading file contents: stream did not contain valid UTF-8, using default config";
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kOneSiteFile), Level::Warn,
       "byte-order mark"},
      {"text after the value", std::string(kOneSiteFile) + " x", Level::Warn,
       "expected end of input"},
      {"a second value", std::string(kOneSiteFile) + "{}", Level::Warn, "expected end of input"},
      {"empty file", "", Level::Warn, "unexpected end of input"},
      {"whitespace only", " \n", Level::Warn, "unexpected end of input"},
      {"cut short", R"({"client_id": "x")", Level::Warn, "unexpected end of input"},
      {"a comment", "// saved by hand\n" + std::string(kOneSiteFile), Level::Warn,
       "invalid literal"},
      {"raw control character in a text", replacing("display_name", "\"SECRET\x01\""), Level::Warn,
       "control character U+0001"},
      {"lone surrogate escape", replacing("display_name", R"("\ud800")"), Level::Warn, "surrogate"},
      {"duplicate member", adding("port", "8443"), Level::Warn, "duplicate member `port`"},
      {"duplicate member with another value", adding("ip", R"("10.0.0.1")"), Level::Warn,
       "duplicate member `ip`"},
      {"missing member", without("ip"), Level::Warn, "missing member `ip`"},
      {"missing site list", without("allowed_sites"), Level::Warn,
       "missing member `allowed_sites`"},
      {"port 65536", replacing("port", "65536"), Level::Warn, "`port` must be an integer"},
      {"port -1", replacing("port", "-1"), Level::Warn, "`port` must be an integer"},
      {"port 1.0", replacing("port", "1.0"), Level::Warn, "`port` must be an integer"},
      {"port 1e3", replacing("port", "1e3"), Level::Warn, "`port` must be an integer"},
      {"port as text", replacing("port", R"("80")"), Level::Warn, "`port` must be an integer"},
      {"port null", replacing("port", "null"), Level::Warn, "`port` must be an integer"},
      {"port beyond 64 bits", replacing("port", "184467440737095516160"), Level::Warn,
       "`port` must be an integer"},
      {"ip not an address", replacing("ip", R"("localhost")"), Level::Warn,
       "`ip` does not hold a valid IP address"},
      {"ip with a leading zero", replacing("ip", R"("01.2.3.4")"), Level::Warn,
       "`ip` does not hold a valid IP address"},
      {"ip as a number", replacing("ip", "3232235786"), Level::Warn,
       "`ip` must be a string, found a number"},
      {"client id as a number", replacing("client_id", "5"), Level::Warn,
       "`client_id` must be a string, found a number"},
      {"display name null", replacing("display_name", "null"), Level::Warn,
       "`display_name` must be a string, found null"},
      {"site list as an object", replacing("allowed_sites", "{}"), Level::Warn,
       "`allowed_sites` must be an array, found an object"},
      {"site without its key", replacing("allowed_sites", R"([{"fqdn": "a"}])"), Level::Warn,
       "site 1: missing member `public_key`"},
      {"site with a duplicate member",
       replacing("allowed_sites", R"([{"fqdn": "a", "fqdn": "b", "public_key": "k"}])"),
       Level::Warn, "site 1: duplicate member `fqdn`"},
      {"site array too long", replacing("allowed_sites", R"([["a", "k", "x"]])"), Level::Warn,
       "site 1: expected 2 values in a site array, found more"},
      {"site array too short", replacing("allowed_sites", R"([["a"]])"), Level::Warn,
       "site 1: expected 2 values in a site array, found 1"},
      {"site as a text", replacing("allowed_sites", R"(["app.example.com"])"), Level::Warn,
       "site 1: expected a site as an object or an array of two strings, found a string"},
      {"second site wrong",
       replacing("allowed_sites", R"([["a", "k"], {"fqdn": 5, "public_key": "k"}])"), Level::Warn,
       "site 2: `fqdn` must be a string, found a number"},
      {"configuration array too short", R"(["id", "name", 8443, "192.168.1.10"])", Level::Warn,
       "expected 5 values in the configuration array, found 4"},
      {"configuration array too long", R"(["id", "name", 8443, "192.168.1.10", [], 1])",
       Level::Warn, "expected 5 values in the configuration array, found more"},
      {"a bare text", R"("3f2b6c1e-8a4d-4e5f-9b7a-1c2d3e4f5a6b")", Level::Warn,
       "expected an object or an array of five values, found a string"},
      {"100000-deep nesting", nested_arrays(100000), Level::Warn,
       "`client_id` must be a string, found an array"},
      {"50 MB", std::string(kOneSiteFile) + std::string(50 * 1024 * 1024, ' '), Level::Warn,
       "the file is larger than 1048576 bytes"},
      {"invalid byte", replacing("display_name", "\"\xff\""), Level::Debug, kNotUtf8},
      {"overlong encoding", replacing("display_name", "\"\xc0\xaf\""), Level::Debug, kNotUtf8},
      {"encoded surrogate", replacing("display_name", "\"\xed\xa0\x80\""), Level::Debug, kNotUtf8},
      {"truncated sequence", replacing("display_name", "\"\xe2\x82\""), Level::Debug, kNotUtf8},
      {"beyond U+10FFFF", replacing("display_name", "\"\xf4\x90\x80\x80\""), Level::Debug,
       kNotUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir product;
    const auto path = get_config_file_path(product.path());
    write_bytes(path, c.text);
    test::LogCapture capture;

    EXPECT_EQ(get_config(product.path()), std::nullopt);

    EXPECT_TRUE(logged(capture, c.level, c.logged));
    // The control-character case puts SECRET into the file. The log must name the problem without
    // quoting the file's text.
    EXPECT_FALSE(capture.contains("SECRET")) << "the log quotes the file";
    const auto names = test::file_names_in(path.parent_path());
    // Exactly two names: the file itself and one kept copy.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "setup.json");
    EXPECT_TRUE(names[1].starts_with("setup.json.unreadable-")) << names[1];
    EXPECT_TRUE(test::read_file(path.parent_path() / names[1]) == c.text);
    // The copy's path is logged through debug_quoted of its UTF-8 form, the same quoting the
    // path-logging test checks.
    EXPECT_TRUE(logged(capture, Level::Warn,
                       "kept the unusable config file as " +
                           debug_quoted(path_utf8(path.parent_path() / names[1]))));
  }
}

// A file that cannot be opened is reported only at Debug, with the OS's own text after "error
// reading file contents: ", and no copy is made. On Windows the expected texts come from
// system_category messages for the matching error codes.
TEST(ConfigReadTest, MissingOrUnreadableFileGivesNothingAndKeepsNothing) {
#ifdef _WIN32
  const std::string no_folder = std::system_category().message(ERROR_PATH_NOT_FOUND);
  const std::string no_file = std::system_category().message(ERROR_FILE_NOT_FOUND);
  // A folder cannot be opened as a file.
  const std::string a_folder = std::system_category().message(ERROR_ACCESS_DENIED);
#else
  const std::string no_folder = "No such file or directory";
  const std::string no_file = "No such file or directory";
  const std::string a_folder = "Is a directory";
#endif
  struct Case {
    std::string name;
    // Captureless lambdas convert to this plain function pointer and set up the folder before the
    // read.
    void (*arrange)(const std::filesystem::path& config_file);
    std::string os_text;
  };
  const std::vector<Case> cases = {
      {"first run: no folder", [](const std::filesystem::path&) {}, no_folder},
      {"no file in the folder",
       [](const std::filesystem::path& file) {
         std::filesystem::create_directories(file.parent_path());
       },
       no_file},
      {"a folder in place of the file",
       [](const std::filesystem::path& file) { std::filesystem::create_directories(file); },
       a_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir product;
    const auto path = get_config_file_path(product.path());
    c.arrange(path);
    test::LogCapture capture;

    EXPECT_EQ(get_config(product.path()), std::nullopt);

    EXPECT_TRUE(logged(capture, log::Level::Debug,
                       "error reading file contents: " + c.os_text + ", using default config"));
    EXPECT_FALSE(logged(capture, log::Level::Warn, ""));
    // Nothing could be read, so nothing is copied.
    if (std::filesystem::exists(path.parent_path())) {
      for (const auto& name : test::file_names_in(path.parent_path())) {
        EXPECT_EQ(name.find("unreadable"), std::string::npos) << name;
      }
    }
  }
}

// A successful read logs exactly two Debug lines, in this order. The path is quoted with each
// backslash doubled and each quotation mark preceded by a backslash, and the POSIX case puts both
// characters into one folder name to show this.
TEST(ConfigReadTest, LogsThePathItReadsWithBackslashesDoubled) {
  test::TempDir root;
#ifdef _WIN32
  // Here a backslash separates folders, names hold no quotation marks, and
  // the temporary folder's own backslashes are doubled too.
  const auto product = root / path_from_utf8("Quorvane\\Z\u00fcrich \u6771\u4eac");
  std::string root_text;
  for (char c : path_utf8(root.path()))
    root_text += c == '\\' ? std::string(2, c) : std::string(1, c);
  const std::string quoted_path =
      "\"" + root_text + "\\\\Quorvane\\\\Z\u00fcrich \u6771\u4eac\\\\config/setup.json\"";
#else
  const auto product = root / "Quorvane\\quorvane \"nimbrel\"";
  const std::string quoted_path =
      "\"" + root.path().string() + "/Quorvane\\\\quorvane \\\"nimbrel\\\"/config/setup.json\"";
#endif
  write_bytes(get_config_file_path(product), kOneSiteFile);
  test::LogCapture capture;

  // ASSERT, so that a failed read does not go on to compare a log that holds its reasons.
  ASSERT_TRUE(get_config(product).has_value());

  const std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::Debug, "config dir found to be " + quoted_path},
      {log::Level::Debug, "parsing file contents"},
  };
  const auto events = capture.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].level, expected[i].first);
    EXPECT_EQ(events[i].target, "nimbrel_common");
    EXPECT_EQ(events[i].message, expected[i].second);
  }
}

// Port 70000 is above 65535, so the read keeps the file aside. The next write replaces only
// setup.json, the copy survives with its bytes, and the new file then reads back.
TEST(ConfigReadTest, KeptCopyOutlivesTheNextSave) {
  test::TempDir product;
  const auto path = get_config_file_path(product.path());
  const std::string broken = replacing("port", "70000");
  write_bytes(path, broken);

  ASSERT_EQ(get_config(product.path()), std::nullopt);
  ASSERT_TRUE(write_to_config_file(one_site_config(), product.path()).has_value());

  const auto names = test::file_names_in(path.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(test::read_file(path), kOneSiteFile);
  EXPECT_EQ(test::read_file(path.parent_path() / names[1]), broken);
  EXPECT_EQ(get_config(product.path()), one_site_config());
}

// The copy's name adds .unreadable- and the UTC time as yyyymmddThhmmssZ. A second copy in the
// same second gets -2 appended instead of replacing the first. The original file stays in place
// with its current bytes.
TEST(UnusableCopyTest, NamesTheCopyByUtcTimeAndNeverOverwritesOne) {
  test::TempDir folder;
  const auto file = folder / "setup.json";
  write_bytes(file, "first");
  // 2024-01-02 03:04:05 UTC
  const std::chrono::system_clock::time_point when{std::chrono::seconds(1704164645)};

  const auto first = keep_unusable_copy(file, when);
  write_bytes(file, "second");
  const auto second = keep_unusable_copy(file, when);

  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, folder / "setup.json.unreadable-20240102T030405Z");
  EXPECT_EQ(*second, folder / "setup.json.unreadable-20240102T030405Z-2");
  EXPECT_EQ(test::read_file(*first), "first");
  EXPECT_EQ(test::read_file(*second), "second");
  EXPECT_EQ(test::read_file(file), "second");
}

}  // namespace
}  // namespace nimbrel::common
