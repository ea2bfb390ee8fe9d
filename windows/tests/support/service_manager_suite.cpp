// The scenarios every service manager must pass the same way, through the
// port and through NimbrelInstaller over it.
#include "service_manager_suite.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>

#include "copying_download.hpp"
#include "nimbrel/windows/command_line.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace nimbrel::windows::testing {

namespace fs = std::filesystem;
using common::ConnectorServiceState;
using common::OperationResult;

// Only sleep is replaced: whatever pause the installer asks for, it sleeps 50 ms of real time, so
// polling loops check often and finish soon after the manager changes state.
WaitClock responsive_clock() {
  return WaitClock{
      .sleep =
          [](std::chrono::milliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          },
  };
}

// Simulated time: each sleep advances the shared time point by the requested pause but sleeps only
// 20 ms of real time. For example, a wait with a 30-second limit that polls once per second runs
// out after 30 sleeps, about 600 ms of real time.
WaitClock jumping_clock() {
  // A shared_ptr lets both lambdas, and every copy of the clock, read and advance the same time
  // point.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return WaitClock{
      .now = [now] { return *now; },
      .sleep =
          [now](std::chrono::milliseconds pause) {
            *now += pause;
            // A short real sleep still lets the manager and the service process make progress
            // between polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          },
  };
}

// Reducing results to one string lets expectations compare either "ok" or the installer's exact
// error text.
std::string outcome(const OperationResult& result) {
  return result ? "ok" : result.error();
}

// A state becomes its display text, such as "Running", and an error becomes its message.
std::string outcome(const std::expected<ConnectorServiceState, std::string>& state) {
  return state ? std::string(common::display_text(*state)) : state.error();
}

