/*
 * Signs installer archives with the Ed25519 key from a PEM file. It also checks archives in the
 * store folder against a Base64 public key and reports each one that fails.
 */
#include "release_signing.hpp"

#include <algorithm>

#include "files.hpp"
#include "nimbrel/common/release_signature.hpp"

namespace nimbrel::cloud_sim {

ArchiveSigner release_signer(const std::filesystem::path& key_file) {
  // The key file is read and parsed on every call, so a replaced key file takes effect on the next
  // archive.
  return [key_file](const std::filesystem::path& archive) -> std::expected<void, std::string> {
    auto pem = read_file(key_file);
    if (!pem) return std::unexpected(pem.error());
    auto key = common::load_signing_key(*pem);
    if (!key) return std::unexpected(key_file.string() + ": " + key.error());
    return common::sign_archive_file(archive, *key);
  };
}

std::vector<std::string> archives_not_verified(const std::filesystem::path& store_dir,
                                               const std::vector<std::string>& keys,
                                               std::string_view public_key_base64) {
  std::vector<std::string> refused;
  common::Ed25519PublicKey public_key{};
  const auto decoded = common::decode_base64(public_key_base64);
  // A key that does not decode, or decodes to the wrong length, refuses every listed object with
  // the same reason; an empty key list yields no entries.
  if (!decoded || decoded->size() != public_key.size()) {
    for (const auto& key : keys) refused.push_back(key + ": the release public key is unusable");
    return refused;
  }
  std::ranges::copy(*decoded, public_key.begin());
  for (const auto& key : keys) {
    if (auto verified = common::verify_archive_file(store_dir / key, key, public_key); !verified) {
      refused.push_back(key + ": " + verified.error());
    }
  }
  return refused;
}

}  // namespace nimbrel::cloud_sim
