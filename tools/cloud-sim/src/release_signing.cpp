#include "release_signing.hpp"

#include "files.hpp"
#include "nimbrel/common/release_signature.hpp"

namespace nimbrel::cloud_sim {

ArchiveSigner release_signer(const std::filesystem::path& key_file) {
  return [key_file](const std::filesystem::path& archive) -> std::expected<void, std::string> {
    auto pem = read_file(key_file);
    if (!pem) return std::unexpected(pem.error());
    auto key = common::load_signing_key(*pem);
    if (!key) return std::unexpected(key_file.string() + ": " + key.error());
    return common::sign_archive_file(archive, *key);
  };
}

}  // namespace nimbrel::cloud_sim
