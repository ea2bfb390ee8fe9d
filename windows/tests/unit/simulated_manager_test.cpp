// The simulated service manager with real detached processes: the suite
// every manager passes, then what only the simulated one does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/windows/command_line.hpp"
#include "nimbrel/windows/installer.hpp"
#include "nimbrel/windows/simulated_service_manager.hpp"
#include "service_manager_suite.hpp"

namespace nimbrel::windows {
namespace {

using common::ConnectorServiceState;
using common::OperationResult;
using testing::error_of;
using testing::eventually;
using testing::jumping_clock;
using testing::kNoError;
using testing::outcome;
using testing::ProcessId;
using testing::responsive_clock;
using testing::ServiceManagerSuite;
namespace fs = std::filesystem;

const fs::path kTestService = NIMBREL_TEST_LINUX_SERVICE;

// A process that has ended but is not yet reaped by its new parent counts as
// gone.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z' &&
         line[name_end + 2] != 'X';
}

class SimulatedManager final : public testing::ManagerUnderTest {
 public:
  std::shared_ptr<ServiceManagerPort> port() override { return manager_; }
  const fs::path& folder() const override { return temp_.path(); }
  fs::path service_program() const override { return kTestService; }
  std::string stubborn_command_line() const override {
    return quote_command_line_word(kTestService.string()) + " --ignore-term";
  }

  std::optional<testing::StoredEntry> read_entry(const std::string& name) override {
    auto view = manager_->find(name);
    if (!view || !*view) return std::nullopt;
    const auto& service = **view;
    return testing::StoredEntry{
        .display_name = service.display_name,
        .description = service.description,
        .command_line = service.command_line,
        .service_type = service.service_type,
        .start_type = service.start_type,
        .error_control = service.error_control,
        .account = std::nullopt,
    };
  }
  std::optional<ProcessId> process_of(const std::string& name) override {
    auto view = manager_->find(name);
    if (!view || !*view || !(*view)->process_id) return std::nullopt;
    return static_cast<ProcessId>(*(*view)->process_id);
  }
  bool process_alive(ProcessId process) override { return alive(static_cast<pid_t>(process)); }
  // This manager sees a service stop when its process ends, however it ends.
  void end_stubborn(const std::string& name) override { kill(name); }
  // The registry goes with the folder; only the processes need an end.
  void remove(const std::string& name) override { kill(name); }

  SimulatedServiceManager& simulated() { return *manager_; }

 private:
  void kill(const std::string& name) {
    if (const auto process = process_of(name)) ::kill(static_cast<pid_t>(*process), SIGKILL);
  }

  nimbrel::test::TempDir temp_;
  std::shared_ptr<SimulatedServiceManager> manager_ =
      std::make_shared<SimulatedServiceManager>(temp_ / "services");
};

INSTANTIATE_TEST_SUITE_P(Simulated, ServiceManagerSuite,
                         ::testing::Values(testing::ManagerKind{
                             "Simulated", [] { return std::make_unique<SimulatedManager>(); }}),
                         testing::manager_kind_name);

// What the real manager does too, but the suite cannot ask of both: a second
// installer process, a program replaced while it runs, a program that ends
// at once, and the order of the states it reports.
class SimulatedManagerTest : public ::testing::Test {
 protected:
  SimulatedManager manager_;
  testing::ServiceNames names_{manager_};
};

TEST_F(SimulatedManagerTest, RunningServiceIsSeenByAnotherInstallerAndCannotBeReplaced) {
  const std::string service = names_.make("shared");
  auto back_end = testing::installer_over(manager_, service, kTestService,
                                          manager_.folder() / "data", responsive_clock());
  ASSERT_EQ(outcome(back_end.install()), "ok");
  const auto first = manager_.process_of(service);
  ASSERT_TRUE(first);

  SimulatedServiceManager other(manager_.folder() / "services");
  auto other_view = other.find(service);
  ASSERT_TRUE(other_view && *other_view);
  EXPECT_EQ((*other_view)->current_state, state::kRunning);

  // The running program cannot be replaced, as on Windows.
  EXPECT_EQ(outcome(back_end.install()),
            "Failed to download binary: Failed to create binary file: "
            "Text file busy");
  EXPECT_EQ(manager_.process_of(service), first) << "the running entry is left as it was";
}

// Windows refuses the start request itself when the program ends before it
// reaches its dispatcher; a plain process gives no such signal, so here the
// wait sees the start pending, then stopped, and times out.
TEST_F(SimulatedManagerTest, ServiceThatDiesAtOnceTimesOutAndShowsStopped) {
  const std::string service = names_.make("dies");
  auto back_end = testing::installer_over(manager_, service, "/bin/true",
                                          manager_.folder() / "data", jumping_clock());
  EXPECT_EQ(outcome(back_end.install()),
            "Failed to start service: Failed to start service: Timed out");
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::Stopped; }));
  const auto entry = manager_.read_entry(service);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->description, "Quorvane nimbrel for internal integrations");
}

