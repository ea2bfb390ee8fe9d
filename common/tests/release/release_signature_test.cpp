#include "nimbrel/common/release_signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/test/temp_dir.hpp"
#include "nimbrel/test/zip_files.hpp"

namespace nimbrel::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::expected<void, std::string> check_in_pieces(const Bytes& archive, std::size_t piece,
                                                 std::string_view file_name,
                                                 const Ed25519PublicKey& trusted_key) {
  ArchiveSignatureCheck check;
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    check.update(std::span(archive).subspan(at, std::min(piece, archive.size() - at)));
  }
  return check.finish(file_name, trusted_key);
}

class ReleaseSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = generate_signing_key();
    ASSERT_TRUE(generated.has_value()) << generated.error();
    key = *generated;
    test::write_zip(dir / name, {{"installer.exe", "new build"}, {"readme.txt", "hello", false}});
    unsigned_archive = read_bytes(dir / name);
    auto signed_bytes = sign_archive_bytes(unsigned_archive, name, key);
    ASSERT_TRUE(signed_bytes.has_value()) << signed_bytes.error();
    archive = *signed_bytes;
  }

  test::TempDir dir;
  const std::string name = "quorvane-nimbrel-installer-1.2.4-windows.zip";
  SigningKey key;
  Bytes unsigned_archive;
  Bytes archive;
};

TEST_F(ReleaseSignature, AcceptsExactlyWhatWasSigned) {
  EXPECT_TRUE(verify_archive_bytes(archive, name, key.public_key).has_value());

  // The signed archive is still an ordinary ZIP: its content is unchanged
  // before the comment and the comment is the signature.
  ASSERT_GT(archive.size(), unsigned_archive.size());
  std::string tail(archive.end() - 117, archive.end());
  EXPECT_TRUE(tail.starts_with(signature_comment_prefix)) << tail;

  write_bytes(dir / name, archive);
  EXPECT_TRUE(verify_archive_file(dir / name, key.public_key).has_value());
}

// The documented format, computed here with OpenSSL directly: the archive
// with an empty comment hashed with SHA-256, the message framed by the domain
// and the file name, Ed25519 (deterministic, so the signatures must match).
TEST_F(ReleaseSignature, FollowsTheDocumentedFormat) {
  // The unsigned archive ends in an empty comment: its bytes are what is hashed.
  ASSERT_GE(unsigned_archive.size(), 22u);
  ASSERT_EQ(unsigned_archive[unsigned_archive.size() - 2], 0);
  ASSERT_EQ(unsigned_archive[unsigned_archive.size() - 1], 0);
  std::array<unsigned char, 32> digest{};
  SHA256(unsigned_archive.data(), unsigned_archive.size(), digest.data());
  std::string message = "nimbrel-release-signature-v1";
  message += '\0';
  message += name;
  message += '\0';
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.private_key_pem.data(), static_cast<int>(key.private_key_pem.size())),
      &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  ASSERT_EQ(length, 64u);

  const std::string comment = "nimbrel-release-signature:v1:" + encode_base64(signature);
  ASSERT_EQ(comment.size(), 117u);
  Bytes expected(unsigned_archive.begin(), unsigned_archive.end() - 2);
  expected.push_back(static_cast<std::uint8_t>(comment.size() & 0xFF));
  expected.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
  expected.insert(expected.end(), comment.begin(), comment.end());
  EXPECT_EQ(archive, expected);
}

TEST_F(ReleaseSignature, RefusesEveryAlteredArchive) {
  auto other_key = generate_signing_key();
  ASSERT_TRUE(other_key.has_value());
  auto signed_by_other = sign_archive_bytes(unsigned_archive, name, *other_key);
  ASSERT_TRUE(signed_by_other.has_value());

  struct Case {
    std::string what;
    std::function<Bytes()> archive;
    std::string file_name;
    std::string expected_error;
  };
  const std::string bad = "the archive's signature does not verify against the trusted key";
  const std::vector<Case> cases = {
      {"first byte changed",
       [&] {
         Bytes b = archive;
         b[0] ^= 1;
         return b;
       },
       name, bad},
      {"byte inside an entry changed",
       [&] {
         Bytes b = archive;
         b[40] ^= 0x20;
         return b;
       },
       name, bad},
      {"central directory byte changed",
       [&] {
         Bytes b = archive;
         b[b.size() - 130] ^= 1;
         return b;
       },
       name, bad},
      {"signed by another key", [&] { return *signed_by_other; }, name, bad},
      {"other file name", [&] { return archive; }, "quorvane-nimbrel-installer-9.9.9-windows.zip",
       bad},
      {"signature character changed",
       [&] {
         Bytes b = archive;
         b[b.size() - 10] = b[b.size() - 10] == 'A' ? 'B' : 'A';
         return b;
       },
       name, bad},
      // The last Base64 character before "==" carries 4 bits beyond the 64
      // signature bytes; found by fuzzing: setting one left the signature as
      // it was and the archive verified.
      {"spare bits of the signature's last character set",
       [&] {
         Bytes b = archive;
         std::uint8_t& last = b[b.size() - 3];
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         last = static_cast<std::uint8_t>(alphabet[alphabet.find(static_cast<char>(last)) ^ 1]);
         return b;
       },
       name, "the archive's signature is malformed"},
      {"prefix edited",
       [&] {
         Bytes b = archive;
         b[b.size() - 117] = 'N';
         return b;
       },
       name, "the archive carries no release signature"},
      {"signature not Base64",
       [&] {
         Bytes b = archive;
         b[b.size() - 5] = '*';
         return b;
       },
       name, "the archive's signature is malformed"},
      {"no signature", [&] { return unsigned_archive; }, name,
       "the archive carries no release signature"},
      {"bytes after the comment",
       [&] {
         Bytes b = archive;
         b.push_back('x');
         return b;
       },
       name, "file is not a ZIP archive"},
      {"not a ZIP file",
       [] {
         return Bytes{'M', 'Z', 0, 0};
       },
       name, "file is not a ZIP archive"},
  };
  for (const Case& c : cases) {
    auto verified = verify_archive_bytes(c.archive(), c.file_name, key.public_key);
    ASSERT_FALSE(verified.has_value()) << c.what;
    EXPECT_EQ(verified.error(), c.expected_error) << c.what;
    // A download checked on the way gets the same answer, however it is cut.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
      auto streamed = check_in_pieces(c.archive(), piece, c.file_name, key.public_key);
      ASSERT_FALSE(streamed.has_value()) << c.what << ", pieces of " << piece;
      EXPECT_EQ(streamed.error(), c.expected_error) << c.what << ", pieces of " << piece;
    }
  }
}

