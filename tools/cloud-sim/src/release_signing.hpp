// Signing of installer archives with the simulator's release key, in the
// format the installer's self-update verifies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store_content.hpp"

namespace nimbrel::cloud_sim {

// A signer using the Ed25519 private key in `key_file` (PKCS#8 PEM).
ArchiveSigner release_signer(const std::filesystem::path& key_file);

// The store objects among `keys` that the installer would refuse with the
// public key (Base64), each as "key: reason". Archives kept from an earlier
// run, signed with another key or in an older format, end up here.
std::vector<std::string> archives_not_verified(const std::filesystem::path& store_dir,
                                               const std::vector<std::string>& keys,
                                               std::string_view public_key_base64);

}  // namespace nimbrel::cloud_sim
