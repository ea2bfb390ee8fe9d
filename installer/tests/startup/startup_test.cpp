// Start-up as the user meets it: the program run as a process with its
// product folder in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/path_text.hpp"
#include "nimbrel/test/files.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/run_program.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/tls.hpp"
#include "nimbrel/test/tls_lure.hpp"

#ifdef _WIN32
// After the test's HTTPS server, whose header includes winsock2.h first.
#include <windows.h>

#include "nimbrel/test/foreign_owner.hpp"
#endif

namespace {

using nimbrel::common::path_utf8;
using Outcome = nimbrel::test::ProgramOutcome;
using Environment = nimbrel::test::EnvironmentChanges;

// Runs the test build with the current environment changed by `changes`
// (nullopt removes a variable) and waits for it.
Outcome run_installer(const Environment& changes) {
  return nimbrel::test::run_program(NIMBREL_INSTALLER_TEST_BUILD, changes);
}

std::filesystem::path log_folder(const nimbrel::test::TempDir& product) {
  return product / "data" / "logs" / "installer";
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path());
  return files;
}

// The release store of every run: a loopback port that refuses connections
// for as long as the tests run, so the self-update fails locally.
const nimbrel::test::RefusedPort& unreachable_store() {
  static const nimbrel::test::RefusedPort port;
  return port;
}

// The variables every run sets: a closed window after the first frame (on
// Qt's offscreen platform on Linux; the Windows program needs a display,
// under Wine an X server), no colour, no filter, and the unreachable store.
Environment base_env(const nimbrel::test::TempDir& product) {
  Environment env = {{"NIMBREL_TEST_PRODUCT_DIR", path_utf8(product.path())},
                     {"NIMBREL_TEST_FIRST_FRAME", "close"},
                     {"NIMBREL_TEST_RELEASE_STORE_URL", unreachable_store().base_url()},
                     {"NO_COLOR", "1"},
                     {"NIMBREL_LOG", std::nullopt}};
#ifndef _WIN32
  env["QT_QPA_PLATFORM"] = "offscreen";
#endif
  return env;
}

TEST(StartUp, ClosingTheWindowEndsWithZeroAfterTheStartLine) {
  nimbrel::test::TempDir product;
  const Outcome outcome = run_installer(base_env(product));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "first-frame\n") << "the window was shown before it closed";

  const auto files = files_in(log_folder(product));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(nimbrel\.log\.\d{4}-\d{2}-\d{2})")))
      << files[0];

  // The start-up's own lines, in order: the failed self-update does not
  // keep the window from opening, and the start line comes right after it.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )";
  std::vector<std::regex> expected = {
      std::regex(stamp + " INFO nimbrel_installer: Checking for installer updates"),
      std::regex(stamp + "ERROR nimbrel_installer: Failed to update installer: .+"),
      std::regex(stamp + " INFO nimbrel_installer: Starting Quorvane Nimbrel ui 1\\.2\\.3"),
  };
  // A build without a release key (the tests' build) says so next.
  if constexpr (nimbrel::build::kDevelopmentBuild) {
    expected.push_back(
        std::regex(stamp + " WARN nimbrel_installer: This is a development build .+"));
  }
  std::vector<std::string> startup_lines;
  for (const std::string& line : lines_of(files[0])) {
    if (line.find(" nimbrel_installer: ") != std::string::npos) startup_lines.push_back(line);
  }
  ASSERT_EQ(startup_lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(startup_lines[i], expected[i])) << startup_lines[i];
  }
  EXPECT_TRUE(std::regex_search(lines_of(files[0]).front(), expected.front()))
      << "nothing is logged before the self-update";
}

