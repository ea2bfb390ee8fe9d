// The HTTP client as the Windows program builds it (libcurl, OpenSSL, Brotli,
// zlib and nghttp2 cross-built by scripts/windows-libraries), against the
// loopback HTTPS server: the libraries carry what the client relies on and
// nothing of the build machine, and the client verifies peers with them.
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <wincrypt.h>
#include <windows.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "nimbrel/common/http.hpp"
#include "nimbrel/test/tls.hpp"

namespace {

using nimbrel::common::get_http_client;
using nimbrel::common::get_https_legacy_client;
using nimbrel::common::HttpClientOptions;
using nimbrel::common::HttpError;
using nimbrel::test::HttpsServer;
using nimbrel::test::ServerIdentity;
using nimbrel::test::TestPki;

TEST(WindowsLibraries, LibcurlHasTheFeaturesTheClientUsesAndNoRootsOfTheBuildMachine) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0) << "TLS";
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0) << "HTTP/2";
  EXPECT_NE(info->features & CURL_VERSION_BROTLI, 0) << "Brotli";
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0) << "gzip";
  EXPECT_TRUE(std::string(info->ssl_version).starts_with("OpenSSL/3.")) << info->ssl_version;
  // A bundle or folder compiled in would be a path of the Linux machine that
  // built the library, read on Windows from the current drive.
  EXPECT_EQ(info->cainfo, nullptr) << info->cainfo;
  EXPECT_EQ(info->capath, nullptr) << info->capath;
  std::set<std::string> protocols;
  for (const char* const* protocol = info->protocols; *protocol != nullptr; ++protocol)
    protocols.insert(*protocol);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

TEST(WindowsLibraries, OpenSslsCompiledInFoldersNameNoDriveAndLieInTheWindowsFolder) {
  // The program never has OpenSSL read them (no configuration is loaded,
  // no engine or module named), but a drive letter in them would name a
  // folder that a standard user can often create on a machine whose Windows
  // is on another drive, and a relative path one in the current folder.
  // They name folders under the kernel's own link to the Windows folder.
  const std::string windows_folder = "//?/GLOBALROOT/SystemRoot/";
  const std::regex drive_letter(R"([A-Za-z]:[/\\])");
  struct Folder {
    const char* what;
    std::string text;
  };
  const std::vector<Folder> folders = {
      {"OPENSSLDIR", OpenSSL_version(OPENSSL_DIR)},
      {"ENGINESDIR", OpenSSL_version(OPENSSL_ENGINES_DIR)},
      {"MODULESDIR", OpenSSL_version(OPENSSL_MODULES_DIR)},
      {"certificate area", X509_get_default_cert_area()},
      {"certificate folder", X509_get_default_cert_dir()},
      {"certificate file", X509_get_default_cert_file()},
      {"private keys", X509_get_default_private_dir()},
  };
  for (const Folder& folder : folders) {
    SCOPED_TRACE(folder.what);
    EXPECT_FALSE(std::regex_search(folder.text, drive_letter)) << folder.text;
    EXPECT_NE(folder.text.find(windows_folder), std::string::npos) << folder.text;
  }
}

TEST(HttpClientOnWindows, TrustsOnlyServersItsRootsVouchFor) {
  struct Case {
    const char* what;
    ServerIdentity identity;
    std::optional<HttpError::Code> refusal;  // none: the answer arrives
  };
  const std::vector<Case> cases = {
      {"certificate for 127.0.0.1 from the trusted test root", ServerIdentity::Localhost,
       std::nullopt},
      {"certificate from a root nobody trusts", ServerIdentity::Untrusted, HttpError::Code::Tls},
      {"trusted root, another host's name", ServerIdentity::OtherHost, HttpError::Code::Tls},
  };
  auto client = get_http_client(HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()});
  ASSERT_TRUE(client) << client.error().text;
  for (const Case& c : cases) {
    HttpsServer server(
        [](httplib::Server& s) {
          s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
          });
        },
        c.identity);
    auto response = client->send({.url = server.base_url() + "/hello"});
    if (!c.refusal) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().text;
      EXPECT_EQ(response->status, 200) << c.what;
      EXPECT_EQ(response->body, "hello") << c.what;
      continue;
    }
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().code, *c.refusal) << c.what << ": " << response.error().text;
  }
}

