// Everything the window reaches outside itself. The runtime holds them and
// performs update's effects with them; update never sees them, so it runs
// in tests with no I/O. Each operation returns its failure as the display
// text the screens show. A default-constructed value does nothing real:
// every operation fails with "not available" (the configuration reads as
// absent), so a missing wire-up shows as an error, never as a success.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/config.hpp"
#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/common/ip_addr.hpp"
#include "nimbrel/installer/api_records.hpp"

namespace nimbrel::installer::ui {

inline constexpr std::string_view kNotAvailable = "not available";

// The back-end used until a real one is given: every operation fails with
// "not available".
class UnavailableBackend final : public common::NimbrelInstallerBase {
 public:
  using NimbrelInstallerBase::install;
  common::OperationResult install(const common::InstallProgressSink& report) override;
  common::OperationResult uninstall() override;
  common::OperationResult start() override;
  common::OperationResult stop() override;
  std::expected<common::ConnectorServiceState, std::string> status() override;
  std::expected<std::filesystem::path, std::string> download_binary(
      std::string_view platform, std::string_view executable_name) override;
  common::OperationResult create_self_signed_certificate() override;
};

struct Services {
  // The service back-end. Shared because the installation task keeps using
  // it on its worker thread.
  std::shared_ptr<common::NimbrelInstallerBase> backend = std::make_shared<UnavailableBackend>();

  // The configuration file. Nothing when there is none or it cannot be read.
  std::function<std::optional<common::NimbrelConfig>()> get_config = [] {
    return std::optional<common::NimbrelConfig>{};
  };
  std::function<std::expected<void, common::ConfigFileWriteError>(const common::NimbrelConfig&)>
      write_to_config_file = [](const common::NimbrelConfig&) {
        return std::expected<void, common::ConfigFileWriteError>(
            std::unexpected(common::ConfigFileWriteError{
                common::ConfigFileWriteError::Kind::WriteFailed, std::string(kNotAvailable)}));
      };

  // Opens a TCP listening socket on the address and closes it again; the
  // error is the operating system's description.
  std::function<std::expected<void, std::string>(const common::IpAddr& ip, std::uint16_t port)>
      bind_test = [](const common::IpAddr&, std::uint16_t) {
        return std::expected<void, std::string>(std::unexpected(std::string(kNotAvailable)));
      };

  // Cloud API; errors are the display texts of the request errors.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& client_id)>
      fetch_sites = [](const std::string&) {
        return std::expected<std::vector<std::string>, std::string>(
            std::unexpected(std::string(kNotAvailable)));
      };
  std::function<std::expected<api_request::DeviceCodeAuthorizationResponse, std::string>(
      const std::string& site, const std::string& client_id)>
      start_device_code_authorization = [](const std::string&, const std::string&) {
        return std::expected<api_request::DeviceCodeAuthorizationResponse, std::string>(
            std::unexpected(std::string(kNotAvailable)));
      };
  std::function<std::expected<api_request::DeviceCodeTokenSuccessResponse, std::string>(
      const std::string& site, const std::string& client_id, const std::string& device_code,
      std::uint32_t interval_seconds)>
      poll_device_code_token =
          [](const std::string&, const std::string&, const std::string&, std::uint32_t) {
            return std::expected<api_request::DeviceCodeTokenSuccessResponse, std::string>(
                std::unexpected(std::string(kNotAvailable)));
          };
  std::function<std::expected<api_request::CloudConnectResponseData, std::string>(
      const std::string& site, const std::string& access_token,
      const api_request::PostCloudConnectRequestBody& body)>
      post_cloud_connect = [](const std::string&, const std::string&,
                              const api_request::PostCloudConnectRequestBody&) {
        return std::expected<api_request::CloudConnectResponseData, std::string>(
            std::unexpected(std::string(kNotAvailable)));
      };

  // Opens the address in the system's default web browser; the error is the
  // operating system's description.
  std::function<std::expected<void, std::string>(const std::string& address)> open_browser =
      [](const std::string&) {
        return std::expected<void, std::string>(std::unexpected(std::string(kNotAvailable)));
      };
};

}  // namespace nimbrel::installer::ui
