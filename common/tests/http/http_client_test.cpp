// The shared HTTP client against local HTTPS servers: the headers it sends,
// Brotli, redirects, TLS verification and streaming.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/test/bombs.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "nimbrel/test/tls.hpp"

namespace {

using nimbrel::common::ascii_lowercase;
using nimbrel::common::get_http_client;
using nimbrel::common::get_https_legacy_client;
using nimbrel::common::HeaderMap;
using nimbrel::common::HttpClient;
using nimbrel::common::HttpClientOptions;
using nimbrel::common::HttpError;
using nimbrel::common::HttpMethod;
using nimbrel::common::HttpRequest;
using nimbrel::common::HttpResponseHead;
using nimbrel::common::HttpTimeouts;
using nimbrel::common::StreamControl;
using nimbrel::test::HttpsServer;
using nimbrel::test::RawExchange;
using nimbrel::test::RawHttpsServer;
using nimbrel::test::ServerIdentity;
using nimbrel::test::TestPki;

// Builds options whose only change from the defaults is the shared test PKI's CA PEM as an extra
// root. This lets the local HTTPS servers' certificates verify without touching the system store.
HttpClientOptions trusting_test_ca() {
  return HttpClientOptions{.extra_root_pem = TestPki::shared().ca_pem()};
}

// Creates a client that trusts the test CA and uses the given timeouts; an empty argument keeps
// the default timeouts. A failed construction throws with the error's text, so a test stops at
// once instead of calling into an empty result.
HttpClient test_client(const HttpTimeouts& timeouts = {}) {
  HttpClientOptions settings = trusting_test_ca();
  settings.timeouts = timeouts;
  auto client = get_http_client(settings);
  if (!client) throw std::runtime_error(client.error().text);
  return std::move(*client);
}

// The headers a request arrived with, minus the ones the test server adds
// itself (REMOTE_ADDR and the like) and Host.
std::map<std::string, std::string> received_headers(const httplib::Request& req) {
  // Looked up by exact name with contains(), so only these spellings are dropped; every other
  // header the client sent ends up in the returned map.
  static const std::set<std::string> kSynthetic = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                   "LOCAL_PORT", "Host"};
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    if (!kSynthetic.contains(name)) headers[name] = value;
  }
  return headers;
}

// Collects requests seen by server handlers, which run on the server's threads while the test
// thread reads them. Each member function takes the mutex. last() copies the newest entry and
// needs at least one recorded request, since back() on an empty vector is undefined.
struct Recorder {
  std::mutex mutex;
  std::vector<httplib::Request> requests;
  void add(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back(req);
  }
  httplib::Request last() {
    std::lock_guard lock(mutex);
    return requests.back();
  }
};

TEST(HttpClientHeaders, DefaultsYieldToTheRequestsOwnHeaders) {
  struct Case {
    const char* name;
    HeaderMap request_headers;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"defaults only",
       {},
       {{"User-Agent", "Quorvane Nimbrel"}, {"Accept", "*/*"}, {"Accept-Encoding", "br"}}},
      {"own Accept replaces */*",
       {{"accept", "application/json"}},
       {{"User-Agent", "Quorvane Nimbrel"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "br"}}},
      {"Range goes without Accept-Encoding",
       {{"Range", "bytes=0-9"}},
       {{"User-Agent", "Quorvane Nimbrel"}, {"Accept", "*/*"}, {"Range", "bytes=0-9"}}},
      {"own Accept-Encoding is sent as is",
       {{"Accept-Encoding", "identity"}},
       {{"User-Agent", "Quorvane Nimbrel"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}}},
      {"own User-Agent wins",
       {{"user-agent", "other"}},
       {{"User-Agent", "other"}, {"Accept", "*/*"}, {"Accept-Encoding", "br"}}},
  };
  // Guards seen, which the handler writes on a server thread and the loop reads after each send.
  std::mutex mutex;
  std::map<std::string, std::string> seen;
  HttpsServer server([&](httplib::Server& s) {
    s.Get("/echo", [&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      seen = received_headers(req);
    });
  });
  HttpClient client = test_client();
  // Each send reaches /echo once, so seen always holds the headers of the case just sent. There is
  // no need to clear it between cases.
  for (const Case& c : cases) {
    auto response =
        client.send(HttpRequest{.url = server.base_url() + "/echo", .headers = c.request_headers});
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    std::lock_guard lock(mutex);
    // Header names are case-insensitive; compare them in one case.
    std::map<std::string, std::string> lowered_seen, lowered_expected;
    // Lowercasing both sides makes "accept" and "Accept" the same key, so a case passes whatever
    // spelling the client put on the wire.
    for (auto& [k, v] : seen) lowered_seen[ascii_lowercase(k)] = v;
    for (auto& [k, v] : c.expected) lowered_expected[ascii_lowercase(k)] = v;
    EXPECT_EQ(lowered_seen, lowered_expected) << c.name;
  }
}

// Checks that a POST body arrives byte for byte with no Content-Type or Expect header added. A
// PUT's own Content-Type is sent exactly as given.
TEST(HttpClientBody, MethodBodyAndContentTypeArriveAsGiven) {
  Recorder recorder;
  HttpsServer server([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      recorder.add(req);
      res.set_content("", "text/plain");
    };
    s.Post("/p", record);
    s.Put("/p", record);
  });
  HttpClient client = test_client();
  // The explicit length of 7 keeps the embedded NUL and the 0xff byte. Built from the literal
  // alone, the string would end at the NUL after "a=b&c".
  const std::string binary("a=b&c\0\xff", 7);

  ASSERT_TRUE(
      client.send({.method = HttpMethod::Post, .url = server.base_url() + "/p", .body = binary}));
  httplib::Request req = recorder.last();
  EXPECT_EQ(req.body, binary);
  EXPECT_FALSE(req.has_header("Content-Type")) << "no content type was given, none is sent";
  EXPECT_FALSE(req.has_header("Expect"));

  ASSERT_TRUE(client.send({.method = HttpMethod::Put,
                           .url = server.base_url() + "/p",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = "{}"}));
  req = recorder.last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
}

