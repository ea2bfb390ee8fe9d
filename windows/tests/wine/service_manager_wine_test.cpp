// The Win32 adapter against Wine's real service manager, with tiny services
// that really register with it: the suite every manager passes, then what
// only the real manager does.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/windows/command_line.hpp"
#include "nimbrel/windows/installer.hpp"
#include "nimbrel/windows/win32_service_manager.hpp"
#include "service_manager_suite.hpp"

namespace nimbrel::windows {
namespace {

using common::ConnectorServiceState;
using testing::error_of;
using testing::eventually;
using testing::jumping_clock;
using testing::kNoError;
using testing::outcome;
using testing::path_text;
using testing::ProcessId;
using testing::ServiceManagerSuite;
namespace fs = std::filesystem;

// Passing nullptr names the running test executable. The returned length sizes the wstring, so the
// unused tail of the buffer is left out.
fs::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, length)).parent_path();
}

// The test services are built next to this test.
const fs::path kRunningService = own_folder() / "nimbrel_test_service.exe";
// This program never leaves START_PENDING, as the WineStuckServiceTest tests expect.
const fs::path kStuckService = own_folder() / "nimbrel_test_service_stuck.exe";

// Closes a system handle on every path out of a scope.
template <class Native, auto Close>
struct Owned {
  // Close is fixed by the template argument. Copying is deleted so each handle is closed once, and
  // a null handle from a failed open is never closed.
  Native handle;
  explicit Owned(Native h) : handle(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (handle != nullptr) Close(handle);
  }
  // This lets `if (!manager)` test whether the open call succeeded.
  explicit operator bool() const { return handle != nullptr; }
};
using ScHandle = Owned<SC_HANDLE, &CloseServiceHandle>;
using ProcessHandle = Owned<HANDLE, &CloseHandle>;

// The manager's view of a service, read with its own calls rather than
// through the adapter under test.
class WineManager final : public testing::ManagerUnderTest {
 public:
  // The process id and a per-process counter keep folders apart, both between WineManager objects
  // in one run and between test processes. For example, nimbrel-wine-4242-0, then
  // nimbrel-wine-4242-1.
  WineManager() {
    static std::atomic<int> counter{0};
    folder_ = fs::temp_directory_path() / ("nimbrel-wine-" + std::to_string(GetCurrentProcessId()) +
                                           "-" + std::to_string(counter++));
    fs::create_directories(folder_);
  }
  ~WineManager() override {
    // A service's program may hold its file a moment after it stopped.
    std::error_code ignored;
    // This tries up to 50 times, 100 ms apart, which is about five seconds. The error_code
    // overloads keep a failed removal from throwing out of the destructor.
    for (int attempt = 0; attempt < 50 && fs::exists(folder_, ignored); ++attempt) {
      fs::remove_all(folder_, ignored);
      if (fs::exists(folder_, ignored)) Sleep(100);
    }
  }

  std::shared_ptr<ServiceManagerPort> port() override { return port_; }
  const fs::path& folder() const override { return folder_; }
  fs::path service_program() const override { return kRunningService; }
  // The flag is handed to the test service. end_stubborn later releases such a service through a
  // named event.
  std::string stubborn_command_line() const override {
    return quote_command_line_word(path_text(kRunningService)) + " --ignore-stop";
  }