// Copying the u8string byte by byte gives UTF-8 on every platform, which is how the tests compare
// command lines with what the manager stores.
std::string path_text(const fs::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// The installer built here downloads by copying the test program into data_folder and writes a
// fixed certificate file, so install needs no network. Display names follow the pattern "Display "
// plus the service name.
NimbrelInstaller installer_over(ManagerUnderTest& manager, const std::string& service_name,
                                const fs::path& program, const fs::path& data_folder,
                                WaitClock clock) {
  return NimbrelInstaller(manager.port(),
                          SharedOperations{
                              .download_binary = copying_download(program, data_folder),
                              .create_self_signed_certificate =
                                  [data_folder] {
                                    // The certificate is written under data_folder/certs; the
                                    // lifecycle test checks that uninstall leaves it in place.
                                    fs::create_directories(data_folder / "certs");
                                    std::ofstream(data_folder / "certs" / "cert.pem")
                                        << "certificate";
                                    return OperationResult{};
                                  },
                          },
                          InstallerOptions{.service_name = service_name,
                                           .display_name = "Display " + service_name,
                                           .clock = std::move(clock)});
}

// Creates a demand-start entry through the port alone, bypassing the installer, for tests that
// need a name already taken or a command line of their own choosing. Both handles are closed on
// every path before the create error is reported.
PortResult<void> create_directly(ServiceManagerPort& port, const std::string& service_name,
                                 const std::string& command_line) {
  auto manager = port.open_manager(access::kScManagerConnect | access::kScManagerCreateService);
  if (!manager) return std::unexpected(manager.error());
  auto service = port.create_service(*manager,
                                     ServiceEntry{.name = service_name,
                                                  .display_name = "Display " + service_name,
                                                  .start_type = kServiceDemandStart,
                                                  .command_line = command_line},
                                     access::kServiceQueryStatus);
  // The service handle is closed before the manager handle. An open handle keeps a deleted entry
  // alive, as the error-code test shows.
  if (service) port.close(*service);
  port.close(*manager);
  if (!service) return std::unexpected(service.error());
  return {};
}

// Every name made is removed when the test ends, including when an ASSERT has cut the test short.
ServiceNames::~ServiceNames() {
  for (const auto& name : names_) manager_.remove(name);
}

// A name joins the base, the process id and a running counter. For example, the third name made in
// process 4242 with base "life" is "nimbrel-life-4242-2", so concurrent test processes and
// repeated cases never share an entry.
std::string ServiceNames::make(const std::string& base) {
  // The counter is static, so all ServiceNames objects in one process draw from the same sequence.
  static std::atomic<int> counter{0};
#ifdef _WIN32
  const auto process = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto process = static_cast<unsigned long>(::getpid());
#endif
  names_.push_back("nimbrel-" + base + "-" + std::to_string(process) + "-" +
                   std::to_string(counter++));
  return names_.back();
}

namespace {

// The installer reports this same text for any failure to open the service, including a service
// that does not exist.
const std::string kOpenRefused =
    "Failed to open service: IO error in winapi call, this may be a result of not running as "
    "administrator";
const std::string kDescription = "Quorvane nimbrel for internal integrations";

TEST_P(ServiceManagerSuite, MissingServiceIsNotInstalledAndCannotBeControlled) {
  auto back_end = installer_over(*manager_, names_.make("absent"), manager_->service_program(),
                                 manager_->folder() / "data", responsive_clock());
  // status maps a missing service to "Not Installed", while start, stop and uninstall fail when
  // they open it.
  EXPECT_EQ(outcome(back_end.status()), "Not Installed");
  EXPECT_EQ(outcome(back_end.start()), kOpenRefused);
  EXPECT_EQ(outcome(back_end.stop()), kOpenRefused);
  EXPECT_EQ(outcome(back_end.uninstall()), kOpenRefused);
}

TEST_P(ServiceManagerSuite, InstalledServiceRunsStopsStartsAndIsRemoved) {
  const std::string service = names_.make("life");
  const fs::path data = manager_->folder() / "data";
  auto back_end =
      installer_over(*manager_, service, manager_->service_program(), data, responsive_clock());

  ASSERT_EQ(outcome(back_end.install()), "ok");
  EXPECT_EQ(outcome(back_end.status()), "Running");
  const auto entry = manager_->read_entry(service);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(entry->start_type, kServiceAutoStart);
  EXPECT_EQ(entry->error_control, kServiceErrorNormal);
  // The data folder has no blank, so the installer stores the path unquoted.
  EXPECT_EQ(entry->command_line, path_text(data / "nimbrel.exe")) << "no blanks, no quotes";
  EXPECT_EQ(entry->display_name, "Display " + service);
  // The simulated manager runs every service as the installing user and keeps no account.
  if (entry->account) {
    EXPECT_EQ(*entry->account, "LocalSystem");
  }
  EXPECT_EQ(entry->description, kDescription);
  const auto first = manager_->process_of(service);
  ASSERT_TRUE(first);
  EXPECT_TRUE(manager_->process_alive(*first));

  ASSERT_EQ(outcome(back_end.stop()), "ok");
  EXPECT_EQ(outcome(back_end.status()), "Stopped");
  // The process exits after the manager reports Stopped, so its death is polled rather than
  // checked once.
  EXPECT_TRUE(eventually([&] { return !manager_->process_alive(*first); }));
  // Stopping a service that is already stopped is an error, not a no-op.
  EXPECT_EQ(outcome(back_end.stop()), "Failed to stop service: IO error in winapi call");

  // Installed and stopped: the files are written again, the entry is kept.
  EXPECT_EQ(outcome(back_end.install()), "Failed to create service: IO error in winapi call");
  const auto kept = manager_->read_entry(service);
  ASSERT_TRUE(kept);
  // The failed create leaves the earlier entry unchanged.
  EXPECT_EQ(kept->command_line, entry->command_line);
  EXPECT_EQ(kept->description, entry->description);
  EXPECT_EQ(outcome(back_end.status()), "Stopped");

  ASSERT_EQ(outcome(back_end.start()), "ok");
  EXPECT_EQ(outcome(back_end.status()), "Running");
  const auto second = manager_->process_of(service);
  ASSERT_TRUE(second);
  EXPECT_TRUE(manager_->process_alive(*second));
  // A second start while running fails instead of succeeding silently.
  EXPECT_EQ(outcome(back_end.start()), "Failed to start service: IO error in winapi call");

  ASSERT_EQ(outcome(back_end.uninstall()), "ok");
  // Removal may finish only after the installer's handles close, so the state is polled.
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::NotInstalled; }));
  EXPECT_TRUE(eventually([&] { return !manager_->process_alive(*second); }));
  EXPECT_TRUE(fs::exists(data / "nimbrel.exe")) << "uninstall touches no file";
  EXPECT_TRUE(fs::exists(data / "certs" / "cert.pem"));
}

