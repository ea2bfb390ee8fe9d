// Local HTTPS for network tests: a throw-away certification authority with
// server certificates made at test time, and an HTTPS server on 127.0.0.1.
//
//   nimbrel::test::HttpsServer server([](httplib::Server& s) {
//     s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("hi", "text/plain");
//     });
//   });
//   // trust nimbrel::test::TestPki::shared().ca_pem() in the client, then
//   // request server.base_url() + "/hello"  (https://127.0.0.1:PORT/hello)
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "nimbrel/test/temp_dir.hpp"

namespace nimbrel::test {

// A certificate and its private key, both PEM files.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};

// Host name carried by TestPki::other_host(); it never resolves.
inline constexpr const char* kOtherHostName = "other-host.nimbrel.test";

// A fresh test CA and three server certificates (ECDSA P-256), written to
// its own temporary folder. Throws std::runtime_error when OpenSSL fails.
class TestPki {
 public:
  TestPki();

  // The one instance most tests share; made on first use.
  static const TestPki& shared();

  // The root a client must trust to accept localhost() and other_host().
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // For IP 127.0.0.1 (and DNS localhost), issued by the test CA.
  const CertificateFiles& localhost() const { return localhost_; }
  // For kOtherHostName only, issued by the test CA: a host-name mismatch on 127.0.0.1.
  const CertificateFiles& other_host() const { return other_host_; }
  // For IP 127.0.0.1, issued by a second CA that no client trusts.
  const CertificateFiles& untrusted() const { return untrusted_; }
  const std::string& untrusted_ca_pem() const { return untrusted_ca_pem_; }

 private:
  TempDir dir_;
  std::string ca_pem_;
  std::filesystem::path ca_file_;
  std::string untrusted_ca_pem_;
  CertificateFiles localhost_;
  CertificateFiles other_host_;
  CertificateFiles untrusted_;
};

// Which certificate the server presents.
enum class ServerIdentity { Localhost, OtherHost, Untrusted };

// An HTTPS server (HTTP/1.1) on 127.0.0.1 with a free port, serving on its
// own thread from construction until destruction. Routes are registered by
// the callback before the first connection is accepted.
class HttpsServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  explicit HttpsServer(const Routes& routes, ServerIdentity identity = ServerIdentity::Localhost,
                       const TestPki& pki = TestPki::shared());
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form a site or host takes in an address.
  std::string host_port() const;
  // "https://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace nimbrel::test
