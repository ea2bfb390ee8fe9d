#include "tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <system_error>
#include <vector>

#include "files.hpp"
#include "nimbrel/common/release_signature.hpp"

namespace nimbrel::cloud_sim {
namespace fs = std::filesystem;

namespace {

// Frees a memory BIO when its BioPtr leaves scope, on every return path.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Ten years for the authority, which is stored and reused across runs.
constexpr long kAuthorityLifetimeDays = 3650;
// Browsers refuse server certificates that live longer than 398 days.
constexpr long kServerLifetimeDays = 397;

// Copies the bytes held by a memory BIO. The length from BIO_get_mem_data bounds the copy instead
// of a terminator.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The key is written unencrypted: no cipher and no passphrase.
std::expected<std::string, std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("cannot encode private key"));
  }
  return bio_text(bio.get());
}

std::expected<std::string, std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(openssl_error("cannot encode certificate"));
  }
  return bio_text(bio.get());
}

std::expected<PkeyPtr, std::string> read_private_key(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  // The BIO reads the string's buffer in place, so text must outlive it; both end in this scope.
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  // Any key type is accepted here. Callers check the type they need, by matching it to a
  // certificate or by its Ed25519 id.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error("no private key in " + file.string()));
  return key;
}

std::expected<X509Ptr, std::string> read_certificate(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(openssl_error("no certificate in " + file.string()));
  return cert;
}

PkeyPtr generate_p256() {
  // Returns null on failure; each caller turns that into an error through openssl_error.
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Sixteen random bytes give a 128-bit serial. Clearing the top bit keeps the DER integer positive:
// a first byte of 0xC3 becomes 0x43.
bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // a positive serial number
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (number == nullptr) return false;
  // Writes into the serial field that the certificate already owns, so only the BIGNUM has to be
  // freed.
  bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
  BN_free(number);
  return ok;
}

// The context names the issuer and the subject, so identifier extensions can be derived from
// either certificate.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  // Parses the value in OpenSSL's config syntax, such as "critical,CA:FALSE"; a malformed value
  // gives null.
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // Position -1 appends. X509_add_ext stores a copy, so the local extension is freed in both
  // outcomes.
  bool ok = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

struct ExtensionValue {
  int nid;
  const char* value;
};

// A null issuer makes the certificate self-signed: its issuer name is its own subject, and
// issuer_key must be the private half of subject_key. Every step runs only while ok holds, so the
// first failure skips the rest and yields one error text.
std::expected<X509Ptr, std::string> build_certificate(
    EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
    long lifetime_days, std::initializer_list<ExtensionValue> extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("cannot create certificate"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 v3, which extensions need. The 397-day server lifetime becomes 397
  // × 24 × 3600 = 34,300,800 seconds after now.
  bool ok =
      X509_set_version(cert.get(), 2) == 1 && set_random_serial(cert.get()) &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Nimbrel cloud simulator"),
                                 -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) ==
          1 &&
      // An hour of slack keeps a peer whose clock runs a little behind from refusing it.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime_days * 24 * 3600) != nullptr &&
      X509_set_pubkey(cert.get(), subject_key) == 1;
  // Extensions read key identifiers from this certificate; for a self-signed one that is the new
  // certificate itself.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  for (const auto& extension : extensions) {
    ok = ok && add_extension(cert.get(), issuer_cert, extension.nid, extension.value);
  }
  // Signing comes last because the signature covers every field and extension set above.
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok) return std::unexpected(openssl_error("cannot build certificate"));
  return cert;
}

}  // namespace

// Takes the oldest queued error and then clears the whole queue, so older errors cannot appear in
// a later message. For example, "cannot encode certificate" becomes "cannot encode certificate: "
// followed by OpenSSL's text.
std::string openssl_error(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // ERR_error_string_n truncates the text to fit these 256 bytes and terminates it.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fallback + ": " + text;
}

