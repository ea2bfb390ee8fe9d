// The back-end over the Win32 adapter against Wine's real service manager,
// with tiny services that really register with it. Waits use the real clock
// here: the assertions are on the texts, never on the time taken.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "copying_download.hpp"
#include "nimbrel/windows/installer.hpp"
#include "nimbrel/windows/win32_service_manager.hpp"

namespace nimbrel::windows {
namespace {

using common::ConnectorServiceState;
namespace fs = std::filesystem;

const std::string kOpenRefused =
    "Failed to open service: IO error in winapi call, this may be a result of not running as "
    "administrator";

fs::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, length)).parent_path();
}

// The test services are built next to this test.
const fs::path kRunningService = own_folder() / "nimbrel_test_service.exe";
const fs::path kStuckService = own_folder() / "nimbrel_test_service_stuck.exe";

struct ScHandle {
  SC_HANDLE handle;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr; }
};

// What the manager holds for a service, read back with its own calls.
struct StoredEntry {
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string command_line;
  std::string display_name;
  std::string account;
  std::string description;
};

std::optional<StoredEntry> read_entry(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  ScHandle service(OpenServiceW(manager.handle, to_wide(name).c_str(), SERVICE_QUERY_CONFIG));
  if (!service) return std::nullopt;

  DWORD needed = 0;
  QueryServiceConfigW(service.handle, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.handle, config, needed, &needed)) return std::nullopt;
  StoredEntry entry;
  entry.service_type = config->dwServiceType;
  entry.start_type = config->dwStartType;
  entry.error_control = config->dwErrorControl;
  entry.command_line = to_utf8(config->lpBinaryPathName);
  entry.display_name = config->lpDisplayName ? to_utf8(config->lpDisplayName) : "";
  entry.account = config->lpServiceStartName ? to_utf8(config->lpServiceStartName) : "";

  needed = 0;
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

// Bounded only so that a broken run cannot hang; no assertion is on time.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int attempt = 0; attempt < 150; ++attempt) {
    if (predicate()) return true;
    Sleep(100);
  }
  return predicate();
}

std::string path_text(const fs::path& path) {
  return to_utf8(path.wstring());
}

class WineServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const std::string suffix =
        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    name_ = "nimbrel-wine-" + suffix;
    display_name_ = "Nimbrel Wine " + suffix;
    folder_ = fs::temp_directory_path() / ("nimbrel-wine-" + suffix);
    fs::create_directories(folder_);
  }

  void TearDown() override {
    // Stop and remove whatever the test left, then its files.
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager) {
      ScHandle service(OpenServiceW(manager.handle, to_wide(name_).c_str(), SERVICE_ALL_ACCESS));
      if (service) {
        SERVICE_STATUS status{};
        ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
        DeleteService(service.handle);
      }
    }
    eventually([&] { return !read_entry(name_).has_value(); });
    std::error_code ignored;
    for (int attempt = 0; attempt < 50 && fs::exists(folder_, ignored); ++attempt) {
      fs::remove_all(folder_, ignored);
      if (fs::exists(folder_, ignored)) Sleep(100);
    }
  }

  // A back-end whose download copies a test service into the data folder.
  NimbrelInstaller installer(const fs::path& program, const fs::path& data_folder) {
    const fs::path certificate = folder_ / "cert.pem";
    return NimbrelInstaller(std::make_shared<Win32ServiceManager>(),
                            SharedOperations{
                                .download_binary = testing::copying_download(program, data_folder),
                                .create_self_signed_certificate =
                                    [certificate] {
                                      std::ofstream(certificate) << "certificate";
                                      return common::OperationResult{};
                                    },
                            },
                            InstallerOptions{.service_name = name_, .display_name = display_name_});
  }

  // An entry made directly through the adapter, started on demand.
  void create_directly(const fs::path& program) {
    Win32ServiceManager port;
    auto manager = port.open_manager(access::kScManagerConnect | access::kScManagerCreateService);
    ASSERT_TRUE(manager);
    auto service = port.create_service(*manager,
                                       ServiceEntry{.name = name_,
                                                    .display_name = display_name_,
                                                    .start_type = kServiceDemandStart,
                                                    .command_line = path_text(program)},
                                       access::kServiceQueryStatus);
    ASSERT_TRUE(service) << service.error();
    port.close(*service);
    port.close(*manager);
  }

  std::string name_;
  std::string display_name_;
  fs::path folder_;
};

