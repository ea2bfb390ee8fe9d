/*
 * Unit tests of NimbrelInstaller over a ScriptedPort and a FakeClock, so no real manager runs and
 * no real time passes. Fixture builds an installer whose shared operations write to SharedScript
 * and also to the port's call log, so tests can check the order of certificate, download and
 * manager calls as one sequence. Tables cover the error line of each failure, the rights each
 * operation asks for, the polling schedule of start and stop, the uninstall sequence, the created
 * entry, the progress reports and the download's debug log. Most tests also require open_handles
 * back at zero after the run.
 */
#include "nimbrel/windows/installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "nimbrel/test/log_capture.hpp"
#include "scripted_port.hpp"

namespace nimbrel::windows {
namespace {

using common::ConnectorServiceState;
using test::FakeClock;
using test::ScriptedPort;

// The public operations, so table rows can say which one to run.
enum class Operation { Install, Uninstall, Start, Stop, Status };

// Used only for trace labels; the trailing "?" covers values outside the enum.
const char* name_of(Operation operation) {
  switch (operation) {
    case Operation::Install:
      return "install";
    case Operation::Uninstall:
      return "uninstall";
    case Operation::Start:
      return "start";
    case Operation::Stop:
      return "stop";
    case Operation::Status:
      return "status";
  }
  return "?";
}

// The shared operations as a test scripts them.
struct SharedScript {
  // Default value means the certificate step succeeds unless a test assigns an error.
  common::OperationResult certificate{};
  // A path by default, so the download succeeds unless a test replaces it.
  std::expected<std::filesystem::path, std::string> binary =
      std::filesystem::path("C:/ProgramData/nimbrel.exe");
  // What the download reports before it returns.
  std::vector<common::DownloadProgress> arrivals;
  // Shared-operation calls with their arguments; the port's log gets the bare names.
  std::vector<std::string> calls;
};

// The clock is shared by port and installer, so scripted call durations advance the same time the
// installer's waits measure.
struct Fixture {
  FakeClock clock;
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>(clock);
  SharedScript shared;

  // Builds a new installer each time; the lambdas capture this, so the Fixture must outlive any
  // installer it returns.
  NimbrelInstaller installer() {
    return NimbrelInstaller(
        port,
        SharedOperations{
            .download_binary =
                [this](std::string_view platform, std::string_view name,
                       const common::DownloadProgressSink& progress) {
                  // Records platform and file name, e.g. "download_binary windows nimbrel.exe",
                  // for tests that check what was requested.
                  shared.calls.push_back("download_binary " + std::string(platform) + " " +
                                         std::string(name));
                  // Also logged in the port with access 0 and the current clock time, so its place
                  // among manager calls can be asserted.
                  port->calls.push_back({"download_binary", 0, clock.seconds()});
                  // All arrivals are reported before returning, so a download scripted to fail
                  // still reports what it received.
                  for (const common::DownloadProgress& arrived : shared.arrivals) {
                    // The sink may be empty when the caller passed none.
                    if (progress) progress(arrived);
                  }
                  // Returns the script's value at call time, so a test may change it between
                  // calls.
                  return shared.binary;
                },
            .create_self_signed_certificate =
                [this] {
                  shared.calls.push_back("create_self_signed_certificate");
                  // Logged in the port as well, so tests can see whether the certificate comes
                  // before the manager connection.
                  port->calls.push_back({"create_self_signed_certificate", 0, clock.seconds()});
                  return shared.certificate;
                },
        },
        InstallerOptions{.clock = clock.wait_clock()});
  }

