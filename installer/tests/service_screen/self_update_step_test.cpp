// The self-update step of start-up: its log lines for each outcome, the
// restart into the replaced program, and the window still opening when the
// release store cannot be reached.
#include "self_update_step.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/s3_store.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

// Lets the start-up test copy this process's environment for the installer it spawns.
extern char** environ;

namespace nimbrel::installer {
namespace {

// A file that cannot be opened yields an empty string rather than an exception, which the
// ASSERT_FALSE(probe.empty()) checks rely on.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses the same device:inode format the restart probe writes, so the test can check that the
// restarted program inherited this process's stdin.
std::string stdin_identity() {
  struct stat seen {};
  if (::fstat(STDIN_FILENO, &seen) != 0) return "closed";
  return std::to_string(seen.st_dev) + ":" + std::to_string(seen.st_ino);
}

// Reads the probe's report once it is there; the probe runs detached, so
// there is no process to wait for. Gives up after a generous bound.
std::map<std::string, std::string> await_report(const std::filesystem::path& report) {
  // Polls every 10 ms, 1000 times at most, which is about 10 seconds. The probe renames a finished
  // file into place, so once the file exists it is complete.
  for (int attempt = 0; attempt < 1000 && !std::filesystem::exists(report); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Splits each line at its first '=', so "arguments=0" gives key "arguments" and value "0". Lines
  // without '=' are dropped, and a report that never appeared gives an empty map.
  std::map<std::string, std::string> values;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Keeps only installer-target messages, in logging order, so lines from other targets cannot break
// the exact list comparisons.
std::vector<std::string> installer_messages(const test::LogCapture& log) {
  std::vector<std::string> messages;
  for (const auto& event : log.events()) {
    if (event.target == log::targets::kInstaller) messages.push_back(event.message);
  }
  return messages;
}

class SelfUpdateStep : public ::testing::Test {
 protected:
  // store is built from objects.path(), which works because objects is declared before store. A
  // failed key generation leaves key default-constructed, so signing or verification fails later.
  // The program folder holds the executable and is also the staging root. The report path is
  // exported so the detached probe, which inherits the environment, writes where report() looks.
  SelfUpdateStep() : store(objects.path()) {
    auto generated = common::generate_signing_key();
    EXPECT_TRUE(generated.has_value());
    if (generated) key = *generated;
    settings.store.base_url = store.base_url();
    settings.store.http.extra_root_pem = test::TestPki::shared().ca_pem();
    settings.public_key_base64 = common::encode_base64(key.public_key);
    settings.executable = program.path() / "nimbrel-installer";
    settings.staging_root = program.path();
    ::setenv("NIMBREL_TEST_RESTART_REPORT", report().c_str(), 1);
  }

  // The program to be replaced; its permissions carry over to the new build.
  void install_running_program(std::filesystem::perms permissions) {
    { std::ofstream(*settings.executable) << "the running build"; }
    // Set explicitly because the new build takes over these permissions; the fatal-restart test
    // depends on leaving out the execute bit.
    std::filesystem::permissions(*settings.executable, permissions);
  }

  // The version sits inside the archive name and the zip holds a single installer.exe. It is
  // signed with the fixture key, so it verifies against settings.public_key_base64.
  void publish_installer(const std::string& version, const std::string& executable) {
    const std::string name = "quorvane-nimbrel-installer-" + version + "-windows.zip";
    test::write_zip(objects / name, {{"installer.exe", executable}});
    ASSERT_TRUE(common::sign_archive_file(objects / name, key).has_value());
  }

  std::filesystem::path report() const { return program / "restart-report"; }

  test::TempDir objects;
  test::TempDir program;
  test::S3TestStore store;
  common::SigningKey key;
  std::ostringstream console_text;
  common::ConsoleReporter console{console_text};
  common::UpdateSettings settings;
};

// Publishes 1.2.4, a version the other test shows is treated as newer than the running build. It
// expects Exit, the probe's bytes at the executable path, and a restart with no arguments, stdout
// and stderr on /dev/null, and the test's own stdin.
TEST_F(SelfUpdateStep, NewerBuildReplacesTheProgramAndRestartsItWithoutArguments) {
  install_running_program(std::filesystem::perms::owner_all);
  const std::string probe = read_bytes(NIMBREL_TEST_RESTART_PROBE);
  ASSERT_FALSE(probe.empty());
  publish_installer("1.2.4", probe);
  test::LogCapture log;

  EXPECT_EQ(update_installer(console, settings), AfterUpdate::Exit);

  EXPECT_EQ(installer_messages(log),
            (std::vector<std::string>{"Checking for installer updates",
                                      "ui updated, restarting installer"}));
  EXPECT_EQ(read_bytes(*settings.executable), probe);
  // The restart is detached, so the only sign it happened is the report file.
  const auto started = await_report(report());
  ASSERT_FALSE(started.empty()) << "the replaced program was not started";
  EXPECT_EQ(started.at("arguments"), "0");
  EXPECT_EQ(started.at("stdout_null"), "1");
  EXPECT_EQ(started.at("stderr_null"), "1");
  EXPECT_EQ(started.at("stdin"), stdin_identity());
}

TEST_F(SelfUpdateStep, NoNewerBuildOrAFailureOpensTheWindow) {
  struct Case {
    std::string name;
    std::vector<std::string> published;  // versions in the store
    bool reachable;
    std::vector<std::string> messages;
  };
  // 1.2.3 counts as the same version as the running build, so neither published version triggers
  // an update.
  const std::vector<Case> cases = {
      {"empty store", {}, true, {"Checking for installer updates"}},
      {"only older and the same", {"1.2.2", "1.2.3"}, true, {"Checking for installer updates"}},
      {"store refuses the connection",
       {},
       false,
       {"Checking for installer updates", "Failed to update installer: "}},
  };
  // One refused port serves every case; only the unreachable case points the store at it.
  const test::RefusedPort refused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store and rewrites the running program for each case, so archives and files left
    // by an earlier case cannot affect the next one.
    for (const auto& entry : std::filesystem::directory_iterator(objects.path())) {
      std::filesystem::remove(entry.path());
    }
    install_running_program(std::filesystem::perms::owner_all);
    for (const std::string& version : c.published) publish_installer(version, "build " + version);
    // The copy keeps the refused URL from leaking into later cases through the shared settings.
    common::UpdateSettings attempt = settings;
    if (!c.reachable) attempt.store.base_url = refused.base_url();
    test::LogCapture log;

    EXPECT_EQ(update_installer(console, attempt), AfterUpdate::OpenWindow);

    std::vector<std::string> messages = installer_messages(log);
    ASSERT_EQ(messages.size(), c.messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Compares prefixes because the failure line ends with a cause that varies.
      EXPECT_TRUE(messages[i].starts_with(c.messages[i])) << messages[i];
    }
    if (!c.reachable) {
      EXPECT_GT(messages.back().size(), c.messages.back().size()) << "the cause is shown";
      EXPECT_EQ(log.events().back().level, log::Level::Error);
    }
    EXPECT_EQ(read_bytes(*settings.executable), "the running build");
    // No report means nothing was restarted.
    EXPECT_FALSE(std::filesystem::exists(report()));
  }
}

TEST_F(SelfUpdateStep, AStoreThatNeverFinishesStillLetsTheWindowOpen) {
  install_running_program(std::filesystem::perms::owner_all);
  // The server keeps sending chunks every 50 ms and never ends the response, so only the 1-second
  // time limit stops the download. That yields the timeout error checked below.
  test::RawHttpsServer endless([](test::RawExchange& exchange) {
    test::send_chunks_forever(exchange, std::chrono::milliseconds(50));
  });
  settings.store.base_url = endless.base_url();
  settings.time_limit = std::chrono::seconds(1);
  test::LogCapture log;

  EXPECT_EQ(update_installer(console, settings), AfterUpdate::OpenWindow);

  const std::vector<std::string> messages = installer_messages(log);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Checking for installer updates");
  EXPECT_TRUE(
      messages[1].starts_with("Failed to update installer: HttpError: Timeout was reached: "))
      << messages[1];
  EXPECT_EQ(read_bytes(*settings.executable), "the running build");
}

TEST_F(SelfUpdateStep, RestartThatCannotStartIsFatal) {
  // The threadsafe style re-runs the test binary to reach the death statement instead of forking
  // the current, possibly threaded, process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Replaced with the running file's permissions: readable, not runnable.
  install_running_program(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  publish_installer("1.2.4", "not a program");
  // The replacement is not executable, so starting it fails. update_installer must exit with code
  // 101 and print the message to stderr.
  EXPECT_EXIT(update_installer(console, settings), ::testing::ExitedWithCode(101),
              "Failed to restart installer: ");
}

// Start-up as a process: with the store out of reach the error is logged and
// the window opens all the same, announced by the start line right after.
TEST(StartUpUpdate, UnreachableStoreIsLoggedAndTheWindowStillOpens) {
  test::TempDir product;
  const test::RefusedPort refused;
  auto key = common::generate_signing_key();
  ASSERT_TRUE(key.has_value());
  const std::map<std::string, std::string> changes = {
      {"NIMBREL_TEST_PRODUCT_DIR", product.path().string()},
      {"NIMBREL_TEST_FIRST_FRAME", "close"},
      {"NIMBREL_TEST_RELEASE_STORE_URL", refused.base_url()},
      {"NIMBREL_TEST_RELEASE_PUBLIC_KEY", common::encode_base64(key->public_key)},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"NO_COLOR", "1"},
  };
  // Copies the inherited environment except the overridden names and NIMBREL_LOG, so the caller's
  // log setting cannot change what is logged, then appends the overrides.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line(*entry);
    const std::string name = line.substr(0, line.find('='));
    if (!changes.contains(name) && name != "NIMBREL_LOG") env.push_back(line);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings in env, so env must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);

  const std::filesystem::path out = product / "stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's stdout to a file in the product folder, whose tail must be "first-frame".
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = NIMBREL_INSTALLER_TEST_BUILD;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(read_bytes(out).ends_with("first-frame\n")) << read_bytes(out);

  const std::filesystem::path logs = product / "data" / "logs" / "installer";
  std::vector<std::string> lines;
  // Collects only installer lines from every log file, in file order.
  for (const auto& file : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" nimbrel_installer: ") != std::string::npos) lines.push_back(line);
    }
  }
  // In order, the lines must be the update check at INFO, the failure at ERROR, then the start
  // line at INFO.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("  INFO nimbrel_installer: Checking for installer updates"))
      << lines[0];
  EXPECT_NE(lines[1].find(" ERROR nimbrel_installer: Failed to update installer: "),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("  INFO nimbrel_installer: Starting Quorvane Nimbrel ui 1.2.3"))
      << lines[2];
  // A build without a release key (this one) says so right after the start
  // line; a release build says nothing there.
  if constexpr (build::kDevelopmentBuild) {
    // A development build must follow the start line with the warning.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[3].find("  WARN nimbrel_installer: This is a development build without a "
                            "release key: it cannot update itself or install a service archive, "
                            "and is not for shipping"),
              std::string::npos)
        << lines[3];
  } else if (lines.size() > 3) {
    // A release build may log more lines, but the fourth must not mention a development build.
    EXPECT_EQ(lines[3].find("development build"), std::string::npos) << lines[3];
  }
}

}  // namespace
}  // namespace nimbrel::installer
