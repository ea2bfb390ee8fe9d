/*
 * Drives install, start, stop, status and uninstall of the connector's Windows service through a
 * ServiceManagerPort, so the same logic runs over the real manager or the simulated one. Each
 * operation opens a manager connection and, mostly, the service, asking for only the rights it
 * uses, and OpenHandle closes them on every return. Start and stop send their request and then
 * poll status() until the wanted state or kWaitLimit. Uninstall marks the service deleted, stops
 * it if needed and waits for the entry to go. Install runs certificate, download, service creation
 * and start in that order, reporting each step to the progress sink.
 */
#include "nimbrel/windows/installer.hpp"

#include <optional>
#include <utility>

#include "nimbrel/common/log.hpp"
#include "nimbrel/windows/command_line.hpp"

namespace nimbrel::windows {

namespace {

using common::ConnectorServiceState;
using common::OperationResult;

constexpr std::string_view kNotAdminHint = ", this may be a result of not running as administrator";

// Closes what the port opened on every path out of an operation.
class OpenHandle {
 public:
  OpenHandle(ServiceManagerPort& port, Handle handle) : port_(&port), handle_(handle) {}
  // Moving leaves the source with no port, so only the new owner closes the handle.
  OpenHandle(OpenHandle&& other) noexcept
      : port_(std::exchange(other.port_, nullptr)), handle_(other.handle_) {}
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  OpenHandle& operator=(OpenHandle&&) = delete;
  ~OpenHandle() { close(); }

  Handle get() const { return handle_; }
  // The port pointer is cleared as it is used, so a second close and the destructor after an early
  // close do nothing.
  void close() {
    if (port_ != nullptr) std::exchange(port_, nullptr)->close(handle_);
  }