TEST_F(WineServiceManagerTest, MissingServiceIsNotInstalledAndCannotBeControlled) {
  auto back_end = installer(kRunningService, folder_ / "data");
  EXPECT_EQ(back_end.status(), ConnectorServiceState::NotInstalled);
  EXPECT_EQ(back_end.start(), std::unexpected(kOpenRefused));
  EXPECT_EQ(back_end.stop(), std::unexpected(kOpenRefused));
  EXPECT_EQ(back_end.uninstall(), std::unexpected(kOpenRefused));
}

TEST_F(WineServiceManagerTest, InstalledServiceRunsStopsStartsAndIsRemoved) {
  const fs::path data = folder_ / "data";
  auto back_end = installer(kRunningService, data);
  ASSERT_EQ(back_end.install(), common::OperationResult{});
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Running);

  const auto entry = read_entry(name_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service_type & SERVICE_WIN32_OWN_PROCESS, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(entry->start_type, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(entry->error_control, DWORD{SERVICE_ERROR_NORMAL});
  EXPECT_EQ(entry->command_line, path_text(data / "nimbrel.exe")) << "no blanks, no quotes";
  EXPECT_EQ(entry->display_name, display_name_);
  EXPECT_EQ(entry->account, "LocalSystem");
  EXPECT_EQ(entry->description, "Quorvane nimbrel for internal integrations");

  ASSERT_EQ(back_end.stop(), common::OperationResult{});
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Stopped);
  EXPECT_EQ(back_end.stop(),
            std::unexpected(std::string("Failed to stop service: IO error in winapi call")));

  // Installed and stopped: the files are written again, the entry is kept.
  EXPECT_EQ(back_end.install(),
            std::unexpected(std::string("Failed to create service: IO error in winapi call")));
  const auto kept = read_entry(name_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->command_line, entry->command_line);
  EXPECT_EQ(kept->description, entry->description);
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Stopped);

  ASSERT_EQ(back_end.start(), common::OperationResult{});
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Running);
  EXPECT_EQ(back_end.start(),
            std::unexpected(std::string("Failed to start service: IO error in winapi call")));

  ASSERT_EQ(back_end.uninstall(), common::OperationResult{});
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::NotInstalled; }));
  EXPECT_TRUE(fs::exists(data / "nimbrel.exe")) << "uninstall touches no file";
}

TEST_F(WineServiceManagerTest, PathWithBlanksIsQuotedAndStillStarts) {
  const fs::path data = folder_ / "Quorvane Nimbrel" / "data";
  auto back_end = installer(kRunningService, data);
  ASSERT_EQ(back_end.install(), common::OperationResult{});
  const auto entry = read_entry(name_);
  ASSERT_TRUE(entry);
  std::string quoted = path_text(data / "nimbrel.exe");
  quoted.insert(quoted.begin(), '"');
  quoted.push_back('"');
  EXPECT_EQ(entry->command_line, quoted);
  EXPECT_EQ(back_end.status(), ConnectorServiceState::Running);
}

TEST_F(WineServiceManagerTest, UninstallOfARunningServiceStopsAndRemovesIt) {
  auto back_end = installer(kRunningService, folder_ / "data");
  ASSERT_EQ(back_end.install(), common::OperationResult{});
  ASSERT_EQ(back_end.uninstall(), common::OperationResult{});
  EXPECT_TRUE(eventually([&] { return back_end.status() == ConnectorServiceState::NotInstalled; }));
}

TEST_F(WineServiceManagerTest, ServiceStuckStartingTimesOut) {
  create_directly(kStuckService);
  auto back_end = installer(kStuckService, folder_ / "data");
  EXPECT_EQ(back_end.start(), std::unexpected(std::string("Failed to start service: Timed out")));
  EXPECT_EQ(back_end.status(), ConnectorServiceState::StartPending);
}

TEST_F(WineServiceManagerTest, InstallOfAServiceStuckStartingTimesOutAndKeepsTheEntry) {
  auto back_end = installer(kStuckService, folder_ / "data");
  EXPECT_EQ(
      back_end.install(),
      std::unexpected(std::string("Failed to start service: Failed to start service: Timed out")));
  const auto entry = read_entry(name_);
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
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
  }
  EXPECT_EQ(port.system_message(0xdeadbeef), "Unknown error 3735928559");
}

}  // namespace
}  // namespace nimbrel::windows