// Compresses text into a single Brotli stream for the test servers to serve. The buffer starts at
// the encoder's worst-case size, and size carries that capacity in and the written length out.
// resize() then trims the buffer to the bytes actually produced.
std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(HttpClientBody, BrotliBodyIsDecoded) {
  std::string original;
  // Five thousand numbered lines repeat heavily, so the compressed form is far smaller. The
  // ASSERT_LT confirms the served body really differs from the original, which keeps the decode
  // check from passing trivially.
  for (int i = 0; i < 5000; ++i) original += "line " + std::to_string(i) + "\n";
  const std::string compressed = brotli(original);
  ASSERT_LT(compressed.size(), original.size());
  HttpsServer server([&](httplib::Server& s) {
    s.Get("/br", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "br");
      res.set_content(compressed, "application/octet-stream");
    });
  });
  auto response = test_client().send({.url = server.base_url() + "/br"});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, original);
}

// /r/N answers with a redirect to /r/N-1; /r/0 answers "arrived".
void redirect_chain(httplib::Server& s, Recorder& recorder) {
  // The capture group yields N from the path. /r/2 redirects to /r/1, then to /r/0, which answers
  // "arrived": three requests, all recorded. Each redirect also carries a body that the client has
  // to discard.
  s.Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/r/" + std::to_string(left - 1), 302);
      res.set_content("redirect body", "text/plain");
    }
  });
}

// /r/9 needs nine redirects and ten requests and succeeds; /r/10 needs a tenth redirect and fails.
// So the limit admits nine follow-ups.
TEST(HttpClientRedirects, NineAreFollowedTheTenthFails) {
  Recorder recorder;
  HttpsServer server([&](httplib::Server& s) { redirect_chain(s, recorder); });
  HttpClient client = test_client();

  auto nine = client.send({.url = server.base_url() + "/r/9"});
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(nine->body, "arrived");
  // The response's url is the address of the final answer, not the one requested.
  EXPECT_EQ(nine->url, server.base_url() + "/r/0");

  auto ten = client.send({.url = server.base_url() + "/r/10"});
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().code, HttpError::Code::TooManyRedirects);
  EXPECT_FALSE(ten.error().text.empty());
}

// The first address carries user:secret@, a query and a fragment. After one redirect, the Referer
// seen at /r/0 keeps the scheme, host, path and query but drops the credentials and the #part
// fragment.
TEST(HttpClientRedirects, RefererIsThePreviousAddressWithoutCredentialsOrFragment) {
  Recorder recorder;
  HttpsServer server([&](httplib::Server& s) { redirect_chain(s, recorder); });
  auto response =
      test_client().send({.url = "https://user:secret@" + server.host_port() + "/r/1?q=1#part"});
  ASSERT_TRUE(response) << response.error().text;
  httplib::Request arrived = recorder.last();
  EXPECT_EQ(arrived.path, "/r/0");
  EXPECT_EQ(arrived.get_header_value("Referer"), server.base_url() + "/r/1?q=1");
}

TEST(HttpClientRedirects, ARedirectFromHttpsToPlainHttpIsRefused) {
  // The one plain-http server of these tests, on loopback, is the target of
  // a downgrade redirect: nothing of the request may reach it.
  httplib::Server plain;
  Recorder recorder;
  plain.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    res.set_content("plain", "text/plain");
  });
  // Binds to any free port on loopback; a result of zero or less means no port was bound.
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plain_port, 0);
  std::thread plain_thread([&] { plain.listen_after_bind(); });

  const std::string landing = "http://127.0.0.1:" + std::to_string(plain_port) + "/landing";
  HttpsServer server([&](httplib::Server& s) {
    s.Get("/down",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(landing, 302); });
  });
  auto response = test_client().send(
      {.url = server.base_url() + "/down", .headers = {{"Authorization", "Bearer t"}}});
  // Stopping and joining comes before any assertion. An ASSERT returning early would otherwise
  // destroy a joinable std::thread, which calls std::terminate.
  plain.stop();
  plain_thread.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, HttpError::Code::RefusedRedirect);
  // The error text ends with the exact refused target, so the caller can see where the redirect
  // pointed.
  EXPECT_EQ(response.error().text, "refused a redirect from https to plain http: " + landing);
  // Read after the join, so no handler of the plain server can still be running when the vector is
  // checked.
  EXPECT_TRUE(recorder.requests.empty());
}

