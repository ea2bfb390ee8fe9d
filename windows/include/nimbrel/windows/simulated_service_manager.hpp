// A development stand-in for the Windows service control manager, so that
// the whole wizard runs on a machine without Windows. Services live in a
// small file under a folder of the caller's choosing, so a later run of the
// installer sees them; starting a service runs its command line as a
// detached process. Errors are the Win32 codes the real manager gives in the
// same situation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/windows/service_manager.hpp"

namespace nimbrel::windows {

class SimulatedServiceManager final : public ServiceManagerPort {
 public:
  // The folder is created on first use; the registry is "services.json" in it.
  explicit SimulatedServiceManager(std::filesystem::path folder);
  ~SimulatedServiceManager() override;
  SimulatedServiceManager(const SimulatedServiceManager&) = delete;
  SimulatedServiceManager& operator=(const SimulatedServiceManager&) = delete;

  PortResult<Handle> open_manager(std::uint32_t desired_access) override;
  PortResult<Handle> open_service(Handle manager, std::string_view name,
                                  std::uint32_t desired_access) override;
  PortResult<Handle> create_service(Handle manager, const ServiceEntry& entry,
                                    std::uint32_t desired_access) override;
  PortResult<void> set_description(Handle service, std::string_view description) override;
  PortResult<void> start_service(Handle service, std::span<const std::string> arguments) override;
  PortResult<void> control_stop(Handle service) override;
  PortResult<std::uint32_t> query_status(Handle service) override;
  PortResult<void> delete_service(Handle service) override;
  void close(Handle handle) override;
  std::string system_message(SystemError code) override;

  // What the registry holds for a service, for diagnostics and tests (the
  // real manager shows the same through QueryServiceConfigW and
  // QueryServiceStatusEx).
  struct ServiceView {
    std::string name;
    std::string display_name;
    std::string description;
    std::string command_line;
    std::uint32_t service_type;
    std::uint32_t start_type;
    std::uint32_t error_control;
    std::uint32_t current_state;
    std::optional<pid_t> process_id;
    bool marked_for_deletion;
  };
  PortResult<std::optional<ServiceView>> find(std::string_view name);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct OpenHandle {
    bool is_manager;
    std::uint32_t access;
    std::uint64_t service_id;
  };
  struct Registry;

  template <class F>
  auto transact(F&& change) -> decltype(change(std::declval<Registry&>()));
  // The first steps of every call on a service handle: the handle's rights,
  // then its record under the lock.
  template <class F>
  auto change_service(Handle handle, std::uint32_t needed, F&& change);
  PortResult<void> check_manager(Handle handle, std::uint32_t needed) const;
  Handle remember(OpenHandle open);
  void forget_unused(Registry& registry) const;

  std::filesystem::path folder_;
  std::mutex mutex_;  // guards handles_ and orders this process's registry changes
  std::map<std::uintptr_t, OpenHandle> handles_;
  std::uintptr_t next_handle_ = 1;
};

}  // namespace nimbrel::windows
