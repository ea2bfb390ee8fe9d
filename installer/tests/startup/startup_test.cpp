// Start-up as the user meets it: the program run as a process with its
// product folder in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nimbrel/test/files.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/tls.hpp"

extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

// Runs the test build with the current environment changed by `changes`
// (nullopt removes a variable) and waits for it.
Outcome run_installer(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line(*entry);
    if (!changes.contains(line.substr(0, line.find('=')))) env.push_back(line);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    char* argv[] = {const_cast<char*>(NIMBREL_INSTALLER_TEST_BUILD), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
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

// The variables every run sets: a closed window after the first frame on
// the offscreen platform, no colour, no filter, and the unreachable store.
std::map<std::string, std::optional<std::string>> base_env(const nimbrel::test::TempDir& product) {
  return {{"NIMBREL_TEST_PRODUCT_DIR", product.path().string()},
          {"NIMBREL_TEST_FIRST_FRAME", "close"},
          {"NIMBREL_TEST_RELEASE_STORE_URL", unreachable_store().base_url()},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"NO_COLOR", "1"},
          {"NIMBREL_LOG", std::nullopt}};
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
  const std::vector<std::regex> expected = {
      std::regex(stamp + " INFO nimbrel_installer: Checking for installer updates"),
      std::regex(stamp + "ERROR nimbrel_installer: Failed to update installer: .+"),
      std::regex(stamp + " INFO nimbrel_installer: Starting Quorvane Nimbrel ui 1\\.2\\.3"),
  };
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
  env["NIMBREL_TEST_PRODUCT_DIR"] = (temp / "product").string();
  const Outcome outcome = run_installer(env);
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_NE(outcome.err.find("log dir to be created: "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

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
    env["NIMBREL_TEST_EXTRA_ROOT_PEM"] = nimbrel::test::TestPki::shared().ca_file().string();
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

// No display for the xcb platform: Qt would abort; the program reports the
// toolkit's reason and ends with 1.
TEST(StartUp, PlatformThatCannotStartEndsWithOneAndTheReason) {
  nimbrel::test::TempDir product;
  auto env = base_env(product);
  env["QT_QPA_PLATFORM"] = "xcb";
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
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
