#include "nimbrel/common/certificate.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace nimbrel::common {
namespace {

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

std::string os_error_text(int code) {
  return std::generic_category().message(code);
}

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
                                 reinterpret_cast<const unsigned char*>(certificate_common_name),
                                 -1, -1, 0) != 1 ||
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

enum class Access { Inherited, OwnerOnly };

// Creates or truncates `path`, then writes `text`. An owner-only file gets its
// mode at creation, and one that existed before is restricted before any
// byte is written, so the secret is never readable by others.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view text, Access access,
                                            const std::string& file_name) {
  mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected("Failed to create " + file_name + " file: " + os_error_text(errno));
  if (access == Access::OwnerOnly && ::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected("Failed to create " + file_name + " file: " + os_error_text(code));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected("Failed to write " + file_name + " file: " + os_error_text(code));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected("Failed to write " + file_name + " file: " + os_error_text(errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> create_self_signed_certificate(
    const std::filesystem::path& certificate_dir) {
  std::error_code error;
  std::filesystem::create_directories(certificate_dir, error);
  if (error) return std::unexpected("Failed to create certificate directory: " + error.message());

  auto generated = generate();
  if (!generated) return std::unexpected(generated.error());

  auto cert =
      write_file(certificate_dir / "cert.pem", generated->cert_pem, Access::Inherited, "cert.pem");
  if (!cert) return cert;
  auto key =
      write_file(certificate_dir / "key.pem", generated->key_pem, Access::OwnerOnly, "key.pem");
  OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
  return key;
}

}  // namespace nimbrel::common