 private:
  ServiceManagerPort* port_;
  Handle handle_;
};

// The message is the prefix followed by kWinapiCause; the port's error code itself is not part of
// it.
std::string failure(std::string_view prefix) {
  return std::string(prefix) + std::string(kWinapiCause);
}

std::expected<OpenHandle, std::string> connect(ServiceManagerPort& port, std::uint32_t rights) {
  auto manager = port.open_manager(rights);
  if (!manager) return std::unexpected(failure("Failed to connect to service manager: "));
  return OpenHandle(port, *manager);
}

// The connection and the open service that status, start, stop and uninstall
// begin with. The service closes first, then the connection.
struct OpenService {
  OpenHandle manager;
  OpenHandle service;
};

// Why the first steps failed: the line for the screen and, when it was the
// service that could not be opened, the system's code, from which status
// tells a missing service from a refusal.
struct OpenFailure {
  std::string text;
  std::optional<SystemError> open_error;
};

std::expected<OpenService, OpenFailure> open_service(ServiceManagerPort& port,
                                                     std::string_view name, std::uint32_t rights) {
  // The connection needs only connect rights; the requested rights apply to the service.
  // open_error stays empty when the connection itself failed, and status() relies on that.
  auto manager = connect(port, access::kScManagerConnect);
  if (!manager) return std::unexpected(OpenFailure{manager.error(), std::nullopt});
  auto service = port.open_service(manager->get(), name, rights);
  if (!service) {
    return std::unexpected(OpenFailure{
        failure("Failed to open service: ") + std::string(kNotAdminHint), service.error()});
  }
  return OpenService{std::move(*manager), OpenHandle(port, *service)};
}

struct WaitTexts {
  std::string_view timed_out;
  std::string_view check_failed;  // put before the error of status
};

// The wait of start and stop: a check at once, then one after every pause,
// until status reports the wanted state or the limit has passed since the
// request was accepted.
template <class Status>
OperationResult wait_for(ConnectorServiceState wanted, const WaitClock& clock, Status&& status,
                         WaitTexts texts) {
  const auto accepted = clock.now();
  while (true) {
    // The limit is checked before each look, so a status that never matches ends with the
    // timed-out text.
    if (clock.now() - accepted >= kWaitLimit) return std::unexpected(std::string(texts.timed_out));
    auto current = status();
    // A status error ends the wait at once rather than being retried until the limit.
    if (!current) return std::unexpected(std::string(texts.check_failed) + current.error());
    if (*current == wanted) return {};
    clock.sleep(kWaitPause);
  }
}

std::expected<ConnectorServiceState, std::string> state_from(std::uint32_t current_state) {
  if (current_state >= state::kStopped && current_state <= state::kPaused) {
    // The cast keeps the number, so each value from 1 to 7 becomes the enumerator with that value.
    return static_cast<ConnectorServiceState>(current_state);
  }
  // The manager never reports other values; a port that does is broken.
  return std::unexpected("Failed to query service status: unknown service state " +
                         std::to_string(current_state));
}

std::string path_text(const std::filesystem::path& path) {
  // path::u8string gives UTF-8 bytes whatever the platform's narrow encoding is, which is what the
  // UTF-8 service entry and the log take.
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace

NimbrelInstaller::NimbrelInstaller(std::shared_ptr<ServiceManagerPort> port,
                                   SharedOperations shared, InstallerOptions options)
    : port_(std::move(port)), shared_(std::move(shared)), options_(std::move(options)) {}

std::expected<common::ConnectorServiceState, std::string> NimbrelInstaller::status() {
  auto opened = open_service(*port_, options_.service_name, access::kServiceQueryStatus);
  if (!opened) {
    const OpenFailure& failed = opened.error();
    // No open_error means the connection failed, and its text already says so.
    if (!failed.open_error) return std::unexpected(failed.text);
    // A missing service is a normal answer here, not an error.
    if (*failed.open_error == error::kServiceDoesNotExist) {
      return ConnectorServiceState::NotInstalled;
    }
    // Here alone the system's own words show, so that a refusal other than
    // a missing service can be told apart.
    return std::unexpected("Failed to open service: " + port_->system_message(*failed.open_error) +
                           " (os error " + std::to_string(*failed.open_error) + ")" +
                           std::string(kNotAdminHint));
  }

  // The service handle, opened with query rights alone, closes when opened goes out of scope at
  // return.
  auto current = port_->query_status(opened->service.get());
  if (!current) return std::unexpected(failure("Failed to query service status: "));
  return state_from(*current);
}

common::OperationResult NimbrelInstaller::start() {
  auto opened = open_service(*port_, options_.service_name, access::kServiceStart);
  if (!opened) return std::unexpected(opened.error().text);

  // The service receives one argument, the empty string.
  const std::string arguments[] = {std::string()};
  if (!port_->start_service(opened->service.get(), arguments)) {
    return std::unexpected(failure("Failed to start service: "));
  }
  // Each poll runs status(), which opens a fresh connection and service handle. A service that
  // disappears meanwhile reports NotInstalled, and the wait runs on to the timeout.
  return wait_for(ConnectorServiceState::Running, options_.clock, [this] { return status(); },
                  {.timed_out = "Failed to start service: Timed out",
                   .check_failed = "Failed to verify service started status: "});
}

common::OperationResult NimbrelInstaller::stop() {
  // Stop rights suffice: the wait below checks through status(), not through this handle.
  auto opened = open_service(*port_, options_.service_name, access::kServiceStop);
  if (!opened) return std::unexpected(opened.error().text);

  if (!port_->control_stop(opened->service.get())) {
    return std::unexpected(failure("Failed to stop service: "));
  }
  return wait_for(ConnectorServiceState::Stopped, options_.clock, [this] { return status(); },
                  {.timed_out = "Failed to stop service: Timed out",
                   .check_failed = "Failed to verify service stopped status: "});
}

common::OperationResult NimbrelInstaller::uninstall() {
  auto opened = open_service(*port_, options_.service_name,
                             access::kDelete | access::kServiceStop | access::kServiceQueryStatus);
  if (!opened) return std::unexpected(opened.error().text);
  OpenHandle& service = opened->service;

  // Deletion is requested before the stop, so the entry is already marked when the service ends.
  // The handle carries query and stop rights for the next two steps.
  if (!port_->delete_service(service.get())) {
    return std::unexpected(failure("Failed to delete service: "));
  }
  auto current = port_->query_status(service.get());
  if (!current) return std::unexpected(failure("Failed to query service status: "));
  // A stopped service is sent no control, since stopping an inactive service is refused. Any other
  // state gets a stop request, and a refusal ends uninstall with the entry already marked for
  // deletion.
  if (*current != state::kStopped && !port_->control_stop(service.get())) {
    return std::unexpected(failure("Failed to stop service: "));
  }
  // The manager removes the entry only once the service has stopped and
  // every handle to it is closed, ours included.
  service.close();

  // This wait reuses the connection and succeeds whether or not the entry
  // went in time: it goes once the service stops.
  const auto accepted = options_.clock.now();
  while (options_.clock.now() - accepted < kWaitLimit) {
    // Each probe reuses the manager connection. A probe that opens the service closes that handle
    // at once, since an open handle would itself keep the entry.
    auto probe = port_->open_service(opened->manager.get(), options_.service_name,
                                     access::kServiceQueryStatus);
    if (probe) {
      port_->close(*probe);
    } else if (probe.error() == error::kServiceDoesNotExist) {
      return {};
    }
    options_.clock.sleep(kWaitPause);
  }
  return {};
}

common::OperationResult NimbrelInstaller::install(const common::InstallProgressSink& report) {
  // begin reports the start of a step with empty download figures. An empty sink makes every
  // report do nothing.
  const auto begin = [&report](common::InstallProgress::Step step) {
    if (report) report({.step = step, .download = {}});
  };
  begin(common::InstallProgress::Step::Certificate);
  if (auto certificate = create_self_signed_certificate(); !certificate) {
    return std::unexpected("Failed to create self-signed certificate: " + certificate.error());
  }

  // Create rights are checked by connecting before the download, so a caller without them fails
  // before anything is fetched.
  auto manager = connect(*port_, access::kScManagerConnect | access::kScManagerCreateService);
  if (!manager) return std::unexpected(manager.error());

  begin(common::InstallProgress::Step::Download);
  auto binary = fetch_binary(
      kBinaryPlatform, kBinaryFileName, [&report](const common::DownloadProgress& progress) {
        if (report) report({.step = common::InstallProgress::Step::Download, .download = progress});
      });
  log::debug(log::targets::kWindows, "Found binary path result to be " +
                                         (binary ? "Ok(" + debug_quoted(path_text(*binary)) + ")"
                                                 : "Err(" + debug_quoted(binary.error()) + ")"));
  // The log line above shows Ok(path) or Err(message), each passed through debug_quoted.
  if (!binary) return std::unexpected("Failed to download binary: " + binary.error());

  begin(common::InstallProgress::Step::ServiceEntry);
  // The command line is the binary's path alone. It is quoted only when it holds a blank:
  // C:\Program Files\x.exe becomes "C:\Program Files\x.exe".
  const ServiceEntry entry{
      .name = options_.service_name,
      .display_name = options_.display_name,
      .service_type = kServiceWin32OwnProcess,
      .start_type = kServiceAutoStart,
      .error_control = kServiceErrorNormal,
      .command_line = quote_command_line_word(path_text(*binary)),
  };
  // Change-config rights cover the only use of the new handle, set_description below.
  auto service = port_->create_service(manager->get(), entry, access::kServiceChangeConfig);
  if (!service) return std::unexpected(failure("Failed to create service: "));
  // This handle stays open through start(), which opens its own.
  OpenHandle service_handle(*port_, *service);

  // A failure from here on returns with the service entry left created; nothing in this method
  // removes it.
  if (!port_->set_description(service_handle.get(), kServiceDescription)) {
    return std::unexpected(failure("Failed to set service description: "));
  }

  begin(common::InstallProgress::Step::Start);
  // start() reopens the service with start rights and waits for Running, so install succeeds only
  // once the service runs.
  if (auto started = start(); !started) {
    return std::unexpected("Failed to start service: " + started.error());
  }
  return {};
}

std::expected<std::filesystem::path, std::string> NimbrelInstaller::download_binary(
    std::string_view platform, std::string_view executable_name) {
  // The same download, with no progress reports.
  return fetch_binary(platform, executable_name, {});
}

std::expected<std::filesystem::path, std::string> NimbrelInstaller::fetch_binary(
    std::string_view platform, std::string_view executable_name,
    const common::DownloadProgressSink& progress) {
  // An unset operation in shared_ gives an error text instead of a call.
  if (!shared_.download_binary) return std::unexpected("the service binary download is not wired");
  return shared_.download_binary(platform, executable_name, progress);
}

common::OperationResult NimbrelInstaller::create_self_signed_certificate() {
  if (!shared_.create_self_signed_certificate) {
    return std::unexpected("the certificate operation is not wired");
  }
  return shared_.create_self_signed_certificate();
}

}  // namespace nimbrel::windows