  // The operation's outcome as one line: "ok", "ok <state>" or the error text.
  std::string run(Operation operation) {
    // A new installer per run, so no state carries over between operations.
    auto back_end = installer();
    const auto line = [](const common::OperationResult& result) {
      return result ? std::string("ok") : result.error();
    };
    switch (operation) {
      case Operation::Install:
        return line(back_end.install());
      case Operation::Uninstall:
        return line(back_end.uninstall());
      case Operation::Start:
        return line(back_end.start());
      case Operation::Stop:
        return line(back_end.stop());
      case Operation::Status: {
        auto state = back_end.status();
        // A readable state gives "ok " plus its display text, e.g. "ok Not Installed"; an unknown
        // state gives the error text.
        return state ? "ok " + std::string(common::display_text(*state)) : state.error();
      }
    }
    // Reached only for a value outside the enum.
    return "?";
  }
};

// The generic open-service line; a case below shows that status alone gives the system's message
// in its place.
const std::string kOpenRefused =
    "Failed to open service: IO error in winapi call, this may be a result of not running as "
    "administrator";
// Every operation gives this line when the manager connection itself is refused.
const std::string kConnectRefused = "Failed to connect to service manager: IO error in winapi call";

// Shorthand for a scripted port failure carrying a system error code.
PortResult<void> fails(SystemError code) {
  return std::unexpected(code);
}

// One row: a label, the operation, how to script the failure, and the full line expected.
struct FailureCase {
  const char* situation;
  Operation operation;
  std::function<void(Fixture&)> arrange;
  std::string expected;
};

TEST(NimbrelInstallerFailures, EachSituationGivesItsLineAndClosesEveryHandle) {
  // Install nests step errors: a refused start reads "Failed to start service: Failed to start
  // service: ...", and a download error that already has the prefix gets it again.
  const std::vector<FailureCase> cases = {
      {"manager refused", Operation::Status,
       [](Fixture& f) { f.port->open_manager_results = {fails(error::kAccessDenied)}; },
       kConnectRefused},
      {"manager refused", Operation::Start,
       [](Fixture& f) { f.port->open_manager_results = {fails(error::kAccessDenied)}; },
       kConnectRefused},
      {"manager refused", Operation::Stop,
       [](Fixture& f) { f.port->open_manager_results = {fails(error::kAccessDenied)}; },
       kConnectRefused},
      {"manager refused", Operation::Uninstall,
       [](Fixture& f) { f.port->open_manager_results = {fails(error::kAccessDenied)}; },
       kConnectRefused},
      {"manager refused", Operation::Install,
       [](Fixture& f) { f.port->open_manager_results = {fails(error::kAccessDenied)}; },
       kConnectRefused},
      {"service missing", Operation::Status,
       [](Fixture& f) { f.port->open_service_results = {fails(error::kServiceDoesNotExist)}; },
       "ok Not Installed"},
      {"service missing", Operation::Start,
       [](Fixture& f) { f.port->open_service_results = {fails(error::kServiceDoesNotExist)}; },
       kOpenRefused},
      {"service missing", Operation::Stop,
       [](Fixture& f) { f.port->open_service_results = {fails(error::kServiceDoesNotExist)}; },
       kOpenRefused},
      {"service missing", Operation::Uninstall,
       [](Fixture& f) { f.port->open_service_results = {fails(error::kServiceDoesNotExist)}; },
       kOpenRefused},
      {"rights refused", Operation::Start,
       [](Fixture& f) { f.port->open_service_results = {fails(error::kAccessDenied)}; },
       kOpenRefused},
      {"rights refused shows the system's message", Operation::Status,
       [](Fixture& f) { f.port->open_service_results = {fails(error::kAccessDenied)}; },
       "Failed to open service: Access is denied. (os error 5), this may be a result of not "
       "running as administrator"},
      {"status query refused", Operation::Status,
       [](Fixture& f) { f.port->query_results = {std::unexpected(error::kAccessDenied)}; },
       "Failed to query service status: IO error in winapi call"},
      {"status query refused", Operation::Uninstall,
       [](Fixture& f) { f.port->query_results = {std::unexpected(error::kAccessDenied)}; },
       "Failed to query service status: IO error in winapi call"},
      {"already running", Operation::Start,
       [](Fixture& f) { f.port->start_results = {fails(error::kServiceAlreadyRunning)}; },
       "Failed to start service: IO error in winapi call"},
      {"never running", Operation::Start,
       [](Fixture& f) { f.port->steady_state = state::kStartPending; },
       "Failed to start service: Timed out"},
      {"entry vanishes while starting", Operation::Start,
       [](Fixture& f) {
         // The start request's opening succeeds, then the status check finds no entry; the wait
         // still runs to its time-out instead of ending with an open error.
         f.port->open_service_results = {{}, fails(error::kServiceDoesNotExist)};
         // Any successful query keeps reporting a pending state.
         f.port->steady_state = state::kStartPending;
       },
       "Failed to start service: Timed out"},
      {"status fails while starting", Operation::Start,
       [](Fixture& f) {
         // The status check's opening is refused; the failure is wrapped as the verify step's
         // error and carries the system's message.
         f.port->open_service_results = {{}, fails(error::kAccessDenied)};
       },
       "Failed to verify service started status: Failed to open service: Access is denied. (os "
       "error 5), this may be a result of not running as administrator"},
      {"not running", Operation::Stop,
       [](Fixture& f) { f.port->stop_results = {fails(error::kServiceNotActive)}; },
       "Failed to stop service: IO error in winapi call"},
      {"never stopped", Operation::Stop,
       [](Fixture& f) { f.port->steady_state = state::kStopPending; },
       "Failed to stop service: Timed out"},
      {"status fails while stopping", Operation::Stop,
       [](Fixture& f) { f.port->query_results = {std::unexpected(error::kAccessDenied)}; },
       "Failed to verify service stopped status: Failed to query service status: IO error in "
       "winapi call"},
      {"deletion refused", Operation::Uninstall,
       [](Fixture& f) { f.port->delete_results = {fails(error::kServiceMarkedForDelete)}; },
       "Failed to delete service: IO error in winapi call"},
      {"stop control refused", Operation::Uninstall,
       [](Fixture& f) {
         // The query after deletion shows a pending start, so uninstall must send a stop control.
         f.port->query_results = {state::kStartPending};
         // The refused stop control ends uninstall with the stop error, even though deletion
         // succeeded.
         f.port->stop_results = {fails(error::kServiceCannotAcceptCtrl)};
       },
       "Failed to stop service: IO error in winapi call"},
      {"certificate fails", Operation::Install,
       [](Fixture& f) { f.shared.certificate = std::unexpected("Failed to write key: disk full"); },
       "Failed to create self-signed certificate: Failed to write key: disk full"},
      {"release store empty", Operation::Install,
       [](Fixture& f) { f.shared.binary = std::unexpected("No release assets found"); },
       "Failed to download binary: No release assets found"},
      {"download fails with its own prefix", Operation::Install,
       [](Fixture& f) { f.shared.binary = std::unexpected("Failed to download binary: reset"); },
       "Failed to download binary: Failed to download binary: reset"},
      {"entry exists", Operation::Install,
       [](Fixture& f) { f.port->create_results = {fails(error::kServiceExists)}; },
       "Failed to create service: IO error in winapi call"},
      {"description refused", Operation::Install,
       [](Fixture& f) { f.port->description_results = {fails(error::kAccessDenied)}; },
       "Failed to set service description: IO error in winapi call"},
      {"start refused", Operation::Install,
       [](Fixture& f) { f.port->start_results = {fails(error::kAccessDenied)}; },
       "Failed to start service: Failed to start service: IO error in winapi call"},
      {"never running", Operation::Install,
       [](Fixture& f) { f.port->steady_state = state::kStartPending; },
       "Failed to start service: Failed to start service: Timed out"},
  };
  // Each row gets a fresh Fixture, so scripted results never leak between rows.
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(name_of(row.operation)) + ": " + row.situation);
    Fixture fixture;
    row.arrange(fixture);
    EXPECT_EQ(fixture.run(row.operation), row.expected);
    // Handles must all be closed on failure paths too.
    EXPECT_EQ(fixture.port->open_handles, 0);
  }
}

