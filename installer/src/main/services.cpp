/*
 * Wires the installer's back-end and the user interface's services to their implementations.
 * make_backend joins the platform's service manager (chosen at compile time) with shared download
 * and certificate operations. make_services wraps the back-end, the config file, the bind test,
 * the API requests and the browser in lambdas; these capture the settings they need by copy and
 * turn API errors into display texts. The overloads that take only a product folder fill the other
 * settings from BackendSettings' defaults.
 */
#include "services.hpp"

#include <utility>

#include "nimbrel/common/certificate.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/download_binary.hpp"
#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/installer/platform/bind_test.hpp"
#include "nimbrel/installer/platform/browser.hpp"

#ifdef _WIN32
#include "nimbrel/windows/win32_service_manager.hpp"
#else
#include "nimbrel/windows/simulated_service_manager.hpp"
#endif

namespace nimbrel::installer {
namespace {

#ifndef _WIN32
// The simulated manager runs the service as a process of this system, which
// needs the execute permission that a Windows executable never carries.
std::expected<std::filesystem::path, std::string> make_runnable(
    std::expected<std::filesystem::path, std::string> downloaded) {
  // A failed download is passed through unchanged.
  if (!downloaded) return downloaded;
  std::error_code error;
  // The execute bits for owner, group and others are added without removing any existing bit; the
  // error_code overload reports a failure as a message instead of throwing.
  std::filesystem::permissions(*downloaded,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, error);
  if (error) return std::unexpected("Failed to make binary executable: " + error.message());
  return downloaded;
}
#endif

// Copies everything the operations need into their lambdas, so they do not depend on settings
// outliving this call.
windows::SharedOperations shared_operations(const BackendSettings& settings) {
  common::DownloadSettings download;
  download.product_dir = settings.product_dir;
  download.data_dir = common::get_data_dir(settings.product_dir);
  download.store = settings.store;
  download.public_key_base64 = settings.public_key_base64;
  const std::filesystem::path certificate_dir =
      common::get_certificate_directory(settings.product_dir);

  windows::SharedOperations shared;
  // On Windows the download is returned as it is; elsewhere it goes through make_runnable first.
  shared.download_binary = [download](std::string_view platform, std::string_view executable_name,
                                      const common::DownloadProgressSink& progress) {
    auto downloaded = common::download_binary(platform, executable_name, download, progress);
#ifdef _WIN32
    return downloaded;
#else
    return make_runnable(std::move(downloaded));
#endif
  };
  shared.create_self_signed_certificate = [certificate_dir, product_dir = settings.product_dir] {
    return common::create_self_signed_certificate(certificate_dir, product_dir);
  };
  return shared;
}

// Messages carry display texts, never error objects.
template <typename T>
std::expected<T, std::string> as_display_text(
    std::expected<T, api_request::ApiRequestError> result) {
  // Only the error type changes; a value is moved through as it is.
  if (!result) return std::unexpected(result.error().display_text());
  return std::move(*result);
}

}  // namespace

std::shared_ptr<common::NimbrelInstallerBase> make_backend(const BackendSettings& settings) {
#ifdef _WIN32
  auto port = std::make_shared<windows::Win32ServiceManager>();
#else
  auto port =
      std::make_shared<windows::SimulatedServiceManager>(settings.product_dir / "service-manager");
#endif
  // Each call builds a new service manager and back-end, and the two overloads of make_services
  // call this once each.
  return std::make_shared<windows::NimbrelInstaller>(std::move(port), shared_operations(settings),
                                                     settings.options);
}

std::shared_ptr<common::NimbrelInstallerBase> make_backend(
    const std::filesystem::path& product_dir) {
  BackendSettings settings;
  settings.product_dir = product_dir;
  return make_backend(settings);
}

std::shared_ptr<const ui::Services> make_services(const std::filesystem::path& product_dir) {
  BackendSettings settings;
  settings.product_dir = product_dir;
  return make_services(settings);
}

std::shared_ptr<const ui::Services> make_services(const BackendSettings& settings) {
  const std::filesystem::path& product_dir = settings.product_dir;
  auto services = std::make_shared<ui::Services>();
  services->backend = make_backend(settings);
  // The config is read anew on every call, not once here.
  services->get_config = [product_dir] { return common::get_config(product_dir); };
  services->write_to_config_file = [product_dir](const common::NimbrelConfig& config) {
    return common::write_to_config_file(config, product_dir);
  };
  services->bind_test = [](const common::IpAddr& ip, std::uint16_t port) {
    return platform::test_bind(ip, port);
  };
  // The portal address and HTTP settings are copied now, so later changes to settings do not reach
  // these requests.
  services->fetch_sites = [portal = settings.portal_url,
                           http = settings.api_http](const std::string& client_id) {
    return as_display_text(api_request::fetch_sites(client_id, portal, http));
  };
  services->start_device_code_authorization =
      [http = settings.api_http](const std::string& site, const std::string& client_id) {
        return as_display_text(api_request::start_device_code_authorization(site, client_id, http));
      };
  services->poll_device_code_token =
      [http = settings.api_http](const std::string& site, const std::string& client_id,
                                 const std::string& device_code, std::uint32_t interval_seconds) {
        return as_display_text(api_request::poll_device_code_token(site, client_id, device_code,
                                                                   interval_seconds, http));
      };
  services->post_cloud_connect = [http = settings.api_http](
                                     const std::string& site, const std::string& access_token,
                                     const api_request::PostCloudConnectRequestBody& body) {
    return as_display_text(api_request::post_cloud_connect(site, access_token, body, http));
  };
  services->open_browser = [](const std::string& address) {
    return platform::open_in_default_browser(address);
  };
  return services;
}

}  // namespace nimbrel::installer