std::expected<CertifiedKey, std::string> load_or_create_authority(const fs::path& dir) {
  const fs::path cert_file = dir / "ca-cert.pem";
  const fs::path key_file = dir / "ca-key.pem";
  std::error_code error;
  // Only the certificate file decides between loading and creating. A certificate whose key file
  // is missing fails at reading the key; nothing is regenerated.
  if (fs::exists(cert_file, error)) {
    auto cert = read_certificate(cert_file);
    if (!cert) return std::unexpected(cert.error());
    auto key = read_private_key(key_file);
    if (!key) return std::unexpected(key.error());
    // Refuses a pair whose private key does not belong to the certificate's public key.
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
      return std::unexpected(cert_file.string() + " and " + key_file.string() + " do not match");
    }
    return CertifiedKey{std::move(*cert), std::move(*key)};
  }

  fs::create_directories(dir, error);
  if (error) return std::unexpected("cannot create " + dir.string() + ": " + error.message());
  PkeyPtr key = generate_p256();
  if (!key) return std::unexpected(openssl_error("cannot generate authority key"));
  // Self-signed, with one key as both subject and signer. pathlen:0 lets it sign server
  // certificates but no intermediate authority.
  auto cert = build_certificate(key.get(), "Nimbrel cloud simulator CA", nullptr, key.get(),
                                kAuthorityLifetimeDays,
                                {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
  if (!cert) return std::unexpected(cert.error());
  auto key_pem = private_key_pem(key.get());
  if (!key_pem) return std::unexpected(key_pem.error());
  auto cert_pem = certificate_pem(cert->get());
  if (!cert_pem) return std::unexpected(cert_pem.error());
  // The certificate goes last: its presence is what marks the authority complete.
  if (auto written = write_file_atomically(key_file, *key_pem, true); !written) {
    return std::unexpected(written.error());
  }
  // If this write fails after the key was written, the next call finds no certificate and creates
  // a new pair, replacing the key.
  if (auto written = write_file_atomically(cert_file, *cert_pem, false); !written) {
    return std::unexpected(written.error());
  }
  return CertifiedKey{std::move(*cert), std::move(key)};
}

// Makes a new key and certificate on each call and writes nothing to disk.
std::expected<CertifiedKey, std::string> issue_loopback_certificate(const CertifiedKey& authority) {
  PkeyPtr key = generate_p256();
  if (!key) return std::unexpected(openssl_error("cannot generate server key"));
  auto cert = build_certificate(key.get(), "127.0.0.1", authority.certificate.get(),
                                authority.key.get(), kServerLifetimeDays,
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                 {NID_subject_key_identifier, "hash"},
                                 {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return std::unexpected(cert.error());
  return CertifiedKey{std::move(*cert), std::move(key)};
}

std::expected<PkeyPtr, std::string> load_or_create_ed25519_key(const fs::path& file,
                                                               bool create_if_missing) {
  std::error_code error;
  // With create_if_missing false a missing file is still read, so the caller gets the read error
  // instead of a new key.
  if (fs::exists(file, error) || !create_if_missing) {
    auto key = read_private_key(file);
    if (!key) return std::unexpected(key.error());
    // Refuses a PEM holding any other key type, such as an EC key.
    if (EVP_PKEY_get_id(key->get()) != EVP_PKEY_ED25519) {
      return std::unexpected(file.string() + " does not hold an Ed25519 key");
    }
    return key;
  }
  fs::create_directories(file.parent_path(), error);
  if (error) {
    return std::unexpected("cannot create " + file.parent_path().string() + ": " + error.message());
  }
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(openssl_error("cannot generate Ed25519 key"));
  auto pem = private_key_pem(key.get());
  if (!pem) return std::unexpected(pem.error());
  if (auto written = write_file_atomically(file, *pem, true); !written) {
    return std::unexpected(written.error());
  }
  return key;
}

std::expected<std::string, std::string> ed25519_public_key_base64(EVP_PKEY* key) {
  // An Ed25519 public key is exactly 32 bytes; any other reported length is refused.
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return std::unexpected(openssl_error("cannot read Ed25519 public key"));
  }
  return common::encode_base64(std::span<const std::uint8_t>(raw, size));
}

std::expected<std::string, std::string> public_key_info_base64(EVP_PKEY* key) {
  // Called with a null cursor, i2d_PUBKEY only measures the DER length. The second call writes
  // into der and advances cursor.
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return std::unexpected(openssl_error("cannot encode public key"));
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  // A length different from the first call counts as a failed encoding.
  if (i2d_PUBKEY(key, &cursor) != size)
    return std::unexpected(openssl_error("cannot encode public key"));
  return common::encode_base64(der);
}

}  // namespace nimbrel::cloud_sim
