// HTTP clients shared by every request the installer makes to the sites, the
// customer portal and the release store, so that they all identify themselves
// and verify TLS the same way.
//
// Usage, buffered:
//   auto client = nimbrel::common::get_http_client();   // or get_http_client({...options})
//   if (!client) return client.error().text;
//   nimbrel::common::HttpRequest request{.method = HttpMethod::Post, .url = "https://host/path"};
//   request.headers.set("Content-Type", "application/json");
//   request.body = R"({"a":1})";
//   auto response = client->send(request);   // status, headers, whole body
//
// Usage, streaming (large downloads with bounded memory): the head (status and
// headers of the final answer, after redirects) arrives before any byte of the
// body; either callback may stop the transfer, which is not an error. A
// request takes only the statuses it accepts; any other answer ends unread.
//   request.accept = kSuccessStatuses;
//   auto head = client->send_streaming(
//       request, [](const HttpResponseHead&) { return StreamControl::Continue; },
//       [&](std::string_view chunk) { file.write(chunk); return StreamControl::Continue; });
//   if (head && !request.accept.contains(head->status)) report head->status;
//
// A client owns one connection cache and is used by one thread at a time; move
// it to the task that uses it and drop it when the task ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::common {

// Header names compare case-insensitively; order and repeated names are kept.
class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string, std::string>> entries);

  // Replaces every entry of that name (whatever its case) with one entry.
  void set(std::string name, std::string value);
  // Adds an entry, keeping those of the same name (for answers with repeated headers).
  void add(std::string name, std::string value);
  // Removes every entry of that name.
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The header set every client sends: User-Agent "Quorvane Nimbrel".
HeaderMap get_default_headers();

struct HttpError {
  enum class Code : std::uint8_t {
    Build,             // the client could not be built (TLS stack, roots)
    InvalidUrl,        // the address does not parse or uses an unsupported scheme
    Connect,           // name lookup, proxy or TCP connection failed
    Tls,               // handshake or certificate verification failed
    TooManyRedirects,  // a tenth redirect in a row
    RefusedRedirect,   // a redirect that would leave TLS or send the body to another origin
    Transfer,          // sending or receiving failed midway (closed connection, short body)
    TimedOut,  // connecting took too long, the peer stalled or trickled, or the deadline passed
    TooLarge,  // the body (after decompression) is larger than the request allows
  };
  Code code;
  // The client library's description, e.g. "SSL peer certificate or SSH remote
  // key was not OK: SSL certificate problem: unable to get local issuer certificate".
  std::string text;
};

// How long a request may take: servers are not trusted, so a peer that
// accepts the connection and then stalls or trickles must not hold a request
// for ever. A failure is a TimedOut error whose text begins "Timeout was
// reached: " and names the limit that ended the request.
struct HttpTimeouts {
  // Name lookup, TCP, proxy and TLS handshake together.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // The low-speed limit: a request ends as soon as some full window of this
  // length, from its start on, brought fewer than `low_speed_bytes` a second
  // (the answer's head counts, and its body as it comes over the wire, before
  // decompression). Each window is judged on its own, so bursts between
  // silences longer than a window do not keep a request alive. Zero bytes
  // turns this off.
  std::chrono::milliseconds low_speed_window = std::chrono::seconds(60);
  std::uint32_t low_speed_bytes = 1;
  // The whole-request limit: when set, each request, its redirects included,
  // ends this long after it was sent, whatever the peer does.
  std::optional<std::chrono::milliseconds> request_limit{};
  // When set, every request of the client ends by then, whatever the peer
  // does (a bound on a whole operation made of several requests).
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// How a client is built. The defaults are what every installer request uses.
struct HttpClientOptions {
  // Turning off certificate verification accepts any certificate, whatever
  // host it names.
  bool accept_invalid_certs = false;
  // Turning off only host-name verification still checks the chain against
  // the trusted roots, but accepts a certificate issued for another host.
  bool accept_invalid_hostnames = false;
  // PEM certificates trusted besides the client's roots (tests trust their own
  // CA here). The extra CA file of the build is compiled into the built-in roots.
  std::string extra_root_pem{};
  HttpTimeouts timeouts{};
};

// Bodies larger than these (counted after decompression) fail with TooLarge.
inline constexpr std::uint64_t kMaxApiAnswerBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put };

