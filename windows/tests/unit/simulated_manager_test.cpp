// The simulated service manager with real detached processes, alone and
// under NimbrelInstaller.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "copying_download.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/windows/command_line.hpp"
#include "nimbrel/windows/installer.hpp"
#include "nimbrel/windows/simulated_service_manager.hpp"

namespace nimbrel::windows {
namespace {

using common::ConnectorServiceState;
namespace fs = std::filesystem;

const std::string kTestService = NIMBREL_TEST_LINUX_SERVICE;
const std::string kOpenRefused =
    "Failed to open service: IO error in winapi call, this may be a result of not running as "
    "administrator";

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

// Waits (in real time, bounded) for something the processes decide, such as
// a stopped service being noticed. The bound only keeps a broken run from
// hanging; no assertion depends on how long it took.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

// The wait of the installer runs on a clock that jumps a second per pause,
// with a short real pause so the processes can move on.
WaitClock quick_clock(std::shared_ptr<std::chrono::steady_clock::time_point> now) {
  return WaitClock{
      .now = [now] { return *now; },
      .sleep =
          [now](std::chrono::milliseconds pause) {
            *now += pause;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          },
  };
}

class SimulatedManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave no process behind, whatever the test did.
    for (const auto& name : names_) {
      auto view = manager_->find(name);
      if (view && *view && (*view)->process_id) ::kill(*(*view)->process_id, SIGKILL);
    }
  }

  std::string name(std::string base) {
    names_.push_back(base);
    return base;
  }

  // A back-end whose download copies the program into the data folder.
  NimbrelInstaller installer(const std::string& service_name, const fs::path& program,
                             const fs::path& data_folder) {
    return NimbrelInstaller(manager_,
                            SharedOperations{
                                .download_binary = testing::copying_download(program, data_folder),
                                .create_self_signed_certificate =
                                    [data_folder] {
                                      fs::create_directories(data_folder / "certs");
                                      std::ofstream(data_folder / "certs" / "cert.pem")
                                          << "certificate";
                                      return common::OperationResult{};
                                    },
                            },
                            InstallerOptions{.service_name = service_name,
                                             .display_name = "Display " + service_name,
                                             .clock = quick_clock(now_)});
  }

  PortResult<Handle> create(const std::string& service_name, const std::string& command_line) {
    auto manager =
        manager_->open_manager(access::kScManagerConnect | access::kScManagerCreateService);
    if (!manager) return std::unexpected(manager.error());
    auto service = manager_->create_service(*manager,
                                            ServiceEntry{.name = service_name,
                                                         .display_name = "Display " + service_name,
                                                         .start_type = kServiceDemandStart,
                                                         .command_line = command_line},
                                            access::kServiceStart | access::kServiceStop |
                                                access::kServiceQueryStatus | access::kDelete |
                                                access::kServiceChangeConfig);
    manager_->close(*manager);
    return service;
  }

  pid_t process_of(const std::string& service_name) {
    auto view = manager_->find(service_name);
    EXPECT_TRUE(view && *view && (*view)->process_id);
    return (view && *view && (*view)->process_id) ? *(*view)->process_id : 0;
  }

  nimbrel::test::TempDir temp_;
  std::shared_ptr<SimulatedServiceManager> manager_ =
      std::make_shared<SimulatedServiceManager>(temp_ / "services");
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::vector<std::string> names_;
};

TEST_F(SimulatedManagerTest, MissingServiceIsNotInstalledAndCannotBeControlled) {
  auto back_end = installer(name("absent"), kTestService, temp_ / "data");
  EXPECT_EQ(back_end.status(), ConnectorServiceState::NotInstalled);
  EXPECT_EQ(back_end.start(), std::unexpected(kOpenRefused));
  EXPECT_EQ(back_end.stop(), std::unexpected(kOpenRefused));
  EXPECT_EQ(back_end.uninstall(), std::unexpected(kOpenRefused));
}

