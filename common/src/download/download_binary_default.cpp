// Kept apart so that only callers of the build-time folders link the
// configuration library.
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/download_binary.hpp"

namespace nimbrel::common {

std::expected<std::filesystem::path, std::string> download_binary(
    std::string_view platform, std::string_view executable_name) {
  DownloadSettings settings;
  settings.product_dir = default_product_dir();
  settings.data_dir = get_data_dir(settings.product_dir);
  return download_binary(platform, executable_name, settings);
}

}  // namespace nimbrel::common