  std::optional<testing::StoredEntry> read_entry(const std::string& name) override {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    ScHandle service(OpenServiceW(manager.handle, to_wide(name).c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;

    DWORD needed = 0;
    // The call with a null buffer and zero size only reports the size it needs. The buffer is
    // sized to that, and the second call does the real read; if that fails, no entry is reported.
    QueryServiceConfigW(service.handle, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.handle, config, needed, &needed)) return std::nullopt;
    testing::StoredEntry entry;
    entry.service_type = config->dwServiceType;
    entry.start_type = config->dwStartType;
    entry.error_control = config->dwErrorControl;
    entry.command_line = to_utf8(config->lpBinaryPathName);
    // A null display name or account becomes an empty string rather than no value.
    entry.display_name = config->lpDisplayName ? to_utf8(config->lpDisplayName) : "";
    entry.account = config->lpServiceStartName ? to_utf8(config->lpServiceStartName) : "";

    needed = 0;
    // The description is read with the same two-step size query. A missing or null description
    // leaves entry.description at its default.
    QueryServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> description(needed);
    auto* text = reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data());
    if (needed > 0 &&
        QueryServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, description.data(), needed,
                             &needed) &&
        text->lpDescription != nullptr) {
      entry.description = to_utf8(text->lpDescription);
    }
    return entry;
  }

  std::optional<ProcessId> process_of(const std::string& name) override {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    ScHandle service(OpenServiceW(manager.handle, to_wide(name).c_str(), SERVICE_QUERY_STATUS));
    if (!service) return std::nullopt;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // A process id of 0, as for a stopped service, is reported as no process.
    if (!QueryServiceStatusEx(service.handle, SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed) ||
        status.dwProcessId == 0) {
      return std::nullopt;
    }
    return ProcessId{status.dwProcessId};
  }

  bool process_alive(ProcessId process) override {
    // SYNCHRONIZE is enough for a wait. A zero-timeout wait gives WAIT_TIMEOUT only while the
    // process has not ended, and a process that cannot be opened counts as not alive.
    ProcessHandle opened(OpenProcess(SYNCHRONIZE, FALSE, process));
    return opened && WaitForSingleObject(opened.handle, 0) == WAIT_TIMEOUT;
  }

  void end_stubborn(const std::string& name) override {
    // The event lives in the Global namespace under a name built from the service name. If it does
    // not exist, ASSERT_NE fails the test and returns from this method.
    const std::wstring event = L"Global\\nimbrel-test-release-" + to_wide(name);
    HANDLE released = OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
    ASSERT_NE(released, nullptr) << "the service made no release event";
    SetEvent(released);
    CloseHandle(released);
  }

  // Stops and deletes the entry; a service that ignores the stop control
  // is ended by force.
  void remove(const std::string& name) override {
    // The process id is read first, because the later stop and delete can leave the manager with
    // no process to report.
    const auto process = process_of(name);
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager) {
      ScHandle service(OpenServiceW(manager.handle, to_wide(name).c_str(), SERVICE_ALL_ACCESS));
      if (service) {
        SERVICE_STATUS status{};
        ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
        DeleteService(service.handle);
      }
    }
    // If the process outlives the wait, it is terminated with exit code 1.
    if (process && !eventually([&] { return !process_alive(*process); })) kill(*process);
    eventually([&] { return !read_entry(name).has_value(); });
  }

 private:
  void kill(ProcessId process) {
    ProcessHandle opened(OpenProcess(PROCESS_TERMINATE, FALSE, process));
    if (opened) TerminateProcess(opened.handle, 1);
  }

  // This is the adapter under test. It is shared so the installer and the test reach the same
  // port.
  std::shared_ptr<Win32ServiceManager> port_ = std::make_shared<Win32ServiceManager>();
  fs::path folder_;
};

INSTANTIATE_TEST_SUITE_P(Win32UnderWine, ServiceManagerSuite,
                         ::testing::Values(testing::ManagerKind{
                             "Win32UnderWine", [] { return std::make_unique<WineManager>(); }}),
                         testing::manager_kind_name);

// A service that never leaves START_PENDING, which a plain process cannot
// show to the simulated manager. The waits can only time out, so their
// clock jumps.
class WineStuckServiceTest : public ::testing::Test {
 protected:
  WineManager manager_;
  testing::ServiceNames names_{manager_};
};

// The entry is made directly, so only the installer's start is tested. The jumping clock lets the
// timeout come at once.
TEST_F(WineStuckServiceTest, StartTimesOutAndTheServiceStaysPending) {
  const std::string service = names_.make("stuck");
  ASSERT_EQ(error_of(testing::create_directly(*manager_.port(), service, path_text(kStuckService))),
            kNoError);
  auto back_end = testing::installer_over(manager_, service, kStuckService,
                                          manager_.folder() / "data", jumping_clock());
  EXPECT_EQ(outcome(back_end.start()), "Failed to start service: Timed out");
  // The timed-out start is not undone, so the status still shows the pending service.
  EXPECT_EQ(outcome(back_end.status()), "Start Pending");
}

// The install creates and describes the entry before it starts it, so the timed-out start still
// leaves a described entry behind.
TEST_F(WineStuckServiceTest, InstallTimesOutAndKeepsTheDescribedEntry) {
  const std::string service = names_.make("stuck-install");
  auto back_end = testing::installer_over(manager_, service, kStuckService,
                                          manager_.folder() / "data", jumping_clock());
  EXPECT_EQ(outcome(back_end.install()),
            "Failed to start service: Failed to start service: Timed out");
  const auto entry = manager_.read_entry(service);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->description, "Quorvane nimbrel for internal integrations");
}

// The system's wording differs between Windows and Wine; what the screen
// needs is one line of it.
TEST(Win32ServiceManagerMessages, SystemMessagesAreSingleLines) {
  Win32ServiceManager port;
  for (const SystemError code : {error::kAccessDenied, error::kServiceDoesNotExist}) {
    const std::string message = port.system_message(code);
    EXPECT_FALSE(message.empty()) << code;
    // Each message must be one trimmed line: no CR or LF and no trailing space.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
  }
  // An unknown code falls back to its decimal value; 0xdeadbeef is 3735928559.
  EXPECT_EQ(port.system_message(0xdeadbeef), "Unknown error 3735928559");
}

}  // namespace
}  // namespace nimbrel::windows
