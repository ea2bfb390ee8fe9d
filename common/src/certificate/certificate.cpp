#include "nimbrel/common/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "certificate_files.hpp"
#include "nimbrel/common/product_folder.hpp"
#include "nimbrel/common/random_name.hpp"

namespace nimbrel::common {
namespace {

using certificate_files::Access;
using certificate_files::flush_folder;
using certificate_files::keep_under_second_name;
using certificate_files::Kept;
using certificate_files::move_into_place;
using certificate_files::remove_file;
using certificate_files::StagedFile;

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

struct Generated {
  std::string cert_pem;
  std::string key_pem;
};

// OpenSSL writes 64-character lines ended by LF; the files use CRLF.
std::string to_crlf(std::string_view pem) {
  std::string out;
  out.reserve(pem.size() + pem.size() / 64 + 4);
  for (char c : pem) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<Generated, std::string> generate() {
  auto fail = [](const char* what) {
    return std::unexpected(std::string("Failed to generate certificate: ") + what);
  };
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return fail("key generation failed");

  std::unique_ptr<X509, Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("out of memory");

  // A random positive 127-bit serial: unique without keeping any state.
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail("serial number");
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return fail("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCertificateCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail("certificate fields");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing failed");

  std::unique_ptr<BIO, Free> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return fail("PEM encoding failed");
  }
  Generated generated{to_crlf(bio_text(cert_bio.get())), to_crlf(bio_text(key_bio.get()))};
  std::string plain_key = bio_text(key_bio.get());
  OPENSSL_cleanse(plain_key.data(), plain_key.size());
  return generated;
}

// Moves both staged files into place: both or neither. The key goes first;
// should the certificate then fail to move, the earlier key is put back (it
// was kept under a second name), or the new key removed if there was none.
std::expected<void, std::string> replace_pair(const std::filesystem::path& folder, StagedFile& cert,
                                              StagedFile& key) {
  const std::filesystem::path cert_path = folder / "cert.pem";
  const std::filesystem::path key_path = folder / "key.pem";

  std::filesystem::path kept = key_path;
  kept += "." + random_name_suffix() + ".earlier.tmp";
  auto keeping = keep_under_second_name(key_path, kept);
  if (!keeping) return std::unexpected("Failed to create key.pem file: " + keeping.error());
  if (*keeping == Kept::Nothing) kept.clear();

  if (auto moved = move_into_place(key.path(), key_path); !moved) {
    if (!kept.empty()) remove_file(kept);
    return std::unexpected("Failed to create key.pem file: " + moved.error());
  }
  key.release();

  if (auto moved = move_into_place(cert.path(), cert_path); !moved) {
    // Putting the earlier key back is a move within the folder that just
    // accepted one; should it fail too, the error below is still the cause.
    if (kept.empty()) {
      remove_file(key_path);
    } else {
      (void)move_into_place(kept, key_path);
    }
    return std::unexpected("Failed to create cert.pem file: " + moved.error());
  }
  cert.release();
  if (!kept.empty()) remove_file(kept);

  // The two new names on disk before success is reported.
  flush_folder(folder);
  return {};
}

}  // namespace

std::expected<void, std::string> create_self_signed_certificate(
    const std::filesystem::path& certificate_dir, const std::filesystem::path& product_dir) {
  if (auto prepared = prepare_product_folder(product_dir, certificate_dir); !prepared) {
    return std::unexpected("Failed to create certificate directory: " + prepared.error());
  }

  auto generated = generate();
  if (!generated) return std::unexpected(generated.error());

  // Both files are written under new names first and then moved into place
  // together, so a failure at any step leaves the earlier pair as it was and
  // the service never finds a certificate beside a key that does not match.
  StagedFile cert;
  StagedFile key;
  auto written = cert.write(certificate_dir / "cert.pem", generated->cert_pem, Access::Inherited);
  if (written) {
    written = key.write(certificate_dir / "key.pem", generated->key_pem, Access::OwnerOnly);
  }
  OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
  if (!written) return written;
  return replace_pair(certificate_dir, cert, key);
}

}  // namespace nimbrel::common
