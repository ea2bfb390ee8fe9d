// The connector service's executable, fetched from the release store.
//
//   auto path = nimbrel::common::download_binary("windows", "nimbrel.exe");
//   if (!path) show("Failed to download binary: " + path.error());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/installer_base.hpp"
#include "nimbrel/common/release_store.hpp"
#include "nimbrel/common/zip_entry.hpp"

namespace nimbrel::common {

struct DownloadSettings {
  // Receives the executable; created with its parents when missing.
  std::filesystem::path data_dir;
  // The product folder data_dir lies in, whose folders down to it are
  // checked and made as the product's own (product_folder.hpp); empty makes
  // data_dir its own top.
  std::filesystem::path product_dir;
  // Where the release is looked up and TLS settings of both requests.
  ReleaseStoreSettings store;
  // Base64 of the Ed25519 key that must have signed the service archive.
  std::string public_key_base64 = std::string(build::kReleasePublicKeyBase64);
  // The archive as received (after decompression), and the executable in it.
  std::uint64_t max_archive_size = kMaxArchiveBytes;
  std::uint64_t max_entry_size = kDefaultMaxEntrySize;
};

// Finds the latest "service" release for the platform, streams its archive
// to a temporary file beside data_dir/executable_name, checks the archive's
// release signature, takes "service.exe" out of it and renames that onto the
// path. Returns the executable's path, or the error text of the failed step;
// after a failure the earlier executable is as it was and no temporary file
// remains. `progress` (when given) hears of every piece of the archive as it
// arrives, and first of none, with the size the store announced.
std::expected<std::filesystem::path, std::string> download_binary(
    std::string_view platform, std::string_view executable_name, const DownloadSettings& settings,
    const DownloadProgressSink& progress = {});

// With the build-time data folder, store and key: the back-end's shared
// operation (the Windows back-end calls it with "windows", "nimbrel.exe").
std::expected<std::filesystem::path, std::string> download_binary(std::string_view platform,
                                                                  std::string_view executable_name);

}  // namespace nimbrel::common
