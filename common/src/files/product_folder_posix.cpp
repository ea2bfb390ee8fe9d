/*
 * Creates the folder and any missing folders above it, ignoring the product folder; a folder
 * already there is no error.
 */
#include <system_error>

#include "nimbrel/common/product_folder.hpp"

namespace nimbrel::common {

std::expected<void, std::string> prepare_product_folder(
    const std::filesystem::path& /*product_dir*/, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace nimbrel::common
