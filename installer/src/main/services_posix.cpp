#include <system_error>

#include "nimbrel/windows/simulated_service_manager.hpp"
#include "service_port.hpp"

namespace nimbrel::installer {

std::shared_ptr<windows::ServiceManagerPort> make_service_manager(
    const std::filesystem::path& product_dir) {
  return std::make_shared<windows::SimulatedServiceManager>(product_dir / "service-manager");
}

// The simulated manager runs the service as a process of this system, which
// needs the execute permission that a Windows executable never carries.
std::expected<std::filesystem::path, std::string> make_runnable(
    std::expected<std::filesystem::path, std::string> downloaded) {
  if (!downloaded) return downloaded;
  std::error_code error;
  std::filesystem::permissions(*downloaded,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, error);
  if (error) return std::unexpected("Failed to make binary executable: " + error.message());
  return downloaded;
}

}  // namespace nimbrel::installer
