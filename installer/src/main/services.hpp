// What the window is given to reach the configuration, the cloud and the
// service back-end in the shipped program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/common/release_store.hpp"
#include "nimbrel/installer/ui/services.hpp"
#include "nimbrel/windows/installer.hpp"

namespace nimbrel::installer {

// Where the back-end keeps and finds things. The defaults are the build's;
// tests give a temporary product folder and a local release store.
struct BackendSettings {
  std::filesystem::path product_dir;
  // Where the service executable is looked up and downloaded from.
  common::ReleaseStoreSettings store;
  // Base64 of the key that must have signed the service archive.
  std::string public_key_base64 = std::string(build::kReleasePublicKeyBase64);
  // The customer portal that lists the sites, and the HTTP settings of every
  // cloud API request (portal and sites).
  std::string portal_url = std::string(build::kPortalUrl);
  common::HttpClientOptions api_http;
  // Service names and the clock of the back-end's waits.
  windows::InstallerOptions options;
};

// The service back-end of this platform: the Windows service manager on
// Windows; elsewhere the simulated manager, whose registry lives in the
// "service-manager" folder of the product folder.
std::shared_ptr<common::NimbrelInstallerBase> make_backend(const BackendSettings& settings);
std::shared_ptr<common::NimbrelInstallerBase> make_backend(
    const std::filesystem::path& product_dir);

// Every operation the window uses, bound to the product folder.
std::shared_ptr<const ui::Services> make_services(const BackendSettings& settings);
std::shared_ptr<const ui::Services> make_services(const std::filesystem::path& product_dir);

}  // namespace nimbrel::installer
