#include "nimbrel/test/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nimbrel::test {

namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every way out, including when
// check throws.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Each OpenSSL step in this file is checked through here; a failure becomes a runtime_error naming
// the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Key new_key() {
  // EVP_EC_gen returns null when the key cannot be made; check turns that into an exception.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // The context gives the signer and the subject, so "hash" and "keyid:always" can be computed
  // from their keys. X509_add_ext stores its own copy, which is why ext is freed here. The
  // position -1 appends.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed CA.
Cert new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                     EVP_PKEY* issuer_key, const char* subject_alt_names, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field holds 2 for an X.509 v3 certificate, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour (3600 s) before now until 365 days (31,536,000 s) after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Nimbrel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer: its issuer name is its own subject, and its
  // authority key id is computed from its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // An authority may sign certificates; a leaf may only sign handshakes as a server, for the names
  // given in subject_alt_names. The CA branch never reads subject_alt_names, so it may be null
  // there.
  if (issuer == nullptr) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, subject_alt_names);
  }
  // Signed with SHA-256 by the issuer's key, or by its own key when it is self-signed.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return cert;
}

std::string certificate_pem(X509* cert) {
  // PEM text goes to a memory BIO; BIO_get_mem_data points into the BIO's buffer, so the text is
  // copied before BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps line ends as written. The check after writing catches both a file that could
  // not be opened and a failed write.
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(static_cast<bool>(out), "writing a PEM file");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  write_file(path, pem);
}

CertificateFiles issue_server_certificate(const std::filesystem::path& dir, const std::string& stem,
                                          X509* ca, EVP_PKEY* ca_key, const std::string& cn,
                                          const char* subject_alt_names, long serial) {
  // Each server certificate gets its own new key.
  Key key = new_key();
  Cert cert = new_certificate(key.get(), cn, ca, ca_key, subject_alt_names, serial);
  CertificateFiles files{dir / (stem + ".pem"), dir / (stem + "-key.pem")};
  // The chain a server sends: its own certificate, then the issuing CA.
  write_file(files.certificate, certificate_pem(cert.get()) + certificate_pem(ca));
  write_key(files.private_key, key.get());
  return files;
}

}  // namespace

// The trusted CA comes first because two server certificates are issued by it. Only its PEM goes
// to a file; the stranger's PEM is kept only in memory.
TestPki::TestPki() {
  Key ca_key = new_key();
  Cert ca = new_certificate(ca_key.get(), "Nimbrel test CA", nullptr, nullptr, nullptr, 1);
  ca_pem_ = certificate_pem(ca.get());
  ca_file_ = dir_ / "ca.pem";
  write_file(ca_file_, ca_pem_);

  Key stranger_key = new_key();
  Cert stranger =
      new_certificate(stranger_key.get(), "Nimbrel untrusted CA", nullptr, nullptr, nullptr, 2);
  untrusted_ca_pem_ = certificate_pem(stranger.get());

  localhost_ = issue_server_certificate(dir_.path(), "localhost", ca.get(), ca_key.get(),
                                        "127.0.0.1", "IP:127.0.0.1,DNS:localhost", 10);
  const std::string other = std::string("DNS:") + kOtherHostName;
  other_host_ = issue_server_certificate(dir_.path(), "other-host", ca.get(), ca_key.get(),
                                         kOtherHostName, other.c_str(), 11);
  // Same names as the localhost certificate but signed by the stranger CA, so only the trust
  // differs.
  untrusted_ =
      issue_server_certificate(dir_.path(), "untrusted", stranger.get(), stranger_key.get(),
                               "127.0.0.1", "IP:127.0.0.1,DNS:localhost", 12);
}

// A function-local static: built on the first call, with initialization that C++ makes
// thread-safe, and shared from then on.
const TestPki& TestPki::shared() {
  static const TestPki pki;
  return pki;
}

HttpsServer::HttpsServer(const Routes& routes, ServerIdentity identity, const TestPki& pki) {
  // Any identity other than Localhost or OtherHost gets the untrusted certificate.
  const CertificateFiles& files = identity == ServerIdentity::Localhost   ? pki.localhost()
                                  : identity == ServerIdentity::OtherHost ? pki.other_host()
                                                                          : pki.untrusted();
  // cpp-httplib takes narrow paths, while a path's own string is wide on
  // Windows; the temporary folder's name is ASCII.
  server_ = std::make_unique<httplib::SSLServer>(files.certificate.string().c_str(),
                                                 files.private_key.string().c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate files");
  // As a real server does: an answer's last small piece goes out at once
  // instead of waiting for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // Routes are added before binding, so no request can reach a server without them. Empty routes
  // are allowed.
  if (routes) routes(*server_);
  // Binding listens at once: connections made before the thread runs wait in the backlog.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: cannot bind 127.0.0.1");
  // stopped_ is also set when the loop returns early, so the wait below ends even if the server
  // never reports running.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    stopped_ = true;
  });
  // stop() only ends a loop that has started: wait for it, so that a server
  // destroyed at once does not leave its thread accepting forever.
  while (!server_->is_running() && !stopped_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop must come before join; the thread stays inside listen_after_bind until stop ends its loop.
HttpsServer::~HttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::host_port() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string HttpsServer::base_url() const {
  return "https://" + host_port();
}

}  // namespace nimbrel::test