// What reaches the redirect's target, for each answer status, method and
// target origin. Every request carries a body (when it has one) with its
// Content-Type, and the three credentials a server may see; only the same
// origin may see the credentials and the Referer.
TEST(HttpClientRedirects, TheFollowUpDependsOnStatusMethodAndOrigin) {
  // SameOrigin redirects to a relative path, and OtherPort to the second server. OtherHostName is
  // the same server reached as "localhost", a different host string from the base URL's, so it
  // counts as another origin.
  enum class Target { SameOrigin, OtherPort, OtherHostName };
  enum class Arrives {
    AsGet,    // a GET without the body and its Content-Type
    AsIs,     // the same method, body and Content-Type
    Refused,  // nothing: the body would go to another origin
  };
  struct Case {
    const char* what;
    HttpMethod method;
    std::string body;
    int status;
    Target target;
    Arrives arrives;
  };
  using enum Target;
  using enum Arrives;
  using enum HttpMethod;
  // Each case pairs a status, a method and a target with what arrives. 303 turns anything but HEAD
  // into a GET, while 301 and 302 turn only POST into a GET. 307 and 308 keep the method and body.
  // Any case that would send a body again to another origin is refused.
  const std::vector<Case> cases = {
      {"301 POST turns into a GET", Post, "x", 301, SameOrigin, AsGet},
      {"302 POST turns into a GET", Post, "x", 302, SameOrigin, AsGet},
      {"302 POST turns into a GET, other origin", Post, "x", 302, OtherPort, AsGet},
      {"303 POST turns into a GET", Post, "x", 303, SameOrigin, AsGet},
      {"303 PUT turns into a GET, other origin", Put, "x", 303, OtherPort, AsGet},
      {"303 HEAD stays a HEAD", Head, "", 303, SameOrigin, AsIs},
      {"301 HEAD stays a HEAD, other origin", Head, "", 301, OtherPort, AsIs},
      {"301 PUT keeps its method and body", Put, "x", 301, SameOrigin, AsIs},
      {"307 POST keeps its method and body", Post, "x", 307, SameOrigin, AsIs},
      {"308 POST keeps its method and body", Post, "x", 308, SameOrigin, AsIs},
      {"308 PUT keeps its method and body", Put, "x", 308, SameOrigin, AsIs},
      {"307 GET without a body, other origin", Get, "", 307, OtherPort, AsIs},
      {"302 GET, other origin", Get, "", 302, OtherPort, AsIs},
      {"302 GET, same port under another host name", Get, "", 302, OtherHostName, AsIs},
      {"307 POST, other origin", Post, "x", 307, OtherPort, Refused},
      {"308 PUT, other origin", Put, "x", 308, OtherPort, Refused},
      {"307 POST, same port under another host name", Post, "x", 307, OtherHostName, Refused},
      {"302 PUT, other origin", Put, "x", 302, OtherPort, Refused},
      {"301 PUT, other origin", Put, "x", 301, OtherPort, Refused},
  };
  // Maps each method to the name httplib reports in Request::method, for the AsIs comparison.
  const std::map<HttpMethod, std::string> method_names = {
      {Get, "GET"}, {Head, "HEAD"}, {Post, "POST"}, {Put, "PUT"}};
  Recorder recorder;
  auto landed = [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    res.set_content("landed", "text/plain");
  };
  auto landing_routes = [&](httplib::Server& s) {
    s.Get("/landed", landed);  // answers HEAD too
    s.Post("/landed", landed);
    s.Put("/landed", landed);
  };
  HttpsServer other(landing_routes);
  // Filled in right after construction and captured by reference. The handler reads it only while
  // serving a request, and every request comes after it is set.
  std::string server_port;  // known once the server is up, before any request
  HttpsServer server([&](httplib::Server& s) {
    landing_routes(s);
    auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
      // Group 2 picks the target. "same" leaves origin empty, so the Location is the relative
      // "/landed" on this server.
      const std::string target = req.matches[2];
      const std::string origin = target == "other"  ? other.base_url()
                                 : target == "host" ? "https://localhost:" + server_port
                                                    : "";
      // Group 1 is the redirect status under test, e.g. /r/307/other answers 307 pointing at the
      // other server's /landed.
      res.set_redirect(origin + "/landed", std::stoi(req.matches[1]));
    };
    const char* pattern = R"(/r/(\d+)/(same|other|host))";
    s.Get(pattern, redirect);
    s.Post(pattern, redirect);
    s.Put(pattern, redirect);
  });
  server_port = std::to_string(server.port());
  const HeaderMap credentials{
      {"Authorization", "Bearer t"}, {"Cookie", "session=s"}, {"Proxy-Authorization", "Basic p"}};
  HttpClient client = test_client();
  for (const Case& c : cases) {
    // Cleared for each case so that size() and [0] below refer to this case's follow-up only. This
    // runs between sends, when no handler is active.
    recorder.requests.clear();
    const char* target = c.target == SameOrigin ? "same" : c.target == OtherPort ? "other" : "host";
    const std::string url = server.base_url() + "/r/" + std::to_string(c.status) + "/" + target;
    HeaderMap headers = credentials;
    // Only cases with a body send a Content-Type. The GET and HEAD cases carry none, so "no
    // Content-Type arrived" is meaningful only for the converted requests.
    if (!c.body.empty()) headers.set("Content-Type", "text/plain");
    auto response =
        client.send({.method = c.method, .url = url, .headers = headers, .body = c.body});
    if (c.arrives == Refused) {
      ASSERT_FALSE(response) << c.what;
      EXPECT_EQ(response.error().code, HttpError::Code::RefusedRedirect) << c.what;
      // The refused target is the other server's base URL or the localhost alias with this
      // server's port. The error message names it with /landed appended.
      const std::string landing =
          c.target == OtherPort ? other.base_url() : "https://localhost:" + server_port;
      EXPECT_EQ(
          response.error().text,
          "refused to send the request's body again to another origin: " + landing + "/landed")
          << c.what;
      EXPECT_TRUE(recorder.requests.empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(response) << c.what << ": " << response.error().text;
    EXPECT_EQ(response->status, 200) << c.what;
    // A HEAD answer has no body even though the landing handler sets "landed".
    EXPECT_EQ(response->body, c.method == Head ? "" : "landed") << c.what;
    ASSERT_EQ(recorder.requests.size(), 1u) << c.what;
    const httplib::Request& arrived = recorder.requests[0];
    EXPECT_EQ(arrived.method, c.arrives == AsGet ? "GET" : method_names.at(c.method)) << c.what;
    if (c.arrives == AsIs && !c.body.empty()) {
      EXPECT_EQ(arrived.body, c.body) << c.what;
      EXPECT_EQ(arrived.get_header_value("Content-Type"), "text/plain") << c.what;
    } else {
      EXPECT_EQ(arrived.body, "") << c.what;
      EXPECT_FALSE(arrived.has_header("Content-Type")) << c.what;
      // A converted GET may still carry Content-Length, but only as "0"; any other value would
      // mean body bytes were announced.
      EXPECT_FALSE(arrived.has_header("Content-Length") &&
                   arrived.get_header_value("Content-Length") != "0")
          << c.what;
    }
    // All three credentials reach the same origin unchanged. No other origin, whether another port
    // or another host name, sees any of them.
    for (const auto& [name, value] : credentials) {
      if (c.target == SameOrigin) {
        EXPECT_EQ(arrived.get_header_value(name), value) << c.what << ": " << name;
      } else {
        EXPECT_FALSE(arrived.has_header(name)) << c.what << ": " << name << " went elsewhere";
      }
    }
    // The address that redirected may name a client id: only its own origin sees it.
    if (c.target == SameOrigin) {
      EXPECT_EQ(arrived.get_header_value("Referer"), url) << c.what;
    } else {
      EXPECT_FALSE(arrived.has_header("Referer"))
          << c.what << ": " << arrived.get_header_value("Referer") << " went elsewhere";
    }
  }
}

// A redirect the client cannot follow is the answer: the caller sees its
// status, and no other request goes out.
TEST(HttpClientRedirects, ARedirectWithoutAUsableLocationIsTheAnswer) {
  // None of these can be followed: the header is missing, the IPv6 bracket is unclosed, port 99999
  // is above 65535, the host is empty, or the scheme is unknown. Each time the 302 itself becomes
  // the answer.
  const std::vector<std::optional<std::string>> locations = {
      std::nullopt,
      "https://[::1/landed",
      "https://127.0.0.1:99999/landed",
      "https://",
      "unknown-scheme://127.0.0.1/landed",
  };
  for (const auto& given : locations) {
    const std::string location = given.value_or("(none)");
    // A fresh raw server for each location; its handler reads given by reference while the loop
    // variable is alive.
    RawHttpsServer server([&](RawExchange& exchange) {
      const std::string line = given ? "Location: " + *given + "\r\n" : "";
      exchange.send(nimbrel::test::http_answer("moved", line, "HTTP/1.1 302 Found"));
    });
    auto response = test_client().send({.url = server.base_url() + "/moved"});
    ASSERT_TRUE(response) << location << ": " << response.error().text;
    EXPECT_EQ(response->status, 302) << location;
    EXPECT_EQ(response->body, "moved") << location;
    EXPECT_EQ(response->url, server.base_url() + "/moved") << location;
    // A single connection shows the client made no follow-up attempt for the unusable Location.
    EXPECT_EQ(server.connections(), 1) << location;
  }
}

// Plain clients trust only the roots given in extra_root_pem, while legacy clients use the system
// store plus any extra root. accept_invalid_certs alone accepts any certificate, even one for
// another host. accept_invalid_hostnames alone accepts a wrong host name but never an untrusted
// CA. An unparsable block appended to the extra roots makes verification fail even for the good
// CA.
TEST(HttpClientTls, VerificationFollowsTheFlags) {
  struct Case {
    const char* name;
    ServerIdentity identity;
    bool legacy;
    HttpClientOptions settings;
    bool accepted;
  };
  const std::string ca = TestPki::shared().ca_pem();
  const std::vector<Case> cases = {
      {"trusted root, right host", ServerIdentity::Localhost, false, {.extra_root_pem = ca}, true},
      {"test root not built in", ServerIdentity::Localhost, false, {}, false},
      {"an extra root that does not parse spoils the set",
       ServerIdentity::Localhost,
       false,
       {.extra_root_pem =
            ca + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"},
       false},
      {"legacy: test root not in the system store", ServerIdentity::Localhost, true, {}, false},
      {"legacy with the root", ServerIdentity::Localhost, true, {.extra_root_pem = ca}, true},
      {"untrusted CA", ServerIdentity::Untrusted, false, {.extra_root_pem = ca}, false},
      {"untrusted CA, certs false",
       ServerIdentity::Untrusted,
       false,
       {.accept_invalid_certs = false, .extra_root_pem = ca},
       false},
      {"untrusted CA, certs true",
       ServerIdentity::Untrusted,
       false,
       {.accept_invalid_certs = true, .extra_root_pem = ca},
       true},
      {"untrusted CA, only hostnames true",
       ServerIdentity::Untrusted,
       false,
       {.accept_invalid_hostnames = true, .extra_root_pem = ca},
       false},
      {"legacy: untrusted CA, certs true",
       ServerIdentity::Untrusted,
       true,
       {.accept_invalid_certs = true},
       true},
      {"wrong host", ServerIdentity::OtherHost, false, {.extra_root_pem = ca}, false},
      {"wrong host, hostnames false",
       ServerIdentity::OtherHost,
       false,
       {.accept_invalid_hostnames = false, .extra_root_pem = ca},
       false},
      {"wrong host, hostnames true",
       ServerIdentity::OtherHost,
       false,
       {.accept_invalid_hostnames = true, .extra_root_pem = ca},
       true},
      {"wrong host, only certs true: any certificate",
       ServerIdentity::OtherHost,
       false,
       {.accept_invalid_certs = true, .extra_root_pem = ca},
       true},
      {"legacy: wrong host, only certs true",
       ServerIdentity::OtherHost,
       true,
       {.accept_invalid_certs = true},
       true},
      {"legacy: wrong host", ServerIdentity::OtherHost, true, {.extra_root_pem = ca}, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own server presenting the given identity: a certificate for localhost,
    // one from an untrusted CA, or one for another host.
    HttpsServer server(
        [](httplib::Server& s) {
          s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
          });
        },
        c.identity);
    auto client = c.legacy ? get_https_legacy_client(c.settings) : get_http_client(c.settings);
    // Construction succeeds in every case, including the unparsable root. The failure shows only
    // when sending, as a Tls error.
    ASSERT_TRUE(client) << c.name;
    auto response = client->send({.url = server.base_url() + "/"});
    if (c.accepted) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().text;
      EXPECT_EQ(response->body, "hello") << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().code, HttpError::Code::Tls)
          << c.name << ": " << response.error().text;
    }
  }
}