// The test root in the current user's Root store of the test prefix, as a
// company's own authority would be on an administrator's machine; removed
// again when the test ends.
class RootInWindowsStore {
 public:
  explicit RootInWindowsStore(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      return;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr)) {
      return;
    }
    store_ =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added_);
  }
  ~RootInWindowsStore() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees it too
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  RootInWindowsStore(const RootInWindowsStore&) = delete;
  RootInWindowsStore& operator=(const RootInWindowsStore&) = delete;
  bool added() const { return added_ != nullptr; }
  // Whether the store a program reads its roots from (the one libcurl
  // imports) shows the added root.
  bool seen_by_programs() const {
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) return false;
    PCCERT_CONTEXT found = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, added_, nullptr);
    const bool seen = found != nullptr;
    if (found != nullptr) CertFreeCertificateContext(found);
    CertCloseStore(roots, 0);
    return seen;
  }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

// What a client gives back for a server of `identity`: nothing when the
// answer arrives, else the refusal's code.
std::optional<HttpError::Code> refusal_by(nimbrel::common::HttpClient& client,
                                          ServerIdentity identity) {
  HttpsServer server(
      [](httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("hello", "text/plain");
        });
      },
      identity);
  auto response = client.send({.url = server.base_url() + "/hello"});
  if (response) return std::nullopt;
  return response.error().code;
}

TEST(HttpClientOnWindows, TheLegacyClientVerifiesPeersBesideTheWindowsStore) {
  // The machine's store is imported beside the roots a caller adds: those
  // still count, and the chain and the host name are still checked.
  auto client =
      get_https_legacy_client(HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()});
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(refusal_by(*client, ServerIdentity::Localhost), std::nullopt);
  EXPECT_EQ(refusal_by(*client, ServerIdentity::Untrusted), HttpError::Code::Tls);
  EXPECT_EQ(refusal_by(*client, ServerIdentity::OtherHost), HttpError::Code::Tls);
}

TEST(HttpClientOnWindows, OnlyTheLegacyClientTrustsARootOfTheWindowsStore) {
  RootInWindowsStore root(TestPki::shared().ca_pem());
  ASSERT_TRUE(root.added()) << "the test root could not be added to the Root store";
  if (!root.seen_by_programs()) {
    // Wine's Root store shows the host's own roots only, whatever is added
    // to it; on Windows the added root is there.
    GTEST_SKIP() << "this system's Root store does not show roots added to it";
  }
  auto legacy = get_https_legacy_client();
  ASSERT_TRUE(legacy) << legacy.error().text;
  EXPECT_EQ(refusal_by(*legacy, ServerIdentity::Localhost), std::nullopt);
  EXPECT_EQ(refusal_by(*legacy, ServerIdentity::OtherHost), HttpError::Code::Tls);
  auto ordinary = get_http_client();
  ASSERT_TRUE(ordinary) << ordinary.error().text;
  EXPECT_EQ(refusal_by(*ordinary, ServerIdentity::Localhost), HttpError::Code::Tls);
}

TEST(HttpClientOnWindows, DecodesABrotliBody) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string compressed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t compressed_size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &compressed_size,
                                    reinterpret_cast<uint8_t*>(compressed.data())));
  compressed.resize(compressed_size);
  ASSERT_LT(compressed.size(), text.size());
  HttpsServer server([&](httplib::Server& s) {
    s.Get("/text", [&](const httplib::Request&, httplib::Response& res) {
      // Not a text type, which the test server would compress once more.
      res.set_header("Content-Encoding", "br");
      res.set_content(compressed, "application/octet-stream");
    });
  });
  auto client = get_http_client(HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()});
  ASSERT_TRUE(client) << client.error().text;
  auto response = client->send({.url = server.base_url() + "/text"});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, text);
}

}  // namespace