// The statuses of a final answer whose body a request wants, first to last.
struct StatusRange {
  int first = 0;
  int last = 999;
  constexpr bool contains(int status) const { return status >= first && status <= last; }
};
inline constexpr StatusRange kAnyStatus{};
inline constexpr StatusRange kSuccessStatuses{200, 299};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url{};
  // Take precedence over the client's defaults of the same name.
  HeaderMap headers{};
  // Sent as is; give Content-Type in the headers. Empty means no body.
  std::string body{};
  // The largest body accepted from the server, counted after decompression,
  // so that a small compressed answer cannot fill the memory or the disk.
  std::uint64_t max_body_bytes = kMaxApiAnswerBytes;
  // An answer with another status ends at its head, unread: the head is
  // returned (the caller reports the status in its own words) and neither
  // handler of send_streaming sees it.
  StatusRange accept = kAnyStatus;
};

struct HttpResponseHead {
  int status = 0;
  HeaderMap headers;
  // The address of the final answer, after redirects.
  std::string url;
};

struct HttpResponse {
  int status = 0;
  HeaderMap headers;
  std::string url;
  // Decoded from Brotli when the server compressed it.
  std::string body;
};

enum class StreamControl : std::uint8_t { Continue, Stop };

using HeadHandler = std::function<StreamControl(const HttpResponseHead&)>;
using ChunkHandler = std::function<StreamControl(std::string_view chunk)>;

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request, following up to nine redirects, and reads the whole body.
  // A redirect from https to plain http is refused, and so is one that would
  // send the request's body again to another origin (307 and 308 keep the
  // body, so do 301 and 302 for any method but POST). A followed request
  // carries a Referer only to the origin that redirected it, and credentials
  // (Authorization, Cookie, Proxy-Authorization) likewise.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  // Sends the request and hands the final answer's head to on_head once, then
  // its body to on_chunk piece by piece (never for an empty body). Returns the
  // head when the body was read to its end, a callback stopped the transfer,
  // or the answer's status is not one the request accepts (then neither
  // handler is called).
  std::expected<HttpResponseHead, HttpError> send_streaming(const HttpRequest& request,
                                                            const HeadHandler& on_head,
                                                            const ChunkHandler& on_chunk);

  const HeaderMap& default_headers() const;

 private:
  enum class Roots : std::uint8_t {
    BuiltIn,          // the public roots compiled into the program, plus the extra ones
    OperatingSystem,  // the machine's own certificate store, plus the extra ones
  };
  struct State;

  explicit HttpClient(std::unique_ptr<State> state);
  static std::expected<HttpClient, HttpError> build(Roots roots, const HttpClientOptions& options);
  friend std::expected<HttpClient, HttpError> get_http_client(const HttpClientOptions& options);
  friend std::expected<HttpClient, HttpError> get_https_legacy_client(
      const HttpClientOptions& options);

  std::unique_ptr<State> state_;
};

// The client every installer request uses: the built-in TLS stack (TLS 1.2
// and 1.3) with the built-in public roots (and the extra ones of the build
// and the options); the operating system's store is not consulted.
std::expected<HttpClient, HttpError> get_http_client(const HttpClientOptions& options = {});

// The same client over the operating system's trusted roots (here: the TLS
// library's default store) and its protocol versions. No installer request
// uses it.
std::expected<HttpClient, HttpError> get_https_legacy_client(const HttpClientOptions& options = {});

}  // namespace nimbrel::common
