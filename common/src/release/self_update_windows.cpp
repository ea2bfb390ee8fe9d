#include "nimbrel/common/restricted_access.hpp"
#include "staging_folder.hpp"

namespace nimbrel::common {

std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path) {
  // File modes mean nothing here: the folder gets its access list as it is made.
  auto made = create_restricted_folder(path, RestrictedTo::ProductFolder);
  if (made) return true;
  if (made.error() == ERROR_ALREADY_EXISTS) return false;
  return std::unexpected(std::error_code(static_cast<int>(made.error()), std::system_category()));
}

}  // namespace nimbrel::common