// A made-up handle is undefined on Windows; the simulation names it invalid.
// A start shows once as pending, as a real service does while it starts.
TEST_F(SimulatedManagerTest, AnswersAnUnknownHandleAndAPendingStart) {
  const std::string service = names_.make("pending");
  ASSERT_EQ(error_of(testing::create_directly(manager_.simulated(), service,
                                              quote_command_line_word(kTestService.string()))),
            kNoError);
  auto& port = manager_.simulated();
  auto manager = port.open_manager(access::kScManagerConnect);
  ASSERT_TRUE(manager);
  auto handle =
      port.open_service(*manager, service, access::kServiceStart | access::kServiceQueryStatus);
  ASSERT_TRUE(handle);
  EXPECT_EQ(error_of(port.open_service(Handle{999}, service, access::kServiceQueryStatus)),
            error::kInvalidHandle);
  ASSERT_EQ(error_of(port.start_service(*handle, {})), kNoError);
  EXPECT_EQ(port.query_status(*handle), state::kStartPending);
  EXPECT_EQ(port.query_status(*handle), state::kRunning);
  port.close(*handle);
  port.close(*manager);
}

// A registry the manager cannot use refuses the connection, as the real
// manager does for a caller without rights.
TEST(SimulatedManagerRegistry, UnusableRegistryRefusesTheConnection) {
  struct Case {
    const char* situation;
    std::function<fs::path(const fs::path&)> prepare;  // returns the manager's folder
    SystemError expected;
  };
  std::vector<Case> cases = {
      {"registry is not JSON",
       [](const fs::path& root) {
         fs::create_directories(root / "services");
         std::ofstream(root / "services" / "services.json") << "{ not json";
         return root / "services";
       },
       error::kDatabaseDoesNotExist},
      {"registry lacks its members",
       [](const fs::path& root) {
         fs::create_directories(root / "services");
         std::ofstream(root / "services" / "services.json") << R"({"services": 3})";
         return root / "services";
       },
       error::kDatabaseDoesNotExist},
      {"folder is a file",
       [](const fs::path& root) {
         std::ofstream(root / "occupied") << "x";
         return root / "occupied";
       },
       error::kDatabaseDoesNotExist},
  };
  if (::geteuid() != 0) {  // root writes everywhere
    cases.push_back({"folder without write access",
                     [](const fs::path& root) {
                       fs::create_directories(root / "services");
                       fs::permissions(root / "services",
                                       fs::perms::owner_read | fs::perms::owner_exec);
                       return root / "services";
                     },
                     error::kAccessDenied});
  }
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    nimbrel::test::TempDir root;
    auto manager = std::make_shared<SimulatedServiceManager>(row.prepare(root.path()));
    EXPECT_EQ(error_of(manager->open_manager(access::kScManagerConnect)), row.expected);
    NimbrelInstaller back_end(manager, SharedOperations{});
    EXPECT_EQ(outcome(back_end.status()),
              "Failed to connect to service manager: IO error in winapi call");
  }
}

}  // namespace
}  // namespace nimbrel::windows