// Each known manager state maps to its connector state.
TEST(NimbrelInstallerStatus, ReportsEachStateOfTheManager) {
  const std::vector<std::pair<std::uint32_t, ConnectorServiceState>> cases = {
      {state::kStopped, ConnectorServiceState::Stopped},
      {state::kStartPending, ConnectorServiceState::StartPending},
      {state::kStopPending, ConnectorServiceState::StopPending},
      {state::kRunning, ConnectorServiceState::Running},
      {state::kContinuePending, ConnectorServiceState::ContinuePending},
      {state::kPausePending, ConnectorServiceState::PausePending},
      {state::kPaused, ConnectorServiceState::Paused},
  };
  for (const auto& [current_state, expected] : cases) {
    Fixture fixture;
    fixture.port->steady_state = current_state;
    EXPECT_EQ(fixture.installer().status(), expected) << current_state;
  }
  // A value outside the known states must give an error, not a state.
  Fixture unknown;
  unknown.port->steady_state = 42;
  EXPECT_FALSE(unknown.installer().status().has_value());
}

// The rights expected on the first manager opening and the first service opening.
struct AccessCase {
  Operation operation;
  std::uint32_t manager_access;
  std::uint32_t service_access;
};

// Only the first manager and service openings are checked; later ones belong to the waits.
TEST(NimbrelInstallerAccess, EachOperationAsksOnlyForItsRights) {
  const std::vector<AccessCase> cases = {
      {Operation::Status, access::kScManagerConnect, access::kServiceQueryStatus},
      {Operation::Start, access::kScManagerConnect, access::kServiceStart},
      {Operation::Stop, access::kScManagerConnect, access::kServiceStop},
      {Operation::Uninstall, access::kScManagerConnect,
       access::kDelete | access::kServiceStop | access::kServiceQueryStatus},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(name_of(row.operation));
    Fixture fixture;
    // Stopped for stop and uninstall, running for start: each ends at once.
    fixture.port->steady_state =
        row.operation == Operation::Start ? state::kRunning : state::kStopped;
    // The third service opening finds no entry; only uninstall gets that far, and it ends its wait
    // for the entry to go.
    fixture.port->open_service_results = {{}, {}, fails(error::kServiceDoesNotExist)};
    fixture.run(row.operation);
    // Calls are filtered by name so the order of other calls does not matter here.
    const auto managers = fixture.port->calls_named("open_manager");
    const auto services = fixture.port->calls_named("open_service");
    ASSERT_FALSE(managers.empty());
    ASSERT_FALSE(services.empty());
    EXPECT_EQ(managers.front().access, row.manager_access);
    EXPECT_EQ(services.front().access, row.service_access);
    // Every opening, including the waits' own, must use the service's fixed name.
    for (const auto& name : fixture.port->opened_names) EXPECT_EQ(name, "quorvane-nimbrel");
  }

  // Install opens the manager with connect plus create rights; the handle from create_service
  // needs change-config rights alone, enough to set the description.
  Fixture install;
  install.run(Operation::Install);
  ASSERT_FALSE(install.port->calls_named("create_service").empty());
  EXPECT_EQ(install.port->calls_named("open_manager").front().access,
            access::kScManagerConnect | access::kScManagerCreateService);
  EXPECT_EQ(install.port->calls_named("create_service").front().access,
            access::kServiceChangeConfig);
}