// Clients build with every option left at its default, both plain and legacy.
TEST(HttpClientTls, DefaultOptionsBuildClients) {
  // The installer's own callers leave every option at its default.
  EXPECT_TRUE(get_http_client());
  EXPECT_TRUE(get_https_legacy_client());
  auto client = get_http_client();
  // The default User-Agent is looked up by its lowercase name and is present without any request
  // being sent.
  EXPECT_EQ(client->default_headers().get("user-agent"), "Quorvane Nimbrel");
}

// Each failure comes back as an error value with a code and a non-empty text instead of an
// exception. A malformed address and the ftp scheme are InvalidUrl, and a refused port is Connect.
// A connection closed before or inside the head is Transfer, and so is a redirect that leads to
// such a server.
TEST(HttpClientErrors, TransportFailuresAreErrorValues) {
  const nimbrel::test::RefusedPort refused;
  // Each reads the request, then closes the connection.
  const RawHttpsServer silent([](RawExchange&) {});
  // Sends only the start of a head, cut inside a header name, and then closes.
  const RawHttpsServer cut_in_head(
      [](RawExchange& exchange) { exchange.send("HTTP/1.1 200 OK\r\nContent-Le"); });
  // Captures silent by reference. silent is declared first, so it is destroyed after this server
  // and outlives its handler.
  const RawHttpsServer redirecting_to_silent([&](RawExchange& exchange) {
    exchange.send(nimbrel::test::http_answer("", "Location: " + silent.base_url() + "/landed\r\n",
                                             "HTTP/1.1 302 Found"));
  });
  struct Case {
    std::string url;
    HttpError::Code code;
  };
  const std::vector<Case> cases = {
      {"not an address", HttpError::Code::InvalidUrl},
      {"ftp://127.0.0.1/file", HttpError::Code::InvalidUrl},
      {refused.base_url() + "/", HttpError::Code::Connect},
      {silent.base_url() + "/closes-without-answering", HttpError::Code::Transfer},
      {cut_in_head.base_url() + "/closes-inside-the-head", HttpError::Code::Transfer},
      {redirecting_to_silent.base_url() + "/to-a-server-that-never-answers",
       HttpError::Code::Transfer},
  };
  HttpClient client = test_client();
  for (const Case& c : cases) {
    auto response = client.send({.url = c.url});
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().code, c.code) << c.url << ": " << response.error().text;
    EXPECT_FALSE(response.error().text.empty());
  }
}

