// Key and certificate material of the simulator: the certification authority
// kept in the state folder, the loopback server certificate it signs, the
// release signing key and the sites' registration keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace nimbrel::cloud_sim {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct CertifiedKey {
  X509Ptr certificate;
  PkeyPtr key;
};

// Loads the authority from `dir` (ca-cert.pem, ca-key.pem) or, when neither
// file exists, creates it there. The key file is readable by the owner only.
std::expected<CertifiedKey, std::string> load_or_create_authority(const std::filesystem::path& dir);

// A fresh server certificate for 127.0.0.1 and localhost signed by `authority`.
std::expected<CertifiedKey, std::string> issue_loopback_certificate(const CertifiedKey& authority);

// Loads an Ed25519 private key from a PEM file, or creates one there (owner
// read/write only) when `create_if_missing` and the file does not exist.
std::expected<PkeyPtr, std::string> load_or_create_ed25519_key(const std::filesystem::path& file,
                                                               bool create_if_missing);

// The 32 raw bytes of an Ed25519 public key, in standard padded Base64.
std::expected<std::string, std::string> ed25519_public_key_base64(EVP_PKEY* key);

// The DER SubjectPublicKeyInfo of a key, in standard padded Base64 (one line).
std::expected<std::string, std::string> public_key_info_base64(EVP_PKEY* key);

std::string base64_encode(const unsigned char* data, std::size_t size);

// The text of OpenSSL's most recent error, or `fallback` when it has none.
std::string openssl_error(const std::string& fallback);

}  // namespace nimbrel::cloud_sim