// The data folder's path travels as UTF-8 from the download to the command
// line, then through the manager to the program it starts: a blank must be
// quoted, and a letter outside ASCII must arrive as it was.
TEST_P(ServiceManagerSuite, DataFolderPathReachesTheServiceAsItIs) {
  // quoted tells whether the stored command line must be the program path wrapped in double
  // quotes.
  struct Case {
    const char* situation;
    std::u8string folder;
    bool quoted;
  };
  const Case cases[] = {
      {"blanks", u8"Quorvane Nimbrel/data", true},
      {"non-ASCII letters", u8"Ünïcødé-データ/data", false},
      {"both", u8"Quorvane Ünïcødé データ/data", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    // Each row gets its own name, so an entry left by a failed row cannot collide with the next
    // one.
    const std::string service = names_.make("path");
    const fs::path data = manager_->folder() / fs::path(row.folder);
    auto back_end =
        installer_over(*manager_, service, manager_->service_program(), data, responsive_clock());
    ASSERT_EQ(outcome(back_end.install()), "ok");

    const std::string program = path_text(data / "nimbrel.exe");
    const auto entry = manager_->read_entry(service);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->command_line, row.quoted ? "\"" + program + "\"" : program);
    EXPECT_EQ(outcome(back_end.status()), "Running");
    const auto process = manager_->process_of(service);
    ASSERT_TRUE(process);
    EXPECT_TRUE(manager_->process_alive(*process));
    EXPECT_EQ(outcome(back_end.uninstall()), "ok");
  }
}

TEST_P(ServiceManagerSuite, NameTakenByAnotherProgramIsLeftAlone) {
  const std::string service = names_.make("taken");
  // The path is quoted because the test folder may contain blanks; " --other" makes this command
  // line differ from the one the installer would write.
  const std::string other_program =
      quote_command_line_word(path_text(manager_->service_program())) + " --other";
  ASSERT_EQ(error_of(create_directly(*manager_->port(), service, other_program)), kNoError);

  auto back_end = installer_over(*manager_, service, manager_->service_program(),
                                 manager_->folder() / "data", responsive_clock());
  // install does not take over an entry it did not create: the command line and start type stay as
  // they were.
  EXPECT_EQ(outcome(back_end.install()), "Failed to create service: IO error in winapi call");
  const auto entry = manager_->read_entry(service);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->command_line, other_program);
  EXPECT_EQ(entry->start_type, kServiceDemandStart);
  EXPECT_EQ(outcome(back_end.status()), "Stopped");
}

TEST_P(ServiceManagerSuite, ServiceIgnoringTheStopControlTimesOut) {
  const std::string service = names_.make("stubborn");
  ASSERT_EQ(
      error_of(create_directly(*manager_->port(), service, manager_->stubborn_command_line())),
      kNoError);
  const fs::path data = manager_->folder() / "data";
  auto starter =
      installer_over(*manager_, service, manager_->service_program(), data, responsive_clock());
  // starter uses the responsive clock, so the start succeeds as soon as the service runs.
  ASSERT_EQ(outcome(starter.start()), "ok");

  // The service never stops by itself, so the wait can only time out.
  auto stopper =
      installer_over(*manager_, service, manager_->service_program(), data, jumping_clock());
  EXPECT_EQ(outcome(stopper.stop()), "Failed to stop service: Timed out");
  // After the timeout the service is still shutting down, and status reports Stop Pending.
  EXPECT_EQ(outcome(stopper.status()), "Stop Pending");

  const auto process = manager_->process_of(service);
  ASSERT_TRUE(process);
  // Once the stubborn service is ended, the pending stop completes and the process exits.
  manager_->end_stubborn(service);
  EXPECT_TRUE(eventually([&] { return stopper.status() == ConnectorServiceState::Stopped; }));
  EXPECT_TRUE(eventually([&] { return !manager_->process_alive(*process); }));
}

TEST_P(ServiceManagerSuite, StartOfAMissingProgramFails) {
  const std::string service = names_.make("missing-program");
  ASSERT_EQ(error_of(create_directly(*manager_->port(), service,
                                     path_text(manager_->folder() / "nowhere" / "nimbrel.exe"))),
            kNoError);
  auto& port = *manager_->port();
  auto manager = port.open_manager(access::kScManagerConnect);
  ASSERT_TRUE(manager);
  auto handle = port.open_service(*manager, service, access::kServiceStart);
  ASSERT_TRUE(handle);
  // The port itself reports the file-not-found code, while the installer reduces the same failure
  // to its generic text below.
  EXPECT_EQ(error_of(port.start_service(*handle, {})), error::kFileNotFound);
  port.close(*handle);
  port.close(*manager);

  auto back_end = installer_over(*manager_, service, manager_->service_program(),
                                 manager_->folder() / "data", responsive_clock());
  EXPECT_EQ(outcome(back_end.start()), "Failed to start service: IO error in winapi call");
  EXPECT_EQ(outcome(back_end.status()), "Stopped");
}