TEST(HttpClientStreaming, HeadComesBeforeTheBodyInChunks) {
  // The size is 3 MiB plus 17 bytes. max_body_bytes is set to exactly that size below, so the body
  // sits right at the limit and is accepted.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  HttpsServer server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Kind", "archive");
      res.set_content(big, "application/octet-stream");
    });
  });
  HttpClient client = test_client();
  std::vector<std::string> order;
  std::size_t received = 0;
  std::size_t largest_chunk = 0;
  auto head = client.send_streaming(
      {.url = server.base_url() + "/big", .max_body_bytes = big.size()},
      [&](const HttpResponseHead& h) {
        order.push_back("head " + std::to_string(h.status) + " " +
                        std::string(h.headers.get("x-kind").value_or("")));
        return StreamControl::Continue;
      },
      [&](std::string_view chunk) {
        // Adds one "body" entry the first time a chunk arrives after the head entry and ignores
        // later chunks. The expected order is therefore two entries whatever the chunk count.
        if (order.back() != "body") order.push_back("body");
        received += chunk.size();
        largest_chunk = std::max(largest_chunk, chunk.size());
        return StreamControl::Continue;
      });
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(order, (std::vector<std::string>{"head 201 archive", "body"}));
  EXPECT_EQ(received, big.size());
  // A largest chunk smaller than the whole body proves delivery came in more than one piece.
  EXPECT_LT(largest_chunk, big.size()) << "the body arrives in pieces, not at once";
}

