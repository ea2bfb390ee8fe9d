#include "nimbrel/common/config.hpp"

namespace nimbrel::common {

std::filesystem::path get_data_dir(const std::filesystem::path& product_dir) {
  return product_dir / "data";
}

// The configuration lies beside the data folder, not inside it; the relative
// part is appended as written.
std::filesystem::path get_config_file_path(const std::filesystem::path& product_dir) {
  return product_dir / "config/setup.json";
}

std::filesystem::path get_certificate_directory(const std::filesystem::path& product_dir) {
  return get_data_dir(product_dir) / "certs";
}

}  // namespace nimbrel::common
