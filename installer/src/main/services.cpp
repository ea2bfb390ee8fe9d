#include "services.hpp"

#include "nimbrel/common/config.hpp"

namespace nimbrel::installer {

std::shared_ptr<common::NimbrelInstallerBase> make_backend(
    const std::filesystem::path& /*product_dir*/) {
  // The one place the program's back-end is built. Until the platform's
  // back-end is constructed here, every service operation reports
  // "not available".
  return std::make_shared<ui::UnavailableBackend>();
}

std::shared_ptr<const ui::Services> make_services(const std::filesystem::path& product_dir) {
  auto services = std::make_shared<ui::Services>();
  services->backend = make_backend(product_dir);
  services->get_config = [product_dir] { return common::get_config(product_dir); };
  services->write_to_config_file = [product_dir](const common::NimbrelConfig& config) {
    return common::write_to_config_file(config, product_dir);
  };
  return services;
}

}  // namespace nimbrel::installer