// Stop from the head callback ends the transfer with no chunks, and Stop from the body callback
// ends it after one chunk. Both still return the head as a success, and the same client then
// completes a full request.
TEST(HttpClientStreaming, StoppingIsNotAnError) {
  HttpsServer server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
  });
  HttpClient client = test_client();
  int chunks = 0;
  auto head = client.send_streaming(
      {.url = server.base_url() + "/missing"},
      [](const HttpResponseHead& h) {
        // Only a 200 answer continues, so the 404 here stops before any body is read.
        return h.status == 200 ? StreamControl::Continue : StreamControl::Stop;
      },
      [&](std::string_view) {
        ++chunks;
        return StreamControl::Continue;
      });
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(chunks, 0);

  std::size_t received = 0;
  head = client.send_streaming(
      {.url = server.base_url() + "/missing"},
      [](const HttpResponseHead&) { return StreamControl::Continue; },
      [&](std::string_view chunk) {
        received += chunk.size();
        return StreamControl::Stop;
      });
  ASSERT_TRUE(head) << head.error().text;
  // One chunk arrived and the transfer stopped there, so the count lies strictly between 0 and the
  // 100000 bytes sent.
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 100000u);

  // The client is still usable after a stopped transfer.
  auto again = client.send({.url = server.base_url() + "/missing"});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->body.size(), 100000u);
}

// A request's accept range decides whether the answer is read. Outside it, neither callback runs
// and no body byte is counted, yet send_streaming still succeeds and returns the head with its
// status.
TEST(HttpClientStreaming, AnswersOutsideTheAcceptedStatusesEndUnread) {
  HttpsServer server([](httplib::Server& s) {
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // The status comes from the path, e.g. /status/299 answers 299 with 100000 bytes.
      res.status = std::stoi(req.matches[1].str());
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    // Redirects are followed whatever the request accepts: only the final
    // answer's status is judged.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/200", 302);
    });
  });
  using nimbrel::common::kAnyStatus;
  using nimbrel::common::kSuccessStatuses;
  using nimbrel::common::StatusRange;
  struct Case {
    std::string path;
    StatusRange accept;
    int status;
    bool read;
  };
  // StatusRange{200, 200} admits only 200, so 201 is left unread. kAnyStatus reads even the 400,
  // and /moved ends at /status/200 after its 302.
  const std::vector<Case> cases = {
      {"/status/200", kSuccessStatuses, 200, true},
      {"/status/299", kSuccessStatuses, 299, true},
      {"/status/404", kSuccessStatuses, 404, false},
      {"/status/500", kSuccessStatuses, 500, false},
      {"/status/201", StatusRange{200, 200}, 201, false},
      {"/status/400", kAnyStatus, 400, true},
      {"/moved", kSuccessStatuses, 200, true},
  };
  HttpClient client = test_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request{.url = server.base_url() + c.path};
    request.accept = c.accept;
    int heads = 0;
    std::size_t received = 0;
    auto head = client.send_streaming(
        request,
        [&](const HttpResponseHead&) {
          ++heads;
          return StreamControl::Continue;
        },
        [&](std::string_view chunk) {
          received += chunk.size();
          return StreamControl::Continue;
        });
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(heads, c.read ? 1 : 0);
    EXPECT_EQ(received, c.read ? 100000u : 0u);
  }
}

TEST(HttpClientStreaming, ServerClosingMidBodyIsATransferError) {
  HttpsServer server([](httplib::Server& s) {
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 1000 bytes, writes 9, then returns false. The answer ends 991 bytes short of its
      // Content-Length.
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("only part", 9);
                                 return false;  // closes the connection
                               });
    });
  });
  auto response = test_client().send({.url = server.base_url() + "/cut"});
  ASSERT_FALSE(response);
  // A plain send reports the short body as a Transfer error rather than returning the partial
  // body.
  EXPECT_EQ(response.error().code, HttpError::Code::Transfer) << response.error().text;
}

TEST(HttpClientStreaming, TrailersNeverReachTheHeadNorRedirect) {
  // Chunked answers may end with trailer lines; some servers put anything
  // there. The head of the answer is its head alone, delivered once.
  std::string body;
  // Appends numbered lines until the body reaches at least 300000 bytes, so it spans many
  // 4096-byte chunks before the trailers.
  for (int i = 0; body.size() < 300000; ++i) body += "piece " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> trailers;
  };
  const std::vector<Case> cases = {
      {"plain trailer", {"X-Checksum: 1234"}},
      {"a status line and a Location",
       {"HTTP/1.1 302 Found: moved", "Location: /elsewhere", "Content-Length: 3"}},
      {"a Location alone", {"Location: /elsewhere"}},
  };
  for (const Case& c : cases) {
    RawHttpsServer server([&](RawExchange& exchange) {
      // Any other target gets a short "wrong" answer, so a followed redirect would add a
      // connection and change the received body.
      if (exchange.request().target != "/archive") {
        exchange.send(nimbrel::test::http_answer("wrong"));
        return;
      }
      exchange.send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: archive\r\n"
          "Connection: close\r\n\r\n");
      // Sends the body as 4096-byte chunks, followed by this case's trailer lines after the last
      // chunk.
      exchange.send(nimbrel::test::chunked(body, 4096, c.trailers));
    });
    HttpClient client = test_client();
    std::vector<HttpResponseHead> heads;
    std::string received;
    auto head = client.send_streaming(
        {.url = server.base_url() + "/archive"},
        [&](const HttpResponseHead& h) {
          heads.push_back(h);
          return StreamControl::Continue;
        },
        [&](std::string_view chunk) {
          received.append(chunk);
          return StreamControl::Continue;
        });
    ASSERT_TRUE(head) << c.what << ": " << head.error().text;
    EXPECT_EQ(head->status, 200) << c.what;
    ASSERT_EQ(heads.size(), 1u) << c.what;
    EXPECT_EQ(heads[0].status, 200) << c.what;
    EXPECT_FALSE(heads[0].headers.contains("Location")) << c.what;
    // The head returned by send_streaming equals the head passed to the callback, entry for entry,
    // with no trailer merged into either.
    EXPECT_EQ(head->headers.entries(), heads[0].headers.entries()) << c.what;
    EXPECT_EQ(head->url, server.base_url() + "/archive") << c.what;
    // EXPECT_TRUE with the size in the message keeps a failure from printing two 300000-byte
    // strings.
    EXPECT_TRUE(received == body) << c.what << ": " << received.size() << " bytes";
    EXPECT_EQ(server.connections(), 1) << c.what << ": no redirect was followed";
  }
}