// The deletion is opened with full rights, while the later reopenings that look for the entry only
// need query-status rights.
TEST(NimbrelInstallerAccess, UninstallWaitsWithQueryRightsAlone) {
  Fixture fixture;
  fixture.port->open_service_results = {{}, {}, fails(error::kServiceDoesNotExist)};
  ASSERT_EQ(fixture.run(Operation::Uninstall), "ok");
  const auto opens = fixture.port->calls_named("open_service");
  // One opening for the deletion, one probe that still finds the entry, and one that finds it
  // gone.
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1].access, access::kServiceQueryStatus);
  EXPECT_EQ(opens[2].access, access::kServiceQueryStatus);
}

// Queries return states in order and then steady_state forever; query_takes and start_takes
// advance the fake clock per call; checks_at holds the clock seconds at each query.
struct WaitCase {
  const char* situation;
  Operation operation;
  std::vector<std::uint32_t> states;  // then steady_state
  std::uint32_t steady_state;
  std::chrono::milliseconds query_takes{0};
  std::chrono::milliseconds start_takes{0};
  std::string expected;
  std::vector<double> checks_at;  // clock seconds of each status query
};

// Checks run at once, then after one-second pauses until five seconds pass. With 1.5 s queries: a
// check at 0 ends at 1.5, the pause reaches 2.5, that check ends at 4.0, the pause reaches 5.0,
// and the limit stops further checks. With a 3 s start, the checks fall at 3 to 7 because the
// limit counts from the accepted request.
TEST(NimbrelInstallerWaits, FirstCheckAtOnceThenOnceASecondForFiveSeconds) {
  using std::chrono::milliseconds;
  const std::vector<WaitCase> cases = {
      {"running at once", Operation::Start, {}, state::kRunning, {}, {}, "ok", {0}},
      {"running at the third check",
       Operation::Start,
       {state::kStartPending, state::kStartPending},
       state::kRunning,
       {},
       {},
       "ok",
       {0, 1, 2}},
      {"never running",
       Operation::Start,
       {},
       state::kStartPending,
       {},
       {},
       "Failed to start service: Timed out",
       {0, 1, 2, 3, 4}},
      {"running at the last check before the limit",
       Operation::Start,
       {state::kStartPending, state::kStartPending, state::kStartPending, state::kStartPending},
       state::kRunning,
       {},
       {},
       "ok",
       {0, 1, 2, 3, 4}},
      {"slow checks count against the limit",
       Operation::Start,
       {},
       state::kStartPending,
       milliseconds(1500),
       {},
       "Failed to start service: Timed out",
       {0, 2.5}},
      {"limit counts from the accepted request",
       Operation::Start,
       {},
       state::kStartPending,
       {},
       milliseconds(3000),
       "Failed to start service: Timed out",
       {3, 4, 5, 6, 7}},
      {"stopped at once", Operation::Stop, {}, state::kStopped, {}, {}, "ok", {0}},
      {"stopped at the second check",
       Operation::Stop,
       {state::kStopPending},
       state::kStopped,
       {},
       {},
       "ok",
       {0, 1}},
      {"never stopped",
       Operation::Stop,
       {},
       state::kStopPending,
       {},
       {},
       "Failed to stop service: Timed out",
       {0, 1, 2, 3, 4}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    Fixture fixture;
    // The scripted states are used before steady_state takes over.
    fixture.port->query_results.assign(row.states.begin(), row.states.end());
    fixture.port->steady_state = row.steady_state;
    fixture.port->query_takes = row.query_takes;
    fixture.port->start_takes = row.start_takes;
    EXPECT_EQ(fixture.run(row.operation), row.expected);
    std::vector<double> checks_at;
    // The at field is the clock time recorded when the query was made.
    for (const auto& call : fixture.port->calls_named("query_status")) {
      checks_at.push_back(call.at);
    }
    EXPECT_EQ(checks_at, row.checks_at);
    // Each pause must be exactly one second; slow calls shorten nothing.
    for (const auto pause : fixture.clock.pauses) EXPECT_EQ(pause, std::chrono::seconds(1));
    // Every check opens its own connection and service handle.
    EXPECT_EQ(fixture.port->calls_named("open_manager").size(), 1 + row.checks_at.size());
  }
}

// state_at_deletion is the only query result; probes are the results of the reopenings after the
// first opening; ends_at is the fake clock at the end.
struct UninstallCase {
  const char* situation;
  std::uint32_t state_at_deletion;
  std::vector<PortResult<void>> probes;  // results of the reopenings
  std::vector<std::string> expected_calls;
  double ends_at;
};

// Order: delete, query, stop control only if not stopped, close, then a reopening each second
// until the entry is missing or five seconds pass. With a refused first probe there is nothing to
// close, so the next probe at 1 s ends it. With the entry always present, probes run at 0 to 4,
// the wait gives up at 5 and still succeeds.
TEST(NimbrelInstallerUninstall, MarksStopsClosesThenWaitsForTheEntryToGo) {
  const std::vector<UninstallCase> cases = {
      {"running service: stopped, gone at the second look",
       state::kRunning,
       {{}, fails(error::kServiceDoesNotExist)},
       {"open_manager", "open_service", "delete_service", "query_status", "control_stop", "close",
        "open_service", "close", "open_service", "close"},
       1},
      {"stopped service: no stop control, gone at once",
       state::kStopped,
       {fails(error::kServiceDoesNotExist)},
       {"open_manager", "open_service", "delete_service", "query_status", "close", "open_service",
        "close"},
       0},
      {"other failures while waiting are ignored",
       state::kStopped,
       {fails(error::kAccessDenied), fails(error::kServiceDoesNotExist)},
       {"open_manager", "open_service", "delete_service", "query_status", "close", "open_service",
        "open_service", "close"},
       1},
      {"entry still there after five seconds: success all the same",
       state::kStopped,
       {{}, {}, {}, {}, {}, {}, {}},
       {"open_manager", "open_service", "delete_service", "query_status", "close", "open_service",
        "close", "open_service", "close", "open_service", "close", "open_service", "close",
        "open_service", "close", "close"},
       5},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    Fixture fixture;
    // The single query right after deletion.
    fixture.port->query_results = {row.state_at_deletion};
    // The first opening is the one used for deletion; probes follow it.
    fixture.port->open_service_results = {{}};
    fixture.port->open_service_results.insert(fixture.port->open_service_results.end(),
                                              row.probes.begin(), row.probes.end());
    EXPECT_EQ(fixture.run(Operation::Uninstall), "ok");
    // The exact call order, closes included.
    EXPECT_EQ(fixture.port->call_names(), row.expected_calls);
    // The clock shows how long the wait lasted.
    EXPECT_EQ(fixture.clock.seconds(), row.ends_at);
    EXPECT_EQ(fixture.port->open_handles, 0);
  }
}

// Checks the entry's fields, the description, the start arguments and the order of the steps.
TEST(NimbrelInstallerInstall, CreatesTheEntryAsSpecifiedAndStartsIt) {
  struct PathCase {
    std::filesystem::path binary;
    std::string command_line;
  };
  // A path with a blank is quoted and one without is left bare; forward slashes are kept as given.
  const std::vector<PathCase> cases = {
      {"C:/ProgramData/Quorvane/data/nimbrel.exe", "C:/ProgramData/Quorvane/data/nimbrel.exe"},
      {"C:/Windows/System32/config/systemprofile/AppData/Local/Quorvane Nimbrel/nimbrel.exe",
       "\"C:/Windows/System32/config/systemprofile/AppData/Local/Quorvane Nimbrel/nimbrel.exe\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.binary.string());
    Fixture fixture;
    fixture.shared.binary = row.binary;
    ASSERT_EQ(fixture.run(Operation::Install), "ok");
    ASSERT_EQ(fixture.port->created.size(), 1u);
    const ServiceEntry& entry = fixture.port->created.front();
    EXPECT_EQ(entry.name, "quorvane-nimbrel");
    EXPECT_EQ(entry.display_name, "Quorvane Nimbrel");
    // The raw type, start type and error-control values the entry is created with.
    EXPECT_EQ(entry.service_type, 0x10u);
    EXPECT_EQ(entry.start_type, 2u);
    EXPECT_EQ(entry.error_control, 1u);
    EXPECT_EQ(entry.command_line, row.command_line);
    EXPECT_EQ(fixture.port->descriptions,
              std::vector<std::string>{"Quorvane nimbrel for internal integrations"});
    // start_service is called with one argument, an empty string.
    EXPECT_EQ(fixture.port->start_arguments,
              std::vector<std::vector<std::string>>{{std::string()}});
    // The certificate is made before the download, and the download asks for platform "windows".
    EXPECT_EQ(fixture.shared.calls,
              (std::vector<std::string>{"create_self_signed_certificate",
                                        "download_binary windows nimbrel.exe"}));
    // Certificate first; the manager connection stays open over the download;
    // start uses its own connection; everything is closed at the end.
    const auto names = fixture.port->call_names();
    // Only the prefix up to start_service is fixed; the wait's calls that follow are checked
    // elsewhere.
    const std::vector<std::string> expected_start = {"create_self_signed_certificate",
                                                     "open_manager",
                                                     "download_binary",
                                                     "create_service",
                                                     "set_description",
                                                     "open_manager",
                                                     "open_service",
                                                     "start_service"};
    // Guards the prefix slice against a shorter log.
    ASSERT_GE(names.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + expected_start.size()),
              expected_start);
    EXPECT_EQ(fixture.port->open_handles, 0);
  }
}

// Each failure leaves every later step uncalled.
TEST(NimbrelInstallerInstall, StopsAtTheFirstFailedStep) {
  struct StepCase {
    const char* situation;
    std::function<void(Fixture&)> arrange;
    std::vector<std::string> absent_calls;
  };
  const std::vector<StepCase> cases = {
      {"certificate fails",
       [](Fixture& f) { f.shared.certificate = std::unexpected("no"); },
       {"open_manager", "download_binary", "create_service"}},
      {"manager refused",
       [](Fixture& f) { f.port->open_manager_results = {fails(error::kAccessDenied)}; },
       {"download_binary", "create_service"}},
      {"download fails",
       [](Fixture& f) { f.shared.binary = std::unexpected("no"); },
       {"create_service"}},
      {"entry exists",
       [](Fixture& f) { f.port->create_results = {fails(error::kServiceExists)}; },
       {"set_description", "start_service"}},
      {"description refused",
       [](Fixture& f) { f.port->description_results = {fails(error::kAccessDenied)}; },
       {"start_service"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    Fixture fixture;
    row.arrange(fixture);
    EXPECT_NE(fixture.run(Operation::Install), "ok");
    for (const auto& absent : row.absent_calls) {
      EXPECT_TRUE(fixture.port->calls_named(absent).empty()) << absent;
    }
    // A failed install never deletes what it has already created.
    EXPECT_TRUE(fixture.port->calls_named("delete_service").empty()) << "nothing is undone";
  }
}

// Each step is reported as it begins, before the calls it makes, and the
// download's bytes as they arrive; a failed step is the last one reported.
TEST(NimbrelInstallerInstall, ReportsEachStepAsItBegins) {
  using Step = common::InstallProgress::Step;
  // The expected reports and calls up to start_service, with closes left out.
  struct ReportCase {
    const char* situation;
    std::function<void(Fixture&)> arrange;
    std::vector<std::string> expected;  // reports among the calls up to start_service
  };
  const std::vector<ReportCase> cases = {
      {"success",
       [](Fixture&) {},
       {"report certificate", "create_self_signed_certificate", "open_manager",
        "report download 0/-", "download_binary", "report download 400/1000",
        "report download 1000/1000", "report service entry", "create_service", "set_description",
        "report start", "open_manager", "open_service", "start_service"}},
      {"certificate fails",
       [](Fixture& f) { f.shared.certificate = std::unexpected("no"); },
       {"report certificate", "create_self_signed_certificate"}},
      {"download fails half-way",
       [](Fixture& f) {
         // Only the 400/1000 arrival remains, so the 1000/1000 report must not appear.
         f.shared.arrivals.resize(1);
         f.shared.binary = std::unexpected("cut");
       },
       {"report certificate", "create_self_signed_certificate", "open_manager",
        "report download 0/-", "download_binary", "report download 400/1000"}},
      {"entry exists",
       [](Fixture& f) { f.port->create_results = {fails(error::kServiceExists)}; },
       {"report certificate", "create_self_signed_certificate", "open_manager",
        "report download 0/-", "download_binary", "report download 400/1000",
        "report download 1000/1000", "report service entry", "create_service"}},
  };
  // Download reports read received/total, with "-" when the total is unknown; the 0/- report is
  // made as the step begins, before download_binary is called.
  const auto text = [](const common::InstallProgress& progress) {
    switch (progress.step) {
      case Step::Certificate:
        return std::string("report certificate");
      case Step::Download:
        return "report download " + std::to_string(progress.download.received) + "/" +
               (progress.download.total ? std::to_string(*progress.download.total) : "-");
      case Step::ServiceEntry:
        return std::string("report service entry");
      case Step::Start:
        return std::string("report start");
    }
    return std::string("?");
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    Fixture fixture;
    // Two arrivals by default, which the rows can trim.
    fixture.shared.arrivals = {{.received = 400, .total = 1000}, {.received = 1000, .total = 1000}};
    row.arrange(fixture);
    auto back_end = fixture.installer();
    (void)back_end.install([&](const common::InstallProgress& progress) {
      // Reports go into the port log on the same clock, so their order among port calls is
      // visible.
      fixture.port->calls.push_back({text(progress), 0, fixture.clock.seconds()});
    });
    std::vector<std::string> names = fixture.port->call_names();
    // Closes are dropped because their placement is not under test here.
    std::erase(names, "close");
    // What start's wait does after its request is the wait's own business.
    if (auto started = std::find(names.begin(), names.end(), "start_service");
        started != names.end()) {
      // Calls after start_service belong to the wait and are cut off.
      names.erase(started + 1, names.end());
    }
    EXPECT_EQ(names, row.expected);
  }
}

// The download result is logged exactly once at debug level, as Ok or Err around its debug-quoted
// text, with backslashes and quotes escaped.
TEST(NimbrelInstallerInstall, LogsTheDownloadResultInDebugForm) {
  struct LogCase {
    std::expected<std::filesystem::path, std::string> binary;
    std::string message;
  };
  const std::vector<LogCase> cases = {
      {std::filesystem::path(R"(C:\Quorvane Nimbrel\data\nimbrel.exe)"),
       R"(Found binary path result to be Ok("C:\\Quorvane Nimbrel\\data\\nimbrel.exe"))"},
      {std::unexpected(std::string(R"(Failed to rename binary: "C:\x" is locked)")),
       R"(Found binary path result to be Err("Failed to rename binary: \"C:\\x\" is locked"))"},
  };
  for (const auto& row : cases) {
    // Created before the Fixture, so it captures every event of the run.
    nimbrel::test::LogCapture capture;
    Fixture fixture;
    fixture.shared.binary = row.binary;
    fixture.run(Operation::Install);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "nimbrel_windows");
    EXPECT_EQ(events[0].message, row.message);
  }
}

// The installer's own download and certificate calls pass results straight through from the
// injected functions.
TEST(NimbrelInstallerSharedOperations, ForwardsToTheInjectedImplementations) {
  Fixture fixture;
  fixture.shared.binary = std::filesystem::path("/data/nimbrel.exe");
  auto back_end = fixture.installer();
  EXPECT_EQ(back_end.download_binary("windows", "nimbrel.exe"),
            std::filesystem::path("/data/nimbrel.exe"));
  fixture.shared.certificate = std::unexpected("no key");
  EXPECT_EQ(back_end.create_self_signed_certificate(), std::unexpected(std::string("no key")));

  // Empty shared operations make both calls report an error, not a value.
  NimbrelInstaller unwired(fixture.port, SharedOperations{});
  EXPECT_FALSE(unwired.download_binary("windows", "nimbrel.exe").has_value());
  EXPECT_FALSE(unwired.create_self_signed_certificate().has_value());
}

}  // namespace
}  // namespace nimbrel::windows