TEST_F(SimulatedManagerTest, InstallRunsTheServiceThroughItsWholeLife) {
  const std::string service = name("nimbrel-life");
  const fs::path data = temp_ / "data with blanks";
  auto back_end = installer(service, kTestService, data);

  ASSERT_EQ(back_end.install(), common::OperationResult{});
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Running);
  auto view = manager_->find(service);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->display_name, "Display " + service);
  EXPECT_EQ((*view)->description, "Quorvane nimbrel for internal integrations");
  EXPECT_EQ((*view)->command_line, quote_command_line_word((data / "nimbrel.exe").string()));
  EXPECT_EQ((*view)->command_line.front(), '"');
  EXPECT_EQ((*view)->start_type, kServiceAutoStart);
  const pid_t first = process_of(service);
  EXPECT_TRUE(alive(first));

  // A second installer process sees the same registry.
  SimulatedServiceManager other(temp_ / "services");
  auto other_view = other.find(service);
  ASSERT_TRUE(other_view && *other_view);
  EXPECT_EQ((*other_view)->current_state, state::kRunning);

  // The running program cannot be replaced, as on Windows.
  EXPECT_EQ(back_end.install(),
            std::unexpected(std::string("Failed to download binary: Failed to create binary file: "
                                        "Text file busy")));
  EXPECT_EQ(process_of(service), first) << "the running entry is left as it was";

  ASSERT_EQ(back_end.stop(), common::OperationResult{});
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Stopped);
  EXPECT_TRUE(eventually([&] { return !alive(first); }));

  // Stopped, the program is written again and the existing entry is kept.
  EXPECT_EQ(back_end.install(),
            std::unexpected(std::string("Failed to create service: IO error in winapi call")));
  EXPECT_EQ(manager_->find(service).value()->command_line, (*view)->command_line);
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Stopped);
  EXPECT_EQ(back_end.stop(),
            std::unexpected(std::string("Failed to stop service: IO error in winapi call")));

  ASSERT_EQ(back_end.start(), common::OperationResult{});
  const pid_t second = process_of(service);
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(back_end.start(),
            std::unexpected(std::string("Failed to start service: IO error in winapi call")));

  ASSERT_EQ(back_end.uninstall(), common::OperationResult{});
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::NotInstalled; }));
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(fs::exists(data / "nimbrel.exe")) << "uninstall touches no file";
  EXPECT_TRUE(fs::exists(data / "certs" / "cert.pem"));
}

TEST_F(SimulatedManagerTest, ServiceThatDiesAtOnceTimesOutAndShowsStopped) {
  const std::string service = name("nimbrel-dies");
  auto back_end = installer(service, "/bin/true", temp_ / "data");
  EXPECT_EQ(
      back_end.install(),
      std::unexpected(std::string("Failed to start service: Failed to start service: Timed out")));
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::Stopped; }));
  auto view = manager_->find(service);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->description, "Quorvane nimbrel for internal integrations");
}

TEST_F(SimulatedManagerTest, NameTakenByAnotherProgramIsLeftAlone) {
  const std::string service = name("nimbrel-taken");
  const std::string other_program = quote_command_line_word(kTestService) + " --other";
  auto existing = create(service, other_program);
  ASSERT_TRUE(existing);
  manager_->close(*existing);

  auto back_end = installer(service, kTestService, temp_ / "data");
  EXPECT_EQ(back_end.install(),
            std::unexpected(std::string("Failed to create service: IO error in winapi call")));
  auto view = manager_->find(service);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->command_line, other_program);
  EXPECT_EQ((*view)->current_state, state::kStopped);
}

TEST_F(SimulatedManagerTest, ServiceIgnoringTheStopControlTimesOut) {
  const std::string service = name("nimbrel-stubborn");
  auto created = create(service, quote_command_line_word(kTestService) + " --ignore-term");
  ASSERT_TRUE(created);
  manager_->close(*created);
  auto back_end = installer(service, kTestService, temp_ / "data");
  ASSERT_EQ(back_end.start(), common::OperationResult{});
  EXPECT_EQ(back_end.stop(), std::unexpected(std::string("Failed to stop service: Timed out")));
  EXPECT_EQ(back_end.status(), ConnectorServiceState::StopPending);
  const pid_t pid = process_of(service);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::Stopped; }));
}