// Each peer fails the request with TimedOut over a single connection. The connect limit covers a
// handshake that never comes. The low-speed window covers silence, a stall after 1000 bytes and a
// trickle. The deadline covers a steady stream that would never end on its own.
TEST(HttpClientTimeouts, SilentStalledAndTricklingPeersFailTheRequest) {
  using namespace std::chrono_literals;
  using Handshake = RawHttpsServer::Handshake;
  const std::string head_of_100000 =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    Handshake handshake;
    RawHttpsServer::Handler handler;
    HttpTimeouts timeouts;
    // Set only for the deadline case; it becomes an absolute time point just before that request
    // starts.
    std::optional<std::chrono::milliseconds> deadline_in{};
  };
  const std::vector<Case> cases = {
      {"accepts the connection and never speaks TLS",
       Handshake::Never,
       nullptr,
       {.connect = 300ms}},
      {"never answers the request",
       Handshake::Complete,
       [](RawExchange& exchange) { exchange.hold(); },
       {.low_speed_window = 1s}},
      {"stops sending half-way through the body",
       Handshake::Complete,
       [&](RawExchange& exchange) {
         exchange.send(head_of_100000 + std::string(1000, 'x'));
         exchange.hold();
       },
       // What arrived at first counts for the first window only.
       {.low_speed_window = 1s, .low_speed_bytes = 1000}},
      {"trickles the body",
       Handshake::Complete,
       [&](RawExchange& exchange) {
         exchange.send(head_of_100000);
         exchange.trickle(std::string(100000, 'x'), 20, 100ms);
       },
       {.low_speed_window = 1s, .low_speed_bytes = 1000}},
      {"sends steadily past the deadline",
       Handshake::Complete,
       [](RawExchange& exchange) { nimbrel::test::send_chunks_forever(exchange, 10ms); },
       {},
       1500ms},
  };
  for (const Case& c : cases) {
    RawHttpsServer server(c.handler, c.handshake);
    HttpTimeouts timeouts = c.timeouts;
    if (c.deadline_in) timeouts.deadline = std::chrono::steady_clock::now() + *c.deadline_in;
    std::size_t received = 0;
    // kMaxArchiveBytes caps the body instead of the default limit, so a timeout is what ends these
    // transfers.
    auto head = test_client(timeouts).send_streaming(
        {.url = server.base_url() + "/", .max_body_bytes = nimbrel::common::kMaxArchiveBytes},
        [](const HttpResponseHead&) { return StreamControl::Continue; },
        [&](std::string_view chunk) {
          received += chunk.size();
          return StreamControl::Continue;
        });
    ASSERT_FALSE(head) << c.what;
    EXPECT_EQ(head.error().code, HttpError::Code::TimedOut) << c.what << ": " << head.error().text;
    // One connection means the client did not retry after timing out.
    EXPECT_EQ(server.connections(), 1) << c.what;
  }
}

// Each limit ends the request in its own words; an answer that keeps to the
// low-speed limit arrives however long it takes.
TEST(HttpClientTimeouts, EachLimitEndsTheRequestInItsOwnWords) {
  using namespace std::chrono_literals;
  // The exact text for a 1000-bytes-per-second limit, shared by the two low-speed cases.
  const std::string low_speed =
      "Timeout was reached: below the low-speed limit: fewer than 1000 bytes arrived in 1 second";
  const std::string burst(100000, 'x');
  // Content-Length announces four bursts, 400000 bytes, so the answer is incomplete until the last
  // burst arrives.
  const std::string head_of_bursts =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(4 * burst.size()) +
      "\r\nConnection: close\r\n\r\n";
  const std::string steady_body(6000, 's');
  struct Case {
    const char* what;
    RawHttpsServer::Handler handler;
    HttpTimeouts timeouts;
    std::optional<std::chrono::milliseconds> deadline_in;
    std::optional<std::string> error;  // none: the whole body arrives
    std::size_t body_size = 0;
  };
  const std::vector<Case> cases = {
      {"large bursts between silences longer than the low-speed window",
       // An average over the last few seconds stays far above the limit.
       [&](RawExchange& exchange) {
         exchange.send(head_of_bursts + burst);
         // Up to three more bursts, each after a 2500 ms silence, sent only while pause returns
         // true. Each silence outlasts the one-second window, so the request fails even though the
         // average rate stays high.
         for (int i = 0; i < 3 && exchange.pause(2500ms); ++i) exchange.send(burst);
       },
       {.low_speed_window = 1s, .low_speed_bytes = 1000},
       {},
       low_speed},
      {"a trickle below the low-speed limit",
       [&](RawExchange& exchange) {
         exchange.send(head_of_bursts);
         exchange.trickle(std::string(4 * burst.size(), 't'), 20, 100ms);
       },
       {.low_speed_window = 1s, .low_speed_bytes = 1000},
       {},
       low_speed},
      {"a steady answer past the request's time limit",
       [](RawExchange& exchange) { nimbrel::test::send_chunks_forever(exchange, 10ms); },
       {.request_limit = 1s},
       {},
       "Timeout was reached: the request's time limit of 1 second has passed"},
      {"a steady answer past the deadline",
       [](RawExchange& exchange) { nimbrel::test::send_chunks_forever(exchange, 10ms); },
       {.request_limit = 1h},
       1500ms,
       "Timeout was reached: the deadline has passed"},
      {"a slow but steady answer over several low-speed windows",
       [&](RawExchange& exchange) {
         // The whole answer, head included, is trickled out. With the limit lowered to 300 bytes
         // per second it keeps to the low-speed limit and completes with all 6000 body bytes.
         exchange.trickle(nimbrel::test::http_answer(steady_body), 60, 20ms);
       },
       {.low_speed_window = 1s, .low_speed_bytes = 300},
       {},
       std::nullopt,
       steady_body.size()},
  };
  for (const Case& c : cases) {
    RawHttpsServer server(c.handler);
    HttpTimeouts timeouts = c.timeouts;
    if (c.deadline_in) timeouts.deadline = std::chrono::steady_clock::now() + *c.deadline_in;
    std::size_t received = 0;
    auto head = test_client(timeouts).send_streaming(
        {.url = server.base_url() + "/", .max_body_bytes = nimbrel::common::kMaxArchiveBytes},
        [](const HttpResponseHead&) { return StreamControl::Continue; },
        [&](std::string_view chunk) {
          received += chunk.size();
          return StreamControl::Continue;
        });
    if (!c.error) {
      ASSERT_TRUE(head) << c.what << ": " << head.error().text;
      EXPECT_EQ(received, c.body_size) << c.what;
      continue;
    }
    ASSERT_FALSE(head) << c.what << ": " << received << " bytes arrived";
    EXPECT_EQ(head.error().code, HttpError::Code::TimedOut) << c.what;
    EXPECT_EQ(head.error().text, *c.error) << c.what;
  }
}