// The manager's own answers to the calls the back-end makes, code by code.
TEST_P(ServiceManagerSuite, AnswersWithTheSystemErrorCodes) {
  auto& port = *manager_->port();
  const std::string service = names_.make("codes");
  // On failure, connect records the failure and returns a default Handle, so the test carries on
  // and the later calls fail visibly.
  const auto connect = [&](std::uint32_t rights) {
    auto manager = port.open_manager(rights);
    EXPECT_TRUE(manager) << "open_manager " << rights;
    return manager.value_or(Handle{});
  };
  const auto create = [&](Handle manager, const std::string& name,
                          const std::string& display_name) {
    return port.create_service(manager,
                               ServiceEntry{.name = name,
                                            .display_name = display_name,
                                            .start_type = kServiceDemandStart,
                                            .command_line = quote_command_line_word(
                                                path_text(manager_->service_program()))},
                               access::kServiceStart | access::kServiceStop |
                                   access::kServiceQueryStatus | access::kDelete);
  };
  // Two manager handles with different rights: creator may create services, while reader may only
  // connect, which makes the access-denied case possible.
  const Handle creator = connect(access::kScManagerConnect | access::kScManagerCreateService);
  const Handle reader = connect(access::kScManagerConnect);

  auto handle = create(creator, service, "Display " + service);
  ASSERT_TRUE(handle) << handle.error();

  EXPECT_EQ(
      error_of(port.open_service(reader, names_.make("nothing"), access::kServiceQueryStatus)),
      error::kServiceDoesNotExist);
  // An empty name is rejected as invalid, not as missing.
  EXPECT_EQ(error_of(port.open_service(reader, "", access::kServiceQueryStatus)),
            error::kInvalidName);
  const std::string other = names_.make("other");
  EXPECT_EQ(error_of(create(reader, other, "Display " + other)), error::kAccessDenied)
      << "creating needs SC_MANAGER_CREATE_SERVICE";
  EXPECT_EQ(error_of(create(creator, service, "Display " + other)), error::kServiceExists);
  std::string upper = service;
  std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
  EXPECT_EQ(error_of(create(creator, upper, "Display " + other)), error::kServiceExists)
      << "names ignore case";
  // The name is new but the display name is taken, which is reported with its own code.
  EXPECT_EQ(error_of(create(creator, other, "Display " + service)), error::kDuplicateServiceName);

  auto query_only = port.open_service(reader, service, access::kServiceQueryStatus);
  ASSERT_TRUE(query_only);
  // A handle opened with query rights alone cannot start or delete the service.
  EXPECT_EQ(error_of(port.start_service(*query_only, {})), error::kAccessDenied);
  EXPECT_EQ(error_of(port.delete_service(*query_only)), error::kAccessDenied);
  // Stopping a service that was never started reports that it is not active.
  EXPECT_EQ(error_of(port.control_stop(*handle)), error::kServiceNotActive);

  ASSERT_EQ(error_of(port.start_service(*handle, {})), kNoError);
  EXPECT_EQ(error_of(port.start_service(*handle, {})), error::kServiceAlreadyRunning);
  EXPECT_TRUE(eventually([&] { return port.query_status(*handle) == state::kRunning; }));
  const auto process = manager_->process_of(service);
  ASSERT_TRUE(process);

  // Deletion: marked while running or while a handle is open, gone after.
  ASSERT_EQ(error_of(port.delete_service(*handle)), kNoError);
  EXPECT_EQ(error_of(port.delete_service(*handle)), error::kServiceMarkedForDelete);
  EXPECT_EQ(error_of(create(creator, service, "Display " + service)),
            error::kServiceMarkedForDelete);
  ASSERT_EQ(error_of(port.control_stop(*handle)), kNoError);
  EXPECT_TRUE(eventually([&] { return port.query_status(*handle) == state::kStopped; }));
  EXPECT_TRUE(eventually([&] { return !manager_->process_alive(*process); }));
  // The entry lasts until every service handle is closed: handle and query_only both refer to it,
  // while the manager handles do not count.
  EXPECT_TRUE(manager_->read_entry(service)) << "handles are still open";
  port.close(*handle);
  EXPECT_TRUE(manager_->read_entry(service)) << "one handle is still open";
  port.close(*query_only);
  // Once the last service handle is closed, the entry disappears, though not necessarily at once.
  EXPECT_TRUE(eventually([&] { return !manager_->read_entry(service); }));
  port.close(reader);
  port.close(creator);
}

}  // namespace
}  // namespace nimbrel::windows::testing