TEST_F(ReleaseSignature, ChecksLargeArchivesAsTheyArrive) {
  // Larger than the end that is held back, so most bytes are hashed on the way.
  const auto path = dir / name;
  test::write_large_zip(path, "installer.exe", 3 << 20);
  ASSERT_TRUE(sign_archive_file(path, key).has_value());
  const Bytes large = read_bytes(path);
  const std::size_t held_back = 22 + 65535;

  struct Case {
    std::string what;
    std::size_t changed_at;  // 0: unchanged
    std::string expected_error;
  };
  const std::string bad = "the archive's signature does not verify against the trusted key";
  const std::vector<Case> cases = {
      {"unchanged", 0, ""},
      {"byte hashed on the way changed", 100, bad},
      {"byte just before the held-back end changed", large.size() - held_back - 1, bad},
      {"byte in the held-back end changed", large.size() - 200, bad},
  };
  for (const Case& c : cases) {
    Bytes archive_bytes = large;
    if (c.changed_at != 0) archive_bytes[c.changed_at] ^= 1;
    for (std::size_t piece : {std::size_t{7}, std::size_t{16384}, held_back - 1, held_back,
                              held_back + 1, std::size_t{1} << 20, archive_bytes.size()}) {
      auto streamed = check_in_pieces(archive_bytes, piece, name, key.public_key);
      EXPECT_EQ(streamed.has_value(), c.expected_error.empty())
          << c.what << ", pieces of " << piece;
      if (!streamed) {
        EXPECT_EQ(streamed.error(), c.expected_error) << c.what;
      }
    }
    write_bytes(path, archive_bytes);
    auto from_file = verify_archive_file(path, key.public_key);
    EXPECT_EQ(from_file.has_value(), c.expected_error.empty()) << c.what;
  }
}

TEST_F(ReleaseSignature, SigningAgainReplacesTheSignatureButNotAForeignComment) {
  auto other_key = generate_signing_key();
  ASSERT_TRUE(other_key.has_value());
  auto resigned = sign_archive_bytes(archive, name, *other_key);
  ASSERT_TRUE(resigned.has_value()) << resigned.error();
  EXPECT_TRUE(verify_archive_bytes(*resigned, name, other_key->public_key).has_value());
  EXPECT_FALSE(verify_archive_bytes(*resigned, name, key.public_key).has_value());

  Bytes commented = unsigned_archive;
  const std::string comment = "made by hand";
  commented[commented.size() - 2] = static_cast<std::uint8_t>(comment.size());
  commented.insert(commented.end(), comment.begin(), comment.end());
  auto refused = sign_archive_bytes(commented, name, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the archive has a comment of its own; remove it first");
}

TEST_F(ReleaseSignature, SignsFilesInPlaceUnderTheirOwnName) {
  const auto path = dir / name;
  write_bytes(path, unsigned_archive);
  ASSERT_TRUE(sign_archive_file(path, key).has_value());
  EXPECT_TRUE(verify_archive_file(path, key.public_key).has_value());
  EXPECT_TRUE(verify_archive_file(path, name, key.public_key).has_value());
  EXPECT_FALSE(verify_archive_file(path, "renamed.zip", key.public_key).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / (name + ".signing")));

  const auto renamed = dir / "renamed.zip";
  std::filesystem::copy_file(path, renamed);
  EXPECT_FALSE(verify_archive_file(renamed, key.public_key).has_value());
}

TEST_F(ReleaseSignature, KeysRoundTripThroughTheirPemForm) {
  auto loaded = load_signing_key(key.private_key_pem);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->public_key, key.public_key);

  auto not_a_key =
      load_signing_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(not_a_key.has_value());
  EXPECT_EQ(not_a_key.error().find("AAAA"), std::string::npos);
}

TEST(Base64, StrictStandardAlphabetWithPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", std::nullopt},
      {"Zg", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm 9", std::nullopt},
      // Only the one text of each byte string: the bits past the last byte are 0.
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64(c.text);
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded) << c.text;
      EXPECT_EQ(encode_base64(*decoded), c.text);
    }
  }
}

}  // namespace
}  // namespace nimbrel::common
