// Signing of installer archives with the simulator's release key, in the
// format the installer's self-update verifies.
#pragma once

#include <filesystem>

#include "store_content.hpp"

namespace nimbrel::cloud_sim {

// A signer using the Ed25519 private key in `key_file` (PKCS#8 PEM).
ArchiveSigner release_signer(const std::filesystem::path& key_file);

}  // namespace nimbrel::cloud_sim