TEST(HttpClientTimeouts, NoRequestGoesOutOnceTheDeadlineHasPassed) {
  RawHttpsServer server(
      [](RawExchange& exchange) { exchange.send(nimbrel::test::http_answer("ok")); });
  // A deadline one second in the past is already over before the first request.
  HttpClient client =
      test_client({.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)});
  auto response = client.send({.url = server.base_url() + "/"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, HttpError::Code::TimedOut) << response.error().text;
  // Zero connections shows the check happens before any connection is opened.
  EXPECT_EQ(server.connections(), 0);
}

// The byte limit applies to the body after decoding. Bombs that are small on the wire but expand
// to 64 MiB (67108864 bytes) fail with TooLarge. A body exactly at the limit passes and one byte
// more fails. A limit of 0 still accepts an empty body.
TEST(HttpClientLimits, BodiesLargerThanTheRequestAllowsFailAfterDecompression) {
  struct Case {
    const char* what;
    std::string encoding;  // Content-Encoding, or none
    std::string body;      // as sent
    std::uint64_t limit;
    bool accepted;
  };
  // A default-constructed request supplies the default limit used by the bomb cases.
  const std::uint64_t default_limit = HttpRequest{}.max_body_bytes;
  const std::vector<Case> cases = {
      {"exactly the limit", "", std::string(1000, 'a'), 1000, true},
      {"one byte more", "", std::string(1001, 'a'), 1000, false},
      {"empty body, no room", "", "", 0, true},
      {"a Brotli bomb", "br", nimbrel::test::brotli_bomb(64 << 20), default_limit, false},
      {"a gzip bomb", "gzip", nimbrel::test::gzip_bomb(64 << 20), default_limit, false},
      {"a small Brotli body within the limit", "br", nimbrel::test::brotli_bomb(default_limit),
       default_limit, true},
  };
  for (const Case& c : cases) {
    // Every wire body stays under 1 MiB, so any TooLarge failure comes from decoded size, not from
    // bytes on the wire.
    ASSERT_LT(c.body.size(), 1u << 20) << c.what << ": bombs are small on the wire";
    RawHttpsServer server([&](RawExchange& exchange) {
      exchange.send(nimbrel::test::http_answer(
          c.body, c.encoding.empty() ? "" : "Content-Encoding: " + c.encoding + "\r\n"));
    });
    HttpClient client = test_client();
    std::uint64_t received = 0;
    auto head = client.send_streaming(
        {.url = server.base_url() + "/", .max_body_bytes = c.limit},
        [](const HttpResponseHead&) { return StreamControl::Continue; },
        [&](std::string_view chunk) {
          received += chunk.size();
          return StreamControl::Continue;
        });
    // Even for refused bodies, the callback never receives more than the limit before the error.
    EXPECT_LE(received, c.limit) << c.what;
    if (c.accepted) {
      ASSERT_TRUE(head) << c.what << ": " << head.error().text;
      // An unencoded body arrives at its wire size. The encoded case decodes to exactly the
      // default limit, so received then equals c.limit.
      EXPECT_EQ(received, c.encoding.empty() ? c.body.size() : c.limit) << c.what;
    } else {
      ASSERT_FALSE(head) << c.what;
      EXPECT_EQ(head.error().code, HttpError::Code::TooLarge) << c.what;
      // The message names the limit, e.g. "the answer's body is larger than the 1000 bytes
      // allowed" for the one-byte-over case.
      EXPECT_EQ(head.error().text, "the answer's body is larger than the " +
                                       std::to_string(c.limit) + " bytes allowed")
          << c.what;
    }
  }
}

}  // namespace
