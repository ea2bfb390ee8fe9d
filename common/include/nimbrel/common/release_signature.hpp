// The signature of release archives: an Ed25519 signature carried in the ZIP
// archive's own comment, so the archive stays an ordinary ZIP file.
// The format is described in docs/release-signature.md.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::common {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The comment of a signed archive: this prefix and the Base64 signature.
inline constexpr std::string_view kSignatureCommentPrefix = "nimbrel-release-signature:v1:";
// The verifiers' text for data that ends in no ZIP end-of-central-directory
// record (an error page, say): there is no archive to check at all.
inline constexpr std::string_view kNotZipArchive = "file is not a ZIP archive";
// Put before the signed bytes, so that a signature made for another purpose
// with the same key never passes as a release signature.
inline constexpr std::string_view kSignatureDomain = "nimbrel-release-signature-v1";

// Standard alphabet with padding; decoding is strict (no blanks, no line ends,
// padding only at the end, unused bits of the last character zero).
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// The refusal of a release key that does not decode to 32 bytes.
inline constexpr std::string_view kWrongReleaseKeyLength = "Public key has to be exactly 32 bytes";

// The Ed25519 key that release archives must be signed with, from its Base64
// text. The error is the decoder's own text or kWrongReleaseKeyLength.
std::expected<Ed25519PublicKey, std::string> decode_release_key(std::string_view base64);

struct SigningKey {
  std::string private_key_pem;  // PKCS#8; a secret: never print or log it
  Ed25519PublicKey public_key;
};

std::expected<SigningKey, std::string> generate_signing_key();
// Reads a PKCS#8 PEM Ed25519 private key. Error texts never quote the key.
std::expected<SigningKey, std::string> load_signing_key(std::string_view private_key_pem);

// The signature covers a SHA-256 digest of the archive (with an empty
// comment), so archives of any size are checked in bounded memory.

// Signs the archive's bytes in memory: returns the archive with its comment
// replaced by the signature. `file_name` is the name the archive is published
// under. Refuses data that is no ZIP archive and archives that carry a comment
// of their own (a former signature is replaced).
std::expected<std::vector<std::uint8_t>, std::string> sign_archive_bytes(
    std::span<const std::uint8_t> archive, std::string_view file_name, const SigningKey& key);

// Signs the file in place, under its own file name (written to a temporary
// file beside it and renamed over it).
std::expected<void, std::string> sign_archive_file(const std::filesystem::path& archive,
                                                   const SigningKey& key);

// Accepts exactly the archives made by sign_archive_bytes with the private
// half of `trusted_key` for the same file name. The error text is the cause.
std::expected<void, std::string> verify_archive_bytes(std::span<const std::uint8_t> archive,
                                                      std::string_view file_name,
                                                      const Ed25519PublicKey& trusted_key);

// Checks the release signature of an archive whose bytes arrive in order (a
// download): the digest is taken on the way and only the end of the archive,
// where the signature can lie (the last 22 + 65535 bytes), is held back, so
// the archive is never read a second time and memory stays near 1 MiB.
//
//   ArchiveSignatureCheck check;
//   for (auto chunk : body) check.update(chunk);
//   auto verified = check.finish(published_name, trusted_key);
class ArchiveSignatureCheck {
 public:
  ArchiveSignatureCheck();
  ArchiveSignatureCheck(ArchiveSignatureCheck&&) noexcept;
  ArchiveSignatureCheck& operator=(ArchiveSignatureCheck&&) noexcept;
  ~ArchiveSignatureCheck();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The answer verify_archive_bytes gives for all the bytes given so far.
  // Call it once; the check cannot take more bytes afterwards.
  std::expected<void, std::string> finish(std::string_view file_name,
                                          const Ed25519PublicKey& trusted_key);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the file in pieces; signed for its own file name or for `file_name`.
std::expected<void, std::string> verify_archive_file(const std::filesystem::path& archive,
                                                     const Ed25519PublicKey& trusted_key);
std::expected<void, std::string> verify_archive_file(const std::filesystem::path& archive,
                                                     std::string_view file_name,
                                                     const Ed25519PublicKey& trusted_key);

}  // namespace nimbrel::common