TEST(StartUp, UnparsableLogFilterEndsWith101BeforeAnythingIsLogged) {
  for (const std::string filter : {"nimbrel_common=loud", "=debug=", "info,x=nonsense"}) {
    SCOPED_TRACE(filter);
    nimbrel::test::TempDir product;
    auto env = base_env(product);
    env["NIMBREL_LOG"] = filter;
    const Outcome outcome = run_installer(env);
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_NE(outcome.err.find("filter"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "") << "no window was opened";
    // The log folder is made before the filter is read: the files checked
    // below are in the product folder the test gave.
    EXPECT_TRUE(std::filesystem::is_directory(log_folder(product)));
    for (const auto& file : files_in(log_folder(product))) {
      EXPECT_EQ(std::filesystem::file_size(file), 0u) << file;
    }
  }
}

TEST(StartUp, LogFolderThatCannotBeCreatedEndsWith101) {
  nimbrel::test::TempDir temp;
  // A file where the product folder should be: nothing can be created in it.
  { std::ofstream(temp / "product") << "not a folder"; }
  auto env = base_env(temp);
  env["NIMBREL_TEST_PRODUCT_DIR"] = path_utf8(temp / "product");
  const Outcome outcome = run_installer(env);
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_NE(outcome.err.find("log dir to be created: "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

#ifdef _WIN32
// A product folder that someone other than an administrator made before the
// installer: the program writes nothing in it, not even its log, and says
// what to do.
TEST(StartUp, ProductFolderOfAnotherOwnerEndsWith101AndNothingIsWritten) {
  nimbrel::test::TempDir temp;
  const std::filesystem::path product = temp / "product";
  std::filesystem::create_directory(product);
  if (auto skipped = nimbrel::test::give_to_another_user(product)) GTEST_SKIP() << *skipped;
  auto env = base_env(temp);
  env["NIMBREL_TEST_PRODUCT_DIR"] = path_utf8(product);
  const Outcome outcome = run_installer(env);
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_NE(outcome.err.find("Fatal error: log dir to be created: the folder "), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find(", not to SYSTEM or the Administrators group"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(files_in(product).empty());
}
#endif

// A task is never cancelled: closing the window while one is inside an HTTPS
// request must still end the program cleanly, not crash it on its way out
// when the process-wide TLS state is torn down.
TEST(StartUp, ClosingTheWindowDuringAnHttpsTaskEndsWithZero) {
  std::atomic<int> requests{0};
  nimbrel::test::HttpsServer server([&requests](httplib::Server& s) {
    s.Get("/busy", [&requests](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("busy", "text/plain");
    });
  });
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    nimbrel::test::TempDir product;
    auto env = base_env(product);
    env["NIMBREL_TEST_BUSY_URL"] = server.base_url() + "/busy";
    env["NIMBREL_TEST_EXTRA_ROOT_PEM"] = path_utf8(nimbrel::test::TestPki::shared().ca_file());
    const Outcome outcome = run_installer(env);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "first-frame\n");
    const auto files = files_in(log_folder(product));
    ASSERT_EQ(files.size(), 1u);
    const std::string log = nimbrel::test::read_file(files[0]);
    EXPECT_NE(log.find("Starting Quorvane Nimbrel ui 1.2.3"), std::string::npos);
    EXPECT_EQ(log.find("A panic occurred"), std::string::npos) << log;
  }
  EXPECT_GT(requests.load(), 0) << "the task never reached the server";
}

// The program runs with administrator rights (root) in the environment the
// user's own processes give it. With OpenSSL's variables naming a
// configuration that loads modules of the user's, and SSLKEYLOGFILE naming a
// file, the self-update's HTTPS request loads none of them and writes no
// key log, and the program still opens its window.
TEST(StartUp, TheUsersTlsSettingsInTheEnvironmentAreIgnored) {
  std::atomic<int> requests{0};
  nimbrel::test::HttpsServer store([&requests](httplib::Server& s) {
    s.Get(".*", [&requests](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 404;
    });
  });
  nimbrel::test::TlsLure lure;
  nimbrel::test::TempDir product;
  auto env = base_env(product);
  env.insert(lure.variables().begin(), lure.variables().end());
  env["NIMBREL_TEST_RELEASE_STORE_URL"] = store.base_url();
  env["NIMBREL_TEST_EXTRA_ROOT_PEM"] = path_utf8(nimbrel::test::TestPki::shared().ca_file());
  // Any 32 bytes: the store answers nothing a signature is checked for.
  env["NIMBREL_TEST_RELEASE_PUBLIC_KEY"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  const Outcome outcome = run_installer(env);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.ends_with("first-frame\n")) << outcome.out;
  EXPECT_GT(requests.load(), 0) << "the self-update made no HTTPS request";
  EXPECT_EQ(lure.loaded_modules(), "");
  EXPECT_EQ(lure.key_log(), std::nullopt) << "the program opened the key log";
}

// No display: on Linux Qt's xcb platform would abort; the program reports
// the toolkit's reason and ends with 1. On Windows the window cannot be
// created: under Wine the X driver finds no display and the system's window
// creation fails; the program says so with the system's error code.
TEST(StartUp, PlatformThatCannotStartEndsWithOneAndTheReason) {
#ifdef _WIN32
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    GTEST_SKIP() << "on Windows itself a program always has a desktop to create its window on";
  }
  // Wine gives a program the X display of the Wine process that starts it,
  // whatever the environment block says: only a test run without DISPLAY
  // (its own CTest registration) starts the program without one.
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) != 0) {
    GTEST_SKIP() << "run without DISPLAY to start the program without a display under Wine";
  }
#endif
  nimbrel::test::TempDir product;
  auto env = base_env(product);
  env["DISPLAY"] = std::nullopt;
#ifndef _WIN32
  env["QT_QPA_PLATFORM"] = "xcb";
  env["WAYLAND_DISPLAY"] = std::nullopt;
#endif
  const Outcome outcome = run_installer(env);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
  ASSERT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
  EXPECT_GT(outcome.err.size(), std::strlen("Error: \n"));
  EXPECT_TRUE(outcome.err.ends_with("\n"));
  EXPECT_EQ(outcome.out, "");
  // Logging was running: the start line is there.
  const auto files = files_in(log_folder(product));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(nimbrel::test::read_file(files[0]).find("Starting Quorvane Nimbrel ui 1.2.3"),
            std::string::npos);
}

}  // namespace
