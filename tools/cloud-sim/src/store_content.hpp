// What the simulator publishes in its release store on start: a service
// archive and an installer archive, both signed with the release key, under
// the keys the installer's release client looks for.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel::cloud_sim {

std::string service_archive_key(const std::string& version);
std::string installer_archive_key(const std::string& version);

struct StoreContent {
  std::filesystem::path service_exe;  // published as "service.exe"
  std::string service_version;
  std::filesystem::path installer_exe;  // published as "installer.exe"
  std::string installer_version;
};

// Signs an archive file in place, under its own file name.
using ArchiveSigner = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Writes each archive whose key is not in `store_dir` yet, so that objects
// placed there by hand (or from an earlier run) stay as they are. Archives are
// built and signed in `work_dir` and moved into the store only when complete.
// Returns the keys written.
std::expected<std::vector<std::string>, std::string> populate_store(
    const std::filesystem::path& store_dir, const std::filesystem::path& work_dir,
    const StoreContent& content, const ArchiveSigner& sign_archive);

// A ZIP archive at `archive` holding one root entry `entry_name` with the
// bytes of `source`.
std::expected<void, std::string> write_single_entry_zip(const std::filesystem::path& archive,
                                                        const std::string& entry_name,
                                                        const std::filesystem::path& source);

}  // namespace nimbrel::cloud_sim
