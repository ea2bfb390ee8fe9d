#include "staging_folder.hpp"

namespace nimbrel::common {

std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path) {
  std::error_code error;
  // False without an error when the name is taken: try another.
  if (!std::filesystem::create_directory(path, error)) {
    if (error) return std::unexpected(error);
    return false;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  if (!error) return true;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  return std::unexpected(error);
}

}  // namespace nimbrel::common
