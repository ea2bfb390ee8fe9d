// The installer back-end: what the service screen drives. One implementation
// per platform provides the first five operations; the shared core provides
// the service executable download and the certificate once for all of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// How far a download has come: bytes received so far (after decompression)
// and the size the server announced, when it did.
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};
using DownloadProgressSink = std::function<void(const DownloadProgress&)>;

// What a running installation is doing, for the window to show.
struct InstallProgress {
  enum class Step : std::uint8_t { Certificate, Download, ServiceEntry, Start };
  Step step = Step::Certificate;
  // Download only.
  DownloadProgress download;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};
// Called on the installing thread: each step as it begins, and the
// download's bytes as they arrive.
using InstallProgressSink = std::function<void(const InstallProgress&)>;

class NimbrelInstallerBase {
 public:
  virtual ~NimbrelInstallerBase() = default;

  // Long: runs as a background task of the window, and tells `report`
  // (which may be empty) how it gets on.
  virtual OperationResult install(const InstallProgressSink& report) = 0;
  OperationResult install() { return install(InstallProgressSink{}); }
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
