/*
 * Signs and verifies release zip archives with Ed25519, carrying the signature in the comment of
 * the archive's end-of-central-directory record. Both sides find that record with find_eocd and
 * hash every byte before its comment-length field, then two zero bytes, so the digest is that of
 * the archive with an empty comment and does not change when the signature is written. That
 * digest, with a domain string and the file name, forms signed_message, the bytes actually signed
 * or verified. Archives in memory, files read in two passes, and streams fed piece by piece
 * through ArchiveSignatureCheck all reach the same digest and share verify_comment. Signing keys
 * travel as PEM text; verifying keys travel as raw public-key bytes decoded from strict Base64.
 */
#include "nimbrel/common/release_signature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include "little_endian.hpp"

namespace nimbrel::common {
namespace {

// The record's fixed part is 22 bytes, with the 16-bit comment length at offset 20, which is why
// the signed prefix always ends at the record's offset plus 20.
constexpr std::size_t kEocdSize = 22;
constexpr std::uint32_t kEocdMagic = 0x06054b50;
// An Ed25519 signature is always 64 bytes, so with 88 Base64 characters the signature comment has
// one fixed size, which verify_comment demands exactly.
constexpr std::size_t kSignatureSize = 64;
// Base64 of 64 bytes is 88 characters.
constexpr std::size_t kSignatureCommentSize = kSignatureCommentPrefix.size() + 88;

// Deleters that let unique_ptr free OpenSSL objects on every return path, the early error returns
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The end-of-central-directory record whose comment runs exactly to the end
// of the data: the last record of a well-formed archive.
std::expected<std::size_t, std::string> find_eocd(std::span<const std::uint8_t> archive) {
  // Too short even for an empty record; this also rejects an empty span, so the unsigned
  // subtractions below cannot wrap.
  if (archive.size() < kEocdSize) return std::unexpected(std::string(kNotZipArchive));
  // A comment is at most 0xFFFF bytes, so the record starts no earlier than 22 + 65535 bytes from
  // the end and the search goes no lower. For a 100-byte archive lowest is 0; for a 1 MiB archive
  // it is 1048576 - 65557 = 983019.
  std::size_t lowest =
      archive.size() > kEocdSize + 0xFFFF ? archive.size() - kEocdSize - 0xFFFF : 0;
  // Walks down from the last possible start, size - 22, to lowest inclusive, so the match nearest
  // the end wins; decrementing in the condition lets pos reach 0 without wrapping.
  for (std::size_t pos = archive.size() - kEocdSize + 1; pos-- > lowest;) {
    // The magic alone can turn up inside file data or a comment; requiring the stated comment
    // length to end exactly at the data's end picks the record. A 100-byte archive with no comment
    // matches at pos 78, since 78 + 22 + 0 = 100.
    if (detail::le32(archive.data() + pos) == kEocdMagic &&
        pos + kEocdSize + detail::le16(archive.data() + pos + 20) == archive.size()) {
      return pos;
    }
  }
  return std::unexpected(std::string(kNotZipArchive));
}

// What the signature covers: the domain and the file name, each ended by a
// zero byte, then the SHA-256 digest of the archive with an empty comment.
std::vector<std::uint8_t> signed_message(std::string_view file_name,
                                         std::span<const std::uint8_t> archive_digest) {
  // Zero bytes mark where the domain and the file name end; the digest comes last at its fixed
  // length.
  std::string message(kSignatureDomain);
  message += '\0';
  message += file_name;
  message += '\0';
  message.append(reinterpret_cast<const char*>(archive_digest.data()), archive_digest.size());
  return std::vector<std::uint8_t>(message.begin(), message.end());
}

using Digest = std::array<std::uint8_t, 32>;

// Hashes the archive up to the comment-length field, then a zero length.
class ArchiveHasher {
 public:
  // ok_ turns false at the first failing OpenSSL call and stays false: later updates are skipped
  // and finish reports the failure, so callers need not check each update.
  ArchiveHasher() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // The two zero bytes stand in for the comment-length field, so the digest is that of the archive
  // with an empty comment and is the same before signing and after the signature comment is
  // written. Every caller finishes a hasher once, after its last update.
  std::expected<Digest, std::string> finish() {
    static constexpr std::uint8_t kEmptyCommentLength[2] = {0, 0};
    update(kEmptyCommentLength);
    Digest digest{};
    unsigned int length = 0;
    // SHA-256 yields 32 bytes; the length check keeps any other outcome from passing as a digest.
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) == 1 &&
          length == std::tuple_size_v<Digest>;
    if (!ok_) return std::unexpected(std::string("hashing failed"));
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

std::expected<Digest, std::string> digest_of(std::span<const std::uint8_t> archive,
                                             std::size_t eocd) {
  ArchiveHasher hasher;
  // Bytes [0, eocd + 20): everything before the comment-length field, the record's own fixed
  // fields included.
  hasher.update(archive.first(eocd + 20));
  return hasher.finish();
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // Base64 takes 4 characters per 3 bytes, rounded up: 64 signature bytes give 4 * 22 = 88
  // characters. The resize keeps only the count EVP_EncodeBlock reports.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Accepts only canonical padded Base64: a length that is a multiple of 4, the standard alphabet
// with '+' and '/', and '=' only in the last two places with nothing but '=' after it. An empty
// text decodes to no bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  auto invalid = [] { return std::unexpected(std::string("Invalid Base64 text")); };
  if (text.size() % 4 != 0) return invalid();
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=') {
      // An '=' more than two characters from the end, such as at index 1 of a 4-character text, is
      // refused here; an '=' followed by an alphabet character is caught by the padding > 0 test.
      if (i + 2 < text.size()) return invalid();
      ++padding;
    } else if (!alphabet || padding > 0) {
      return invalid();
    }
  }
  // EVP_DecodeBlock writes 3 bytes per 4 characters and counts padded positions as zero bytes, so
  // the padding is subtracted afterwards: a 4-character text ending in '==' gives 3 written bytes,
  // of which 1 is kept.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  // Empty input never reaches EVP_DecodeBlock; the empty vector is already the answer.
  if (text.empty()) return bytes;
  int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return invalid();
  bytes.resize(static_cast<std::size_t>(written) - padding);
  // Before padding, the last character holds bits beyond the last byte,
  // which the decoder drops: only the text with those bits zero is taken, so
  // that a signature has one text and its comment cannot change unnoticed.
  if (encode_base64(bytes) != text) return invalid();
  return bytes;
}

// The text must decode canonically and to exactly the key's byte length; longer or shorter keys
// are refused, never cut or padded.
std::expected<Ed25519PublicKey, std::string> decode_release_key(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Ed25519PublicKey key{};
  if (bytes->size() != key.size()) return std::unexpected(std::string(kWrongReleaseKeyLength));
  std::ranges::copy(*bytes, key.begin());
  return key;
}

// Accepts only an Ed25519 key in PEM form, read with no passphrase callback. The PEM text is kept
// in the result so signing can parse it again, and the raw public key is filled in beside it.
std::expected<SigningKey, std::string> load_signing_key(std::string_view private_key_pem) {
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return std::unexpected(std::string("out of memory"));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(std::string("not a PEM Ed25519 private key"));
  }
  SigningKey result{std::string(private_key_pem), {}};
  std::size_t length = result.public_key.size();
  // length goes in as the buffer's size and comes back as the key's; any other size counts as
  // failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), result.public_key.data(), &length) != 1 ||
      length != result.public_key.size()) {
    return std::unexpected(std::string("cannot read the public key"));
  }
  return result;
}