TEST_F(SimulatedManagerTest, StartOfAMissingProgramFails) {
  const std::string service = name("nimbrel-missing-program");
  auto created = create(service, (temp_ / "nowhere" / "nimbrel.exe").string());
  ASSERT_TRUE(created);
  EXPECT_EQ(manager_->start_service(*created, {}), std::unexpected(error::kFileNotFound));
  manager_->close(*created);
  auto back_end = installer(service, kTestService, temp_ / "data");
  EXPECT_EQ(back_end.start(),
            std::unexpected(std::string("Failed to start service: IO error in winapi call")));
}

// The manager's own answers, as the real one gives them.
TEST_F(SimulatedManagerTest, AnswersWithTheSystemErrorCodes) {
  const std::string service = name("nimbrel-codes");
  auto handle = create(service, quote_command_line_word(kTestService));
  ASSERT_TRUE(handle);
  auto manager = manager_->open_manager(access::kScManagerConnect);
  ASSERT_TRUE(manager);

  EXPECT_EQ(manager_->open_service(*manager, "nimbrel-nothing", access::kServiceQueryStatus),
            std::unexpected(error::kServiceDoesNotExist));
  EXPECT_EQ(manager_->open_service(*manager, "", access::kServiceQueryStatus),
            std::unexpected(error::kInvalidName));
  EXPECT_EQ(manager_->open_service(Handle{999}, service, access::kServiceQueryStatus),
            std::unexpected(error::kInvalidHandle));
  EXPECT_EQ(manager_->create_service(
                *manager, ServiceEntry{.name = "x", .display_name = "x", .command_line = "x"},
                access::kServiceQueryStatus),
            std::unexpected(error::kAccessDenied))
      << "creating needs SC_MANAGER_CREATE_SERVICE";
  EXPECT_EQ(create(service, "/bin/true"), std::unexpected(error::kServiceExists));
  EXPECT_EQ(create("NIMBREL-CODES", "/bin/true"), std::unexpected(error::kServiceExists))
      << "names ignore case";
  auto clash = manager_->open_manager(access::kScManagerCreateService);
  ASSERT_TRUE(clash);
  EXPECT_EQ(manager_->create_service(*clash,
                                     ServiceEntry{.name = "other",
                                                  .display_name = "Display " + service,
                                                  .command_line = "/bin/true"},
                                     access::kServiceQueryStatus),
            std::unexpected(error::kDuplicateServiceName));
  manager_->close(*clash);

  auto query_only = manager_->open_service(*manager, service, access::kServiceQueryStatus);
  ASSERT_TRUE(query_only);
  EXPECT_EQ(manager_->start_service(*query_only, {}), std::unexpected(error::kAccessDenied));
  EXPECT_EQ(manager_->delete_service(*query_only), std::unexpected(error::kAccessDenied));
  EXPECT_EQ(manager_->control_stop(*handle), std::unexpected(error::kServiceNotActive));

  ASSERT_TRUE(manager_->start_service(*handle, {}));
  EXPECT_EQ(manager_->start_service(*handle, {}), std::unexpected(error::kServiceAlreadyRunning));
  EXPECT_EQ(manager_->query_status(*handle), state::kStartPending);
  EXPECT_EQ(manager_->query_status(*handle), state::kRunning);
  const pid_t pid = process_of(service);

  // Deletion: marked while running or while a handle is open, gone after.
  ASSERT_TRUE(manager_->delete_service(*handle));
  EXPECT_EQ(manager_->delete_service(*handle), std::unexpected(error::kServiceMarkedForDelete));
  EXPECT_EQ(create(service, "/bin/true"), std::unexpected(error::kServiceMarkedForDelete));
  ASSERT_TRUE(manager_->control_stop(*handle));
  EXPECT_TRUE(eventually([&] { return manager_->query_status(*handle) == state::kStopped; }));
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(manager_->find(service).value().has_value()) << "handles are still open";
  manager_->close(*handle);
  EXPECT_TRUE(manager_->find(service).value().has_value()) << "one handle is still open";
  manager_->close(*query_only);
  EXPECT_FALSE(manager_->find(service).value().has_value());
  manager_->close(*manager);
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
    EXPECT_EQ(manager->open_manager(access::kScManagerConnect), std::unexpected(row.expected));
    NimbrelInstaller back_end(manager, SharedOperations{});
    EXPECT_EQ(back_end.status(),
              std::unexpected(
                  std::string("Failed to connect to service manager: IO error in winapi call")));
  }
}

}  // namespace
}  // namespace nimbrel::windows
