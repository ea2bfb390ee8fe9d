/*
 * Shipped versions of the test hooks: the default product folder, the build's other back-end
 * defaults, and no hook on the window.
 */
#include "nimbrel/common/config.hpp"
#include "test_hooks.hpp"

namespace nimbrel::installer {

std::filesystem::path product_folder() {
  return common::default_product_dir();
}

BackendSettings backend_settings() {
  BackendSettings settings;
  settings.product_dir = product_folder();
  return settings;
}

void attach_test_hooks(runtime::Window& /*window*/) {}

}  // namespace nimbrel::installer
