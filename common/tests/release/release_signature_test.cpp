#include "nimbrel/common/release_signature.hpp"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(tail.starts_with(kSignatureCommentPrefix)) << tail;

  write_bytes(dir / name, archive);
  EXPECT_TRUE(verify_archive_file(dir / name, key.public_key).has_value());
}

// A known answer, computed once outside this code base (RFC 8032's reference
// Ed25519 in Python, Python's SHA-256 and ZIP writer): the private key is
// RFC 8032's TEST 1 key, the archive holds "installer.exe" stored and
// "readme.txt" deflated, and the signature is over
// "nimbrel-release-signature-v1" 0x00 file name 0x00 SHA-256(archive).
// A fault the signer and the verifier share (key reading, hashing, framing,
// Base64, the comment's place) changes these bytes and shows here.
constexpr std::string_view kKnownKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kKnownPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kKnownName = "quorvane-nimbrel-installer-1.2.4-windows.zip";
constexpr std::string_view kKnownArchiveHex =
    "504b030414000000000083182258120e42bf09000000090000000d000000696e7374616c6c65722e"
    "6578656e6577206275696c64504b0304140000000800831822588088f9e50a000000110000000a00"
    "0000726561646d652e747874cb48cdc9c957c8409000504b0102140314000000000083182258120e"
    "42bf09000000090000000d0000000000000000000000800100000000696e7374616c6c65722e6578"
    "65504b01021403140000000800831822588088f9e50a000000110000000a00000000000000000000"
    "00800134000000726561646d652e747874504b0506000000000200020073000000660000000000";
// The same archive signed: its comment length (117) and comment follow the
// end-of-central-directory record.
constexpr std::string_view kKnownSignedArchiveHex =
    "504b030414000000000083182258120e42bf09000000090000000d000000696e7374616c6c65722e"
    "6578656e6577206275696c64504b0304140000000800831822588088f9e50a000000110000000a00"
    "0000726561646d652e747874cb48cdc9c957c8409000504b0102140314000000000083182258120e"
    "42bf09000000090000000d0000000000000000000000800100000000696e7374616c6c65722e6578"
    "65504b01021403140000000800831822588088f9e50a000000110000000a00000000000000000000"
    "00800134000000726561646d652e747874504b05060000000002000200730000006600000075006e"
    "696d6272656c2d72656c656173652d7369676e61747572653a76313a6548414b356e364d3439576a"
    "307349666655474f56394a72646a59766e35306874386f627a537a79625550763456794d4f413478"
    "5139394352372b4f4b7350516c416745664e743336535a51724d2f5149424f7242673d3d";

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(ReleaseSignatureKnownAnswer, SignsAndVerifiesTheFixedVector) {
  const Bytes unsigned_archive = from_hex(kKnownArchiveHex);
  const Bytes signed_archive = from_hex(kKnownSignedArchiveHex);
  auto public_key = decode_base64(kKnownPublicKey);
  ASSERT_TRUE(public_key.has_value());
  ASSERT_EQ(public_key->size(), 32u);
  Ed25519PublicKey trusted{};
  std::copy(public_key->begin(), public_key->end(), trusted.begin());

  auto key = load_signing_key(kKnownKeyPem);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->public_key, trusted);

  auto signed_here = sign_archive_bytes(unsigned_archive, kKnownName, *key);
  ASSERT_TRUE(signed_here.has_value()) << signed_here.error();
  EXPECT_EQ(*signed_here, signed_archive);

  // The verifier accepts the vector on its own, whole, in pieces and as a file.
  EXPECT_TRUE(verify_archive_bytes(signed_archive, kKnownName, trusted).has_value());
  for (std::size_t piece : {std::size_t{1}, std::size_t{64}, signed_archive.size()}) {
    EXPECT_TRUE(check_in_pieces(signed_archive, piece, kKnownName, trusted).has_value()) << piece;
  }
  test::TempDir dir;
  write_bytes(dir / std::string(kKnownName), signed_archive);
  EXPECT_TRUE(verify_archive_file(dir / std::string(kKnownName), trusted).has_value());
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
