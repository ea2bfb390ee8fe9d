// The installer back-end: what the service screen drives. One implementation
// per platform provides the first five operations; the shared core provides
// the service executable download and the certificate once for all of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::common {

// The service's state as `status` reports it. Values 1 to 7 are the service
// manager's own dwCurrentState codes; NotInstalled is ours.
enum class ConnectorServiceState : std::uint8_t {
  NotInstalled = 0,
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// The text the service screen shows for a state.
constexpr std::string_view display_text(ConnectorServiceState state) {
  switch (state) {
    case ConnectorServiceState::NotInstalled: return "Not Installed";
    case ConnectorServiceState::Stopped: return "Stopped";
    case ConnectorServiceState::StartPending: return "Start Pending";
    case ConnectorServiceState::StopPending: return "Stop Pending";
    case ConnectorServiceState::Running: return "Running";
    case ConnectorServiceState::ContinuePending: return "Continue Pending";
    case ConnectorServiceState::PausePending: return "Pause Pending";
    case ConnectorServiceState::Paused: return "Paused";
  }
  return "Unknown";
}

// Every error is one line of text meant for the screen.
using OperationResult = std::expected<void, std::string>;

class NimbrelInstallerBase {
 public:
  virtual ~NimbrelInstallerBase() = default;

  // Long: runs as a background task of the window.
  virtual OperationResult install() = 0;
  // Blocking, up to about five seconds.
  virtual OperationResult uninstall() = 0;
  virtual OperationResult start() = 0;
  virtual OperationResult stop() = 0;
  virtual std::expected<ConnectorServiceState, std::string> status() = 0;

  // Provided once by the shared core for every platform.
  virtual std::expected<std::filesystem::path, std::string> download_binary(
      std::string_view platform, std::string_view executable_name) = 0;
  virtual OperationResult create_self_signed_certificate() = 0;
};

}  // namespace nimbrel::common