// Writes the fresh key as unencrypted PKCS#8 PEM and runs that text through load_signing_key, so a
// generated key passes the same checks and gets its public key the same way as a loaded one.
std::expected<SigningKey, std::string> generate_signing_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(std::string("cannot generate an Ed25519 key"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(std::string("cannot encode the private key"));
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, which lives until the BIO is freed at
  // return, so the text is copied out before then.
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(size));
  auto loaded = load_signing_key(pem);
  // Wipes this local copy of the private key text once load_signing_key has made its own.
  OPENSSL_cleanse(pem.data(), pem.size());
  return loaded;
}

namespace {

// The archive on disk, read in pieces: its digest and its comment.
struct ScannedArchive {
  // Offset in the whole file of the comment-length field, which is also the count of bytes hashed
  // before the two zero bytes.
  std::uint64_t signed_prefix;  // bytes before the comment-length field
  std::vector<std::uint8_t> comment;
  Digest digest;
};

// Reads the file twice: once to fetch at most its last 22 + 65535 bytes and find the record there,
// and once from the start to hash exactly signed_prefix bytes in 64 KiB pieces. Memory stays
// bounded whatever the archive's size.
std::expected<ScannedArchive, std::string> scan_archive_file(const std::filesystem::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) {
    return std::unexpected("cannot open " + archive.string() + ": " +
                           std::generic_category().message(errno));
  }
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(in.tellg());
  // The record and its comment lie in the last 22 + 65535 bytes.
  std::uint64_t tail_start = size > kEocdSize + 0xFFFF ? size - kEocdSize - 0xFFFF : 0;
  // Sized by the file's length: a 10-byte file gives a 10-byte tail, which find_eocd then refuses
  // as too short.
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - tail_start));
  in.seekg(static_cast<std::streamoff>(tail_start));
  if (!in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()))) {
    return std::unexpected("cannot read " + archive.string());
  }
  auto eocd = find_eocd(tail);
  if (!eocd) return std::unexpected(eocd.error());

  // find_eocd answers in tail offsets, and adding tail_start makes them file offsets. For a 1 MiB
  // file tail_start is 983019, so a record at tail offset 65535 gives signed_prefix 983019 + 65535
  // + 20 = 1048574.
  ScannedArchive scanned{
      tail_start + *eocd + 20,
      std::vector<std::uint8_t>(tail.begin() + static_cast<std::ptrdiff_t>(*eocd + kEocdSize),
                                tail.end()),
      {}};
  ArchiveHasher hasher;
  std::uint64_t remaining = scanned.signed_prefix;
  in.seekg(0);
  std::vector<std::uint8_t> buffer(1 << 16);
  // A short read fails the stream and is reported, rather than hashing fewer bytes than the
  // prefix.
  while (remaining > 0) {
    auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(chunk))) {
      return std::unexpected("cannot read " + archive.string());
    }
    hasher.update(std::span<const std::uint8_t>(buffer.data(), chunk));
    remaining -= chunk;
  }
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(digest.error());
  scanned.digest = *digest;
  return scanned;
}

