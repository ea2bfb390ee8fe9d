// The installer's self-update: finds a newer signed build in the release
// store and puts it in place of the running executable.
//
// Start-up calls it once before the window opens:
//   nimbrel::common::ConsoleReporter console;
//   auto updated = nimbrel::common::update("1.2.3", "installer", "windows", console);
//   if (!updated) log "Failed to update installer: " + updated.error().display();
//   else if (*updated) start_detached(std::move(**updated)) and exit 0;
//   // else: open the window
//
// update() runs these steps in order; each can be called alone:
//   trusted_release_key  the signing key from its Base64 text
//   choose_update        the release to install, among those listed
//   fetch_update         the archive, downloaded into the staging folder (verified_download.hpp)
//   verify_update        its signature against the trusted key
//   VerifiedDownload::unpack  the executable, unpacked from it
//   replace_executable   put in place of the running one (running_executable.hpp)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/config.hpp"
#include "nimbrel/common/release_signature.hpp"
#include "nimbrel/common/release_store.hpp"
#include "nimbrel/common/running_executable.hpp"
#include "nimbrel/common/semver.hpp"
#include "nimbrel/common/update_reporter.hpp"
#include "nimbrel/common/verified_download.hpp"
#include "nimbrel/common/zip_entry.hpp"

namespace nimbrel::common {

struct UpdateSettings {
  ReleaseStoreSettings store;
  // Base64 of the 32-byte Ed25519 key that signs releases. An empty value
  // decodes to zero bytes and so refuses every update.
  std::string public_key_base64 = std::string(build::kReleasePublicKeyBase64);
  // The file to replace; by default the running executable.
  std::optional<std::filesystem::path> executable;
  // Where the update is staged (downloaded, verified, unpacked), in a fresh
  // folder of its own: a folder only the installer can write, so that the
  // archive cannot be swapped between its check and its use. The system's
  // temporary folder belongs to the user and would not do.
  std::filesystem::path staging_root = get_data_dir();
  // The product folder staging_root lies in, whose folders down to it are
  // checked and made as the product's own (product_folder.hpp); empty makes
  // staging_root its own top.
  std::filesystem::path product_dir;
  // The whole update ends within this, whatever the store does: the window
  // opens after it. The requests end at the limit; the work between them is
  // checked against it before each step (every step's work is bounded by the
  // key and size limits), and an update past it replaces nothing.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  // The clock the time limit is measured by.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::uint64_t max_archive_size = kMaxArchiveBytes;
  std::uint64_t max_entry_size = kDefaultMaxEntrySize;
  // Names the downloading component in the archive request.
  std::string user_agent = "nimbrel-self-update/" + std::string(build::kInstallerVersion);
};

// The new build when the executable was replaced (restart it with
// start_detached, which takes it), nothing when no newer build exists.
// Nothing is replaced unless the archive's signature verified and its
// executable was extracted.
std::expected<std::optional<PlacedExecutable>, ReleaseError> update(
    std::string_view current_version, std::string_view product, std::string_view target,
    UpdateReporter& reporter, const UpdateSettings& settings = {});

// The key that release archives must be signed with, from 44 characters of
// Base64. Logs "Using public key for verification", or the refusal of a key
// that is not 32 bytes long.
std::expected<Ed25519PublicKey, ReleaseError> trusted_release_key(std::string_view base64);

// The release to install and how it was chosen.
struct UpdateChoice {
  StoreRelease release;
  // A compatible upgrade of the running version (semver.hpp).
  bool compatible = false;
  // How many releases it was chosen from: the compatible ones when there are
  // any, else every newer one.
  std::size_t candidates = 0;
};

// The lowest release newer than `current` that is a compatible upgrade,
// else the lowest newer one; nothing when none is newer. Versions that do
// not parse are passed by.
std::optional<UpdateChoice> choose_update(const SemVer& current,
                                          const std::vector<StoreRelease>& releases);

// Creates the download's archive file and fetches `url` into it, reporting
// its progress. Of the settings it takes the store's client options (TLS,
// time-outs, deadline), the archive size limit and the User-Agent.
std::expected<void, ReleaseError> fetch_update(VerifiedDownload& download, const std::string& url,
                                               const UpdateSettings& settings,
                                               UpdateReporter& reporter);

// Checks the archive's embedded signature against `key`, with `name` (the
// asset's name) as the signing context. Only ZIP archives, by a name ending
// in ".zip", carry one.
std::expected<void, ReleaseError> verify_update(const std::filesystem::path& archive,
                                                std::string_view name, const Ed25519PublicKey& key);
// The same check for an archive fetched by fetch_update, from the digest
// taken while it arrived.
std::expected<void, ReleaseError> verify_update(VerifiedDownload& download, std::string_view name,
                                                const Ed25519PublicKey& key);

}  // namespace nimbrel::common
