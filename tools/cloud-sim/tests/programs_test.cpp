// The two programs as processes: the simulator's executable and the demo
// service it publishes, each stopped by a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "nimbrel/installer/api_request.hpp"
#include "sim_fixture.hpp"

namespace nimbrel::cloud_sim::test {
namespace {

// A child process with its stdout on a pipe, started with SIGINT ignored as a
// shell starts background jobs.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      signal(SIGINT, SIG_IGN);
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    output_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) fclose(output_);
  }

  std::string read_line() {
    char buffer[4096];
    if (fgets(buffer, sizeof buffer, output_) == nullptr) return {};
    return buffer;
  }
  // The exit code, or -signal when a signal ended it.
  int stop(int signal_number) {
    kill(pid_, signal_number);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  bool reaped_ = false;
};

class ProgramsTest : public ::testing::TestWithParam<int> {};

TEST_P(ProgramsTest, DemoServiceAnnouncesItselfAndStopsCleanly) {
  Child service({default_demo_service_path().string()});
  EXPECT_THAT(service.read_line(), ::testing::StartsWith("nimbrel demo service started"));
  EXPECT_EQ(service.stop(GetParam()), 0);
}

TEST_P(ProgramsTest, SimulatorServesUntilStopped) {
  nimbrel::test::TempDir state;
  Child simulator(
      {NIMBREL_CLOUD_SIM_PROGRAM, "--state", state.path().string(), "--site-ports", "0,0"});
  // The last line of the address block says it serves; addresses.json exists by then.
  std::string line;
  for (int i = 0; i < 50 && line.find("Serving") == std::string::npos; ++i)
    line = simulator.read_line();
  ASSERT_THAT(line, ::testing::HasSubstr("Serving"));

  const auto addresses = nlohmann::json::parse(read_file(state / "addresses.json"));
  common::HttpClientOptions http;
  http.extra_root_pem = read_file(addresses["ca_file"].get<std::string>());
  auto sites = installer::api_request::fetch_sites(std::string(kDefaultClientId),
                                                   addresses["portal"].get<std::string>(), http);
  ASSERT_TRUE(sites.has_value()) << sites.error().display_text();
  EXPECT_EQ(nlohmann::json(*sites), addresses["sites"]);
  EXPECT_EQ(sites->size(), 2u);
  EXPECT_THAT(simulator.read_line(),
              ::testing::MatchesRegex("portal GET /api/customer/fqdns/[-0-9a-f]+ 200\n"));

  EXPECT_EQ(simulator.stop(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramsTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace
}  // namespace nimbrel::cloud_sim::test