// The new comment: the prefix and the Base64 signature over the message.
std::expected<std::string, std::string> signature_comment(std::span<const std::uint8_t> old_comment,
                                                          std::string_view file_name,
                                                          const Digest& digest,
                                                          const SigningKey& key) {
  // An existing comment is allowed only if it starts with the signature prefix. Signing again
  // therefore replaces an earlier signature, while any other comment is refused instead of
  // overwritten.
  std::string_view old_text(reinterpret_cast<const char*>(old_comment.data()), old_comment.size());
  if (!old_comment.empty() && !old_text.starts_with(kSignatureCommentPrefix)) {
    return std::unexpected(std::string("the archive has a comment of its own; remove it first"));
  }
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(key.private_key_pem.data(), static_cast<int>(key.private_key_pem.size())));
  // The key is parsed again from its PEM text on each signing; SigningKey holds only the text and
  // the public key bytes.
  Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) return std::unexpected(std::string("not a PEM Ed25519 private key"));

  std::vector<std::uint8_t> message = signed_message(file_name, digest);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::size_t signature_length = signature.size();
  // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest
  // type and the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &signature_length, message.data(),
                     message.size()) != 1 ||
      signature_length != signature.size()) {
    return std::unexpected(std::string("signing failed"));
  }
  // Prefix plus 88 Base64 characters: exactly the size verify_comment requires.
  return std::string(kSignatureCommentPrefix) + encode_base64(signature);
}

// The ZIP comment length as a 16-bit little-endian value, low byte first.
std::array<char, 2> comment_length(const std::string& comment) {
  return {static_cast<char>(comment.size() & 0xFF), static_cast<char>(comment.size() >> 8)};
}

}  // namespace

// Keeps the archive up to its comment-length field, then appends the new length and the signature
// comment, replacing any earlier signature. The signed digest covers only the kept bytes and an
// empty length, so the new comment does not disturb it.
std::expected<std::vector<std::uint8_t>, std::string> sign_archive_bytes(
    std::span<const std::uint8_t> archive, std::string_view file_name, const SigningKey& key) {
  auto eocd = find_eocd(archive);
  if (!eocd) return std::unexpected(eocd.error());
  auto digest = digest_of(archive, *eocd);
  if (!digest) return std::unexpected(digest.error());
  auto comment = signature_comment(archive.subspan(*eocd + kEocdSize), file_name, *digest, key);
  if (!comment) return std::unexpected(comment.error());
  std::vector<std::uint8_t> signed_archive(
      archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(*eocd + 20));
  auto length = comment_length(*comment);
  signed_archive.insert(signed_archive.end(), length.begin(), length.end());
  signed_archive.insert(signed_archive.end(), comment->begin(), comment->end());
  return signed_archive;
}

