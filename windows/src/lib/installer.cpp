#include "nimbrel/windows/installer.hpp"

#include <utility>

#include "nimbrel/common/log.hpp"
#include "nimbrel/windows/command_line.hpp"

namespace nimbrel::windows {

namespace {

using common::ConnectorServiceState;
using common::OperationResult;

constexpr std::string_view not_admin_hint =
    ", this may be a result of not running as administrator";

// Closes what the port opened on every path out of an operation.
class OpenHandle {
 public:
  OpenHandle(ServiceManagerPort& port, Handle handle) : port_(&port), handle_(handle) {}
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  ~OpenHandle() { close(); }

  Handle get() const { return handle_; }
  void close() {
    if (port_ != nullptr) std::exchange(port_, nullptr)->close(handle_);
  }

 private:
  ServiceManagerPort* port_;
  Handle handle_;
};

std::string failure(std::string_view prefix) {
  return std::string(prefix) + std::string(winapi_cause);
}

std::expected<ConnectorServiceState, std::string> state_from(std::uint32_t current_state) {
  if (current_state >= state::stopped && current_state <= state::paused) {
    return static_cast<ConnectorServiceState>(current_state);
  }
  // The manager never reports other values; a port that does is broken.
  return std::unexpected("Failed to query service status: unknown service state " +
                         std::to_string(current_state));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace

NimbrelInstaller::NimbrelInstaller(std::shared_ptr<ServiceManagerPort> port,
                                   SharedOperations shared, InstallerOptions options)
    : port_(std::move(port)), shared_(std::move(shared)), options_(std::move(options)) {}

std::expected<common::ConnectorServiceState, std::string> NimbrelInstaller::status() {
  auto manager = port_->open_manager(access::sc_manager_connect);
  if (!manager) return std::unexpected(failure("Failed to connect to service manager: "));
  OpenHandle manager_handle(*port_, *manager);

  auto service = port_->open_service(manager_handle.get(), options_.service_name,
                                     access::service_query_status);
  if (!service) {
    if (service.error() == error::service_does_not_exist)
      return ConnectorServiceState::NotInstalled;
    return std::unexpected("Failed to open service: " + port_->system_message(service.error()) +
                           " (os error " + std::to_string(service.error()) + ")" +
                           std::string(not_admin_hint));
  }
  OpenHandle service_handle(*port_, *service);

  auto current = port_->query_status(service_handle.get());
  if (!current) return std::unexpected(failure("Failed to query service status: "));
  return state_from(*current);
}

common::OperationResult NimbrelInstaller::start() {
  auto manager = port_->open_manager(access::sc_manager_connect);
  if (!manager) return std::unexpected(failure("Failed to connect to service manager: "));
  OpenHandle manager_handle(*port_, *manager);

  auto service =
      port_->open_service(manager_handle.get(), options_.service_name, access::service_start);
  if (!service) {
    return std::unexpected(failure("Failed to open service: ") + std::string(not_admin_hint));
  }
  OpenHandle service_handle(*port_, *service);

  // The service receives one argument, the empty string.
  const std::string arguments[] = {std::string()};
  if (!port_->start_service(service_handle.get(), arguments)) {
    return std::unexpected(failure("Failed to start service: "));
  }

  const auto accepted = options_.clock.now();
  while (true) {
    if (options_.clock.now() - accepted >= wait_limit) {
      return std::unexpected("Failed to start service: Timed out");
    }
    auto current = status();
    if (!current) {
      return std::unexpected("Failed to verify service started status: " + current.error());
    }
    if (*current == ConnectorServiceState::Running) return {};
    options_.clock.sleep(wait_pause);
  }
}

common::OperationResult NimbrelInstaller::stop() {
  auto manager = port_->open_manager(access::sc_manager_connect);
  if (!manager) return std::unexpected(failure("Failed to connect to service manager: "));
  OpenHandle manager_handle(*port_, *manager);

  auto service =
      port_->open_service(manager_handle.get(), options_.service_name, access::service_stop);
  if (!service) {
    return std::unexpected(failure("Failed to open service: ") + std::string(not_admin_hint));
  }
  OpenHandle service_handle(*port_, *service);

  if (!port_->control_stop(service_handle.get())) {
    return std::unexpected(failure("Failed to stop service: "));
  }

  const auto accepted = options_.clock.now();
  while (true) {
    if (options_.clock.now() - accepted >= wait_limit) {
      return std::unexpected("Failed to stop service: Timed out");
    }
    auto current = status();
    if (!current) {
      return std::unexpected("Failed to verify service stopped status: " + current.error());
    }
    if (*current == ConnectorServiceState::Stopped) return {};
    options_.clock.sleep(wait_pause);
  }
}

common::OperationResult NimbrelInstaller::uninstall() {
  auto manager = port_->open_manager(access::sc_manager_connect);
  if (!manager) return std::unexpected(failure("Failed to connect to service manager: "));
  OpenHandle manager_handle(*port_, *manager);

  auto service =
      port_->open_service(manager_handle.get(), options_.service_name,
                          access::delete_ | access::service_stop | access::service_query_status);
  if (!service) {
    return std::unexpected(failure("Failed to open service: ") + std::string(not_admin_hint));
  }
  OpenHandle service_handle(*port_, *service);

  if (!port_->delete_service(service_handle.get())) {
    return std::unexpected(failure("Failed to delete service: "));
  }
  auto current = port_->query_status(service_handle.get());
  if (!current) return std::unexpected(failure("Failed to query service status: "));
  if (*current != state::stopped && !port_->control_stop(service_handle.get())) {
    return std::unexpected(failure("Failed to stop service: "));
  }
  // The manager removes the entry only once the service has stopped and
  // every handle to it is closed, ours included.
  service_handle.close();

  const auto accepted = options_.clock.now();
  while (options_.clock.now() - accepted < wait_limit) {
    auto probe = port_->open_service(manager_handle.get(), options_.service_name,
                                     access::service_query_status);
    if (probe) {
      port_->close(*probe);
    } else if (probe.error() == error::service_does_not_exist) {
      return {};
    }
    options_.clock.sleep(wait_pause);
  }
  // Still there: it goes once the service stops; the caller sees success.
  return {};
}

common::OperationResult NimbrelInstaller::install() {
  if (auto certificate = create_self_signed_certificate(); !certificate) {
    return std::unexpected("Failed to create self-signed certificate: " + certificate.error());
  }

  auto manager =
      port_->open_manager(access::sc_manager_connect | access::sc_manager_create_service);
  if (!manager) return std::unexpected(failure("Failed to connect to service manager: "));
  OpenHandle manager_handle(*port_, *manager);

  auto binary = download_binary(binary_platform, binary_file_name);
  log::debug(log::targets::windows, "Found binary path result to be " +
                                        (binary ? "Ok(" + debug_quoted(path_text(*binary)) + ")"
                                                : "Err(" + debug_quoted(binary.error()) + ")"));
  if (!binary) return std::unexpected("Failed to download binary: " + binary.error());

  const ServiceEntry entry{
      .name = options_.service_name,
      .display_name = options_.display_name,
      .service_type = service_win32_own_process,
      .start_type = service_auto_start,
      .error_control = service_error_normal,
      .command_line = quote_command_line_word(path_text(*binary)),
  };
  auto service = port_->create_service(manager_handle.get(), entry, access::service_change_config);
  if (!service) return std::unexpected(failure("Failed to create service: "));
  OpenHandle service_handle(*port_, *service);

  if (!port_->set_description(service_handle.get(), service_description)) {
    return std::unexpected(failure("Failed to set service description: "));
  }

  if (auto started = start(); !started) {
    return std::unexpected("Failed to start service: " + started.error());
  }
  return {};
}

std::expected<std::filesystem::path, std::string> NimbrelInstaller::download_binary(
    std::string_view platform, std::string_view executable_name) {
  if (!shared_.download_binary) return std::unexpected("the service binary download is not wired");
  return shared_.download_binary(platform, executable_name);
}

common::OperationResult NimbrelInstaller::create_self_signed_certificate() {
  if (!shared_.create_self_signed_certificate) {
    return std::unexpected("the certificate operation is not wired");
  }
  return shared_.create_self_signed_certificate();
}

}  // namespace nimbrel::windows
