// The installer's self-update: finds a newer signed build in the release
// store and puts it in place of the running executable.
//
// Start-up calls it once before the window opens:
//   auto updated = nimbrel::common::update("1.2.3", "installer", "windows");
//   if (!updated) log "Failed to update installer: " + updated.error().display();
//   else if (*updated) restart the executable and exit 0;
//   // else: open the window
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/release_store.hpp"
#include "nimbrel/common/running_executable.hpp"
#include "nimbrel/common/zip_entry.hpp"

namespace nimbrel::common {

struct UpdateSettings {
  ReleaseStoreSettings store;
  // Base64 of the 32-byte Ed25519 key that signs releases. An empty value
  // decodes to zero bytes and so refuses every update.
  std::string public_key_base64 = std::string(build::release_public_key_base64);
  // The file to replace; by default the running executable.
  std::optional<std::filesystem::path> executable;
  // Where the update is staged (downloaded, verified, unpacked), in a fresh
  // folder of its own: a folder only the installer can write, so that the
  // archive cannot be swapped between its check and its use. The system's
  // temporary folder belongs to the user and would not do.
  std::filesystem::path staging_root = get_data_dir();
  // The whole update, listing and download together, ends within this,
  // whatever the store does: the window opens after it.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  std::uint64_t max_archive_size = kMaxArchiveBytes;
  // Progress lines and the download bar.
  std::ostream* console = &std::cout;
  // Times the progress bar; tests give a fixed clock.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::uint64_t max_entry_size = default_max_entry_size;
};

// True when the executable was replaced (restart it), false when no newer
// build exists. Nothing is replaced unless the archive's signature verified
// and its executable was extracted.
std::expected<bool, ReleaseError> update(std::string_view current_version, std::string_view product,
                                         std::string_view target,
                                         const UpdateSettings& settings = {});

// One state of the console progress bar: elapsed time, a 40-character bar,
// bytes received of total and the estimated time left, e.g.
// "[00:00:03] [################------------------------] 4.00 MiB/10.00 MiB (5s)".
// Without a known total the bar stays empty and no time left is shown.
std::string render_progress(std::chrono::steady_clock::duration elapsed, std::uint64_t received,
                            std::optional<std::uint64_t> total);

}  // namespace nimbrel::common