// The signature binds the file's current name. verify_archive_file without a name checks against
// the name on disk, so renaming the archive afterwards makes that check fail.
std::expected<void, std::string> sign_archive_file(const std::filesystem::path& archive,
                                                   const SigningKey& key) {
  auto scanned = scan_archive_file(archive);
  if (!scanned) return std::unexpected(scanned.error());
  auto comment =
      signature_comment(scanned->comment, archive.filename().string(), scanned->digest, key);
  if (!comment) return std::unexpected(comment.error());

  // Written beside the archive and renamed over it: an interrupted run leaves
  // the original as it was.
  std::filesystem::path temporary = archive;
  // ".signing" is appended to the whole name, so the temporary file sits in the archive's own
  // directory, where rename can replace the archive.
  temporary += ".signing";
  {
    std::ifstream in(archive, std::ios::binary);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 16);
    std::uint64_t remaining = scanned->signed_prefix;
    // Stops on a failed read or write. If remaining is still above zero, the copy fell short, and
    // that is reported together with write failures below.
    while (in && out && remaining > 0) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      in.read(buffer.data(), static_cast<std::streamsize>(chunk));
      out.write(buffer.data(), in.gcount());
      remaining -= static_cast<std::uint64_t>(in.gcount());
    }
    auto length = comment_length(*comment);
    out.write(length.data(), 2);
    out.write(comment->data(), static_cast<std::streamsize>(comment->size()));
    out.close();
    // close() flushes, so a failing final write shows up here; the partial temporary is then
    // removed.
    if (!out || remaining != 0) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return std::unexpected("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  // The archive is replaced only after the temporary is complete; if the rename fails, the
  // temporary is removed and the archive is left untouched.
  std::filesystem::rename(temporary, archive, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return std::unexpected("cannot replace " + archive.string() + ": " + error.message());
  }
  return {};
}

namespace {

// The comment must be exactly the prefix and 88 characters, must decode canonically to 64 bytes,
// and must verify under trusted_key as an Ed25519 signature over the same message that signing
// builds from file_name and the digest.
std::expected<void, std::string> verify_comment(std::span<const std::uint8_t> comment,
                                                std::string_view file_name, const Digest& digest,
                                                const Ed25519PublicKey& trusted_key) {
  std::string_view comment_text(reinterpret_cast<const char*>(comment.data()), comment.size());
  if (comment.size() != kSignatureCommentSize ||
      !comment_text.starts_with(kSignatureCommentPrefix)) {
    return std::unexpected(std::string("the archive carries no release signature"));
  }
  auto signature = decode_base64(comment_text.substr(kSignatureCommentPrefix.size()));
  if (!signature || signature->size() != kSignatureSize) {
    return std::unexpected(std::string("the archive's signature is malformed"));
  }
  // The key is built straight from its raw bytes; a key OpenSSL will not accept is refused here.
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, trusted_key.data(),
                                        trusted_key.size()));
  if (!pkey) return std::unexpected(std::string("the public key is not a valid Ed25519 key"));
  std::vector<std::uint8_t> message = signed_message(file_name, digest);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // As in signing, Ed25519 verifies in one pass with a null digest type; any result but 1, errors
  // included, counts as a failed check.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), message.data(),
                       message.size()) != 1) {
    return std::unexpected(
        std::string("the archive's signature does not verify against the trusted key"));
  }
  return {};
}

}  // namespace

// Reaches the digest by the same steps as sign_archive_bytes, so both hash identical bytes; the
// comment checked is everything after the 22-byte record.
std::expected<void, std::string> verify_archive_bytes(std::span<const std::uint8_t> archive,
                                                      std::string_view file_name,
                                                      const Ed25519PublicKey& trusted_key) {
  auto eocd = find_eocd(archive);
  if (!eocd) return std::unexpected(eocd.error());
  auto digest = digest_of(archive, *eocd);
  if (!digest) return std::unexpected(digest.error());
  return verify_comment(archive.subspan(*eocd + kEocdSize), file_name, *digest, trusted_key);
}

std::expected<void, std::string> verify_archive_file(const std::filesystem::path& archive,
                                                     const Ed25519PublicKey& trusted_key) {
  // Uses the name the file has on disk, which is the name sign_archive_file signs.
  return verify_archive_file(archive, archive.filename().string(), trusted_key);
}

