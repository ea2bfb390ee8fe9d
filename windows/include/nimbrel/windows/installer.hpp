// The Windows implementation of the installer back-end: installs, starts,
// stops, queries and removes the connector's service through a
// service-manager port.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/windows/service_manager.hpp"

namespace nimbrel::windows {

inline constexpr std::string_view kDefaultServiceName = "quorvane-nimbrel";
inline constexpr std::string_view kDefaultDisplayName = "Quorvane Nimbrel";
inline constexpr std::string_view kServiceDescription =
    "Quorvane nimbrel for internal integrations";
inline constexpr std::string_view kBinaryPlatform = "windows";
inline constexpr std::string_view kBinaryFileName = "nimbrel.exe";

// The two operations the shared core implements once for every platform.
// The back-end builds without the shared core's libraries, so the program
// hands them in. The download tells `progress` (which may be empty) how many
// bytes have arrived.
struct SharedOperations {
  std::function<std::expected<std::filesystem::path, std::string>(
      std::string_view platform, std::string_view executable_name,
      const common::DownloadProgressSink& progress)>
      download_binary;
  std::function<common::OperationResult()> create_self_signed_certificate;
};

// Time as the waits of start, stop and uninstall see it, so that tests run
// the five-second limits without waiting.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
};

struct InstallerOptions {
  // Only tests change these, to keep their own entries apart from the real one.
  std::string service_name{kDefaultServiceName};
  std::string display_name{kDefaultDisplayName};
  WaitClock clock{};
};

inline constexpr std::chrono::seconds kWaitLimit{5};
inline constexpr std::chrono::seconds kWaitPause{1};

// The fixed cause of a failed service-manager call; the code is not shown.
inline constexpr std::string_view kWinapiCause = "IO error in winapi call";

class NimbrelInstaller final : public common::NimbrelInstallerBase {
 public:
  NimbrelInstaller(std::shared_ptr<ServiceManagerPort> port, SharedOperations shared,
                   InstallerOptions options = {});

  using NimbrelInstallerBase::install;
  common::OperationResult install(const common::InstallProgressSink& report) override;
  common::OperationResult uninstall() override;
  common::OperationResult start() override;
  common::OperationResult stop() override;
  std::expected<common::ConnectorServiceState, std::string> status() override;

  std::expected<std::filesystem::path, std::string> download_binary(
      std::string_view platform, std::string_view executable_name) override;
  common::OperationResult create_self_signed_certificate() override;

 private:
  // The shared download, telling `progress` how it gets on.
  std::expected<std::filesystem::path, std::string> fetch_binary(
      std::string_view platform, std::string_view executable_name,
      const common::DownloadProgressSink& progress);

  std::shared_ptr<ServiceManagerPort> port_;
  SharedOperations shared_;
  InstallerOptions options_;
};

}  // namespace nimbrel::windows