std::expected<void, std::string> verify_archive_file(const std::filesystem::path& archive,
                                                     std::string_view file_name,
                                                     const Ed25519PublicKey& trusted_key) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) {
    return std::unexpected("cannot open " + archive.string() + ": " +
                           std::generic_category().message(errno));
  }
  ArchiveSignatureCheck check;
  // The file is streamed through ArchiveSignatureCheck in 1 MiB reads and never held whole. The
  // read that hits the end still passes its partial bytes, counted by gcount, before the loop
  // ends.
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    check.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // The loop ends on any stream failure; only a failure caused by reaching end of file counts as a
  // complete read.
  if (!in.eof()) return std::unexpected("cannot read " + archive.string());
  return check.finish(file_name, trusted_key);
}

namespace {

// The end-of-central-directory record and its comment lie in this many last bytes.
constexpr std::size_t kHeldBackTail = kEocdSize + 0xFFFF;
// Bytes gathered past the tail before the oldest go to the hash: moving the
// tail down once per MiB keeps the copying small beside the hashing.
constexpr std::size_t kTailSlack = std::size_t{1} << 20;

}  // namespace

// The hasher and the tail live behind state_, allocated once in the constructor, so moving a check
// moves only that pointer.
struct ArchiveSignatureCheck::State {
  ArchiveHasher hasher;
  std::vector<std::uint8_t> tail;  // the last bytes seen, not hashed yet
};

ArchiveSignatureCheck::ArchiveSignatureCheck() : state_(std::make_unique<State>()) {
  // Reserves room for the held-back tail plus slack, the size at which update trims the tail.
  state_->tail.reserve(kHeldBackTail + kTailSlack);
}
ArchiveSignatureCheck::ArchiveSignatureCheck(ArchiveSignatureCheck&&) noexcept = default;
ArchiveSignatureCheck& ArchiveSignatureCheck::operator=(ArchiveSignatureCheck&&) noexcept = default;
ArchiveSignatureCheck::~ArchiveSignatureCheck() = default;

// Bytes go to the hash as soon as they are known to precede the stream's last 22 + 65535 bytes,
// since only those can hold the record and the comment that must stay out of the digest. Every
// earlier byte lies before the comment-length field, so hashing it now, in stream order, gives the
// same digest as hashing the whole archive at the end.
void ArchiveSignatureCheck::update(std::span<const std::uint8_t> bytes) {
  auto& tail = state_->tail;
  // A piece at least as long as the held-back tail settles everything before its own last
  // kHeldBackTail bytes. With the 1 MiB reads of verify_archive_file, each full read takes this
  // branch: the old tail is hashed, then 1048576 - 65557 = 983019 bytes of the piece, and the last
  // 65557 are kept.
  if (bytes.size() >= kHeldBackTail) {
    // Everything held so far and the front of this piece are past the tail.
    state_->hasher.update(tail);
    state_->hasher.update(bytes.first(bytes.size() - kHeldBackTail));
    tail.assign(bytes.end() - static_cast<std::ptrdiff_t>(kHeldBackTail), bytes.end());
    return;
  }
  tail.insert(tail.end(), bytes.begin(), bytes.end());
  // Smaller pieces accumulate. Once the tail reaches 65557 + 1048576 bytes, all but its last 65557
  // go to the hash in order and are erased from the front.
  if (tail.size() >= kHeldBackTail + kTailSlack) {
    const std::size_t settled = tail.size() - kHeldBackTail;
    state_->hasher.update(std::span<const std::uint8_t>(tail).first(settled));
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(settled));
  }
}

// Call after the last update: the held-back tail is now the end of the stream, so find_eocd can
// work on it directly, looking only at its last 22 + 65535 bytes. A stream that is empty or
// shorter than 22 bytes is refused as not a zip archive.
std::expected<void, std::string> ArchiveSignatureCheck::finish(
    std::string_view file_name, const Ed25519PublicKey& trusted_key) {
  std::span<const std::uint8_t> tail = state_->tail;
  auto eocd = find_eocd(tail);
  if (!eocd) return std::unexpected(eocd.error());
  // Completes the digest with the tail's bytes up to the comment-length field; every byte hashed
  // by update comes before these.
  state_->hasher.update(tail.first(*eocd + 20));
  auto digest = state_->hasher.finish();
  if (!digest) return std::unexpected(digest.error());
  return verify_comment(tail.subspan(*eocd + kEocdSize), file_name, *digest, trusted_key);
}

}  // namespace nimbrel::common
