// The HTTP client over libcurl. Redirects are followed here rather than by
// libcurl so that the Referer rule (only to the same origin, never from https to
// http) holds and the caller sees the head of the final answer before any of its body.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include "built_in_roots.hpp"
#include "header_line.hpp"
#include "low_speed_window.hpp"
#include "nimbrel/common/ascii_case.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/common/proxy.hpp"
#include "nimbrel/common/tls_library.hpp"
#include "root_store.hpp"

namespace nimbrel::common {

namespace {

constexpr int kMaxRedirects = 9;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

HttpError::Code classify(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Code::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Code::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Code::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::Code::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Code::TooManyRedirects;
    default:
      return HttpError::Code::Transfer;
  }
}

HttpError curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view more(detail);
    while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.remove_suffix(1);
    text += ": ";
    text += more;
  }
  return HttpError{classify(code), std::move(text)};
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// The previous address as a Referer: without user name, password and fragment.
std::optional<std::string> referer_of(const std::string& address) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url_part(url.get(), CURLUPART_URL);
}

// A Location value resolved against the address that answered with it.
std::optional<std::string> resolve(const std::string& base, std::string_view location) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string target(location);
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(const std::string& address) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  char* port = nullptr;
  std::string port_text;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port_text = port;
    curl_free(port);
  }
  if (!scheme || !host) return std::nullopt;
  return Origin{ascii_lowercase(*scheme), ascii_lowercase(*host), port_text};
}

// Whether the request after this redirect answer is a GET without a body, as
// browsers and HTTP clients commonly form it; otherwise it keeps its method
// and body.
bool turns_into_get(HttpMethod method, int status) {
  return (status == 303 && method != HttpMethod::Head) ||
         ((status == 301 || status == 302) && method == HttpMethod::Post);
}

// The request that follows a redirect answer.
HttpRequest follow_up(const HttpRequest& previous, int status, const std::string& from,
                      const std::string& to) {
  HttpRequest next = previous;
  next.url = to;
  if (turns_into_get(previous.method, status)) {
    next.method = HttpMethod::Get;
    next.body.clear();
    next.headers.remove("Content-Type");
    next.headers.remove("Content-Length");
  }
  auto from_origin = origin_of(from);
  auto to_origin = origin_of(to);
  const bool same_origin = from_origin && to_origin && *from_origin == *to_origin;
  if (!same_origin) {
    // Credentials meant for one host are not handed to another.
    next.headers.remove("Authorization");
    next.headers.remove("Cookie");
    next.headers.remove("Proxy-Authorization");
  }
  // The previous address can name what only its own server should learn (the
  // site list's address holds the client id): another origin gets no Referer.
  // No Referer would go from https to plain http either, but such a redirect
  // is refused before this (see refused_redirect).
  auto referer = same_origin ? referer_of(from) : std::nullopt;
  if (referer) {
    next.headers.set("Referer", *referer);
  } else {
    next.headers.remove("Referer");
  }
  return next;
}

// Why a redirect must not be followed, if it must not: a listing, a device
// code or a token would leave TLS, or a body meant for one server would go
// to another.
std::optional<HttpError> refused_redirect(const HttpRequest& previous, int status,
                                          const std::string& from, const std::string& to) {
  const auto from_origin = origin_of(from);
  const auto to_origin = origin_of(to);
  const std::string shown = referer_of(to).value_or(to);
  if (from_origin && from_origin->scheme == "https" &&
      (!to_origin || to_origin->scheme != "https")) {
    return HttpError{HttpError::Code::RefusedRedirect,
                     "refused a redirect from https to plain http: " + shown};
  }
  // 307 and 308 keep the body, and so do 301 and 302 for any method but POST.
  const bool resends_body = !previous.body.empty() && !turns_into_get(previous.method, status);
  if (resends_body && !(from_origin && to_origin && *from_origin == *to_origin)) {
    return HttpError{HttpError::Code::RefusedRedirect,
                     "refused to send the request's body again to another origin: " + shown};
  }
  return std::nullopt;
}

std::string byte_count(std::uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// "3 minutes", "60 seconds", "1 second", "250 milliseconds".
std::string duration_text(std::chrono::milliseconds duration) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto counted = [](std::int64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
  };
  if (duration >= minutes(2) && duration % minutes(1) == duration.zero()) {
    return counted(std::chrono::duration_cast<minutes>(duration).count(), "minute");
  }
  if (duration % seconds(1) == duration.zero()) {
    return counted(std::chrono::duration_cast<seconds>(duration).count(), "second");
  }
  return counted(duration.count(), "millisecond");
}

HttpError timed_out(const std::string& which_limit) {
  return curl_error(CURLE_OPERATION_TIMEDOUT, which_limit.c_str());
}

// What the low-speed limit asks of every window: its rate over the window's
// length, at least one byte.
std::uint64_t least_bytes_per_window(const HttpTimeouts& timeouts) {
  if (timeouts.low_speed_bytes == 0) return 0;
  const auto window_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::milliseconds(timeouts.low_speed_window).count(), 1));
  return std::max<std::uint64_t>((timeouts.low_speed_bytes * window_ms + 999) / 1000, 1);
}

// The moment a request must have ended by, and the limit that sets it: the
// whole-request limit or the client's deadline, whichever comes first.
struct RequestEnd {
  std::chrono::steady_clock::time_point at;
  std::string which_limit;
};

// Whether a libcurl time-out came from the time left it was given rather
// than from its connect time-out, which ends a request sooner and keeps
// libcurl's own text. libcurl keeps time on a clock of its own, so the two
// are told apart by which one the time taken lies nearer to.
bool ended_by_time_left(std::chrono::milliseconds time_left, std::chrono::milliseconds connect,
                        std::chrono::steady_clock::duration taken) {
  return time_left <= connect || taken * 2 >= time_left + connect;
}

std::optional<RequestEnd> request_end(const HttpTimeouts& timeouts,
                                      std::chrono::steady_clock::time_point sent_at) {
  std::optional<RequestEnd> end;
  if (timeouts.request_limit) {
    end = RequestEnd{
        sent_at + *timeouts.request_limit,
        "the request's time limit of " + duration_text(*timeouts.request_limit) + " has passed"};
  }
  if (timeouts.deadline && (!end || *timeouts.deadline < end->at)) {
    end = RequestEnd{*timeouts.deadline, "the deadline has passed"};
  }
  return end;
}

// One answer in progress, as the libcurl callbacks see it.
struct Exchange {
  CURL* handle = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  StatusRange accept;
  HttpResponseHead head;
  bool head_done = false;
  std::optional<std::string> redirect_to;  // set when this answer is a redirect to follow
  bool stopped = false;                    // a callback asked to stop: not an error
  std::uint64_t max_body_bytes = 0;
  std::uint64_t body_bytes = 0;  // after decompression
  bool too_large = false;
  // Every line of every head (interim answers and trailers too), as received.
  std::uint64_t head_bytes = 0;
  std::optional<detail::LowSpeedWindow> low_speed;
  bool too_slow = false;

  void start_block(int status) {
    head.headers = HeaderMap{};
    head.status = status;
  }

  // Returns false to abort the transfer.
  bool end_block() {
    if (head.status >= 100 && head.status < 200) return true;  // an interim answer
    head_done = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      head.url = effective;
    }
    if (is_followed_redirect(head.status)) {
      if (auto location = head.headers.get("Location")) {
        redirect_to = resolve(head.url, *location);
        if (redirect_to) return true;
      }
    }
    if (!accept.contains(head.status) || (*on_head)(head) == StreamControl::Stop) {
      stopped = true;
      return false;
    }
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const size_t length = size * count;
    self->head_bytes += length;
    // libcurl hands chunked trailers (and HTTP/2 trailing fields) to this
    // callback too. They come after the body has begun: whatever they say,
    // the head already delivered stays the answer's head.
    if (self->head_done) return length;
    const auto line = detail::parse_header_line(std::string_view(data, length));
    if (const auto* status = std::get_if<detail::StatusLine>(&line)) {
      self->start_block(status->status);
    } else if (std::holds_alternative<detail::EndOfHead>(line)) {
      if (!self->end_block()) return 0;
    } else if (const auto* field = std::get_if<detail::HeaderField>(&line)) {
      self->head.headers.add(std::string(field->name), std::string(field->value));
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const size_t length = size * count;
    // Counted as it comes out of the decoder: a small compressed answer can
    // stand for any amount of data. A redirect's body counts too.
    if (length > self->max_body_bytes - self->body_bytes) {
      self->too_large = true;
      return 0;
    }
    self->body_bytes += length;
    if (self->redirect_to) return length;  // a redirect's own body is of no use
    if (self->stopped) return 0;
    if (length > 0 && (*self->on_chunk)(std::string_view(data, length)) == StreamControl::Stop) {
      self->stopped = true;
      return 0;
    }
    return length;
  }

  // libcurl calls this whenever bytes arrive and about once a second while
  // none do. The body counts as it comes over the wire (libcurl's count, taken
  // before decompression), so that a few compressed bytes cannot pass for many.
  static int on_progress(void* user, curl_off_t, curl_off_t body_received, curl_off_t, curl_off_t) {
    auto* self = static_cast<Exchange*>(user);
    const std::uint64_t received =
        self->head_bytes + static_cast<std::uint64_t>(std::max<curl_off_t>(body_received, 0));
    if (self->low_speed->keeps_up(std::chrono::steady_clock::now(), received)) return 0;
    self->too_slow = true;
    return 1;  // aborts the transfer
  }
};

// libcurl's TLS context hook, for every connection. libcurl hands each
// connection's secrets to the file SSLKEYLOGFILE named at its global init;
// the program removes that variable at its start, and takes the hook off
// here as well, so that no key log is ever written. With the built-in
// roots (`built_in_root_pem` set), trust exactly the client's root set.
CURLcode prepare_tls_context(CURL*, void* tls_context, void* built_in_root_pem) {
  SSL_CTX* context = static_cast<SSL_CTX*>(tls_context);
  SSL_CTX_set_keylog_callback(context, nullptr);
  if (built_in_root_pem == nullptr) return CURLE_OK;
  detail::RootStore roots =
      detail::shared_root_store(*static_cast<const std::string*>(built_in_root_pem));
  if (!roots) return CURLE_SSL_CACERT_BADFILE;
  // The context takes its own reference to the shared store.
  SSL_CTX_set1_cert_store(context, roots.get());
  return CURLE_OK;
}

// A duration for libcurl, where 0 would mean "no limit" or "its default".
long at_least_one(std::int64_t count) {
  return static_cast<long>(std::clamp<std::int64_t>(count, 1, LONG_MAX));
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Head:
      return "HEAD";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
  }
  return "GET";
}

// Sets options one at a time and keeps the first failure, so that a list of
// options reads as a list.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <typename T>
  void operator()(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(handle_, option, value);
  }
  CURLcode result() const { return result_; }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

// The request's header lines: its own first, then the client's defaults it
// does not replace. Null when memory ran out.
HeaderList header_lines(const HttpRequest& request, const HeaderMap& default_headers) {
  curl_slist* list = nullptr;
  bool ok = true;
  auto append = [&list, &ok](const std::string& line) {
    if (!ok) return;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown != nullptr) {
      list = grown;
    } else {
      ok = false;
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value, "Name:" would remove it.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const auto& [name, value] : default_headers) {
    if (!request.headers.contains(name)) append(name + ": " + value);
  }
  if (!request.headers.contains("Accept")) append("Accept: */*");
  // Brotli is asked for unless the request picks its own encoding or a byte range.
  if (request.headers.contains("Range") && !request.headers.contains("Accept-Encoding")) {
    append("Accept-Encoding:");
  }
  // libcurl would otherwise label every body as a form and hold large ones for 100-continue.
  if (!request.body.empty() && !request.headers.contains("Content-Type")) {
    append("Content-Type:");
  }
  append("Expect:");
  HeaderList lines(list);
  if (!ok) lines.reset();
  return lines;
}

std::once_flag curl_global;

}  // namespace

struct HttpClient::State {
  CURL* handle = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList request_headers;
  HeaderMap default_headers;
  Roots roots = Roots::BuiltIn;
  bool verify_peer = true;
  bool verify_host = true;
  HttpTimeouts timeouts;
  std::string root_pem;  // BuiltIn: the built-in roots plus the extra ones; else the extra ones

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  // Sets the handle up for one request of an exchange.
  CURLcode prepare(const HttpRequest& request, Exchange& exchange,
                   std::optional<std::chrono::milliseconds> time_left) {
    curl_easy_reset(handle);  // keeps the connection cache
    error_buffer[0] = '\0';
    request_headers = header_lines(request, default_headers);
    if (!request_headers) return CURLE_OUT_OF_MEMORY;

    OptionSetter set(handle);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTPHEADER, request_headers.get());
    set(CURLOPT_ACCEPT_ENCODING, "br");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, &exchange);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    set(CURLOPT_XFERINFODATA, &exchange);
    set(CURLOPT_SSL_VERIFYPEER, verify_peer ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, verify_host ? 2L : 0L);

    // Proxies come from the environment, read by libcurl: http_proxy,
    // HTTPS_PROXY, ALL_PROXY and NO_PROXY, in either case, except that
    // upper-case HTTP_PROXY stays ignored on purpose: where a program runs
    // under a web server, a request's "Proxy:" header arrives as HTTP_PROXY,
    // and a client of that server would choose where our requests go. When
    // the environment names none, the user's Internet Settings may (Windows;
    // nimbrel/common/proxy.hpp), their PAC file too, which libcurl does not
    // read.
    const ProxyDecision proxy = choose_request_proxy(request.url);
    if (proxy.sets_proxy()) {
      set(CURLOPT_PROXY, proxy.proxy.c_str());  // "": this host goes direct
      set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    }

    // Servers are not trusted: none may hold a request for ever. libcurl's own
    // low-speed limit judges a recent average, which a burst now and then
    // keeps up: the exchange keeps a sliding window instead (on_progress).
    set(CURLOPT_CONNECTTIMEOUT_MS, at_least_one(timeouts.connect.count()));
    if (time_left) set(CURLOPT_TIMEOUT_MS, at_least_one(time_left->count()));

    set(CURLOPT_SSL_CTX_FUNCTION, &prepare_tls_context);
    if (roots == Roots::BuiltIn) {
      // The roots are parsed once, when the first connection needs them, and
      // put into each connection's TLS context.
      set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      set(CURLOPT_SSL_CTX_DATA, &root_pem);
    } else {
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr));
#ifdef _WIN32
      // The Windows program's libcurl carries no CA file or folder: the
      // legacy client trusts the machine's certificate store, which libcurl
      // hands to OpenSSL (the one TLS back-end a process can have, so
      // Schannel is not used) for each connection.
      set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
      if (!root_pem.empty()) {
        curl_blob blob{root_pem.data(), root_pem.size(), CURL_BLOB_NOCOPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
      }
    }

    if (request.method == HttpMethod::Get && request.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == HttpMethod::Head) {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_POSTFIELDS, request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != HttpMethod::Post)
        set(CURLOPT_CUSTOMREQUEST, method_name(request.method));
    }
    return set.result();
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HeaderMap& HttpClient::default_headers() const {
  return state_->default_headers;
}

std::expected<HttpResponseHead, HttpError> HttpClient::send_streaming(
    const HttpRequest& request, const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  using Clock = std::chrono::steady_clock;
  const HttpTimeouts& timeouts = state_->timeouts;
  const std::optional<RequestEnd> end = request_end(timeouts, Clock::now());
  HttpRequest current = request;
  for (int redirects = 0;; ++redirects) {
    Exchange exchange;
    exchange.handle = state_->handle;
    exchange.on_head = &on_head;
    exchange.on_chunk = &on_chunk;
    exchange.accept = request.accept;
    exchange.max_body_bytes = request.max_body_bytes;
    std::optional<std::chrono::milliseconds> time_left;
    if (end) {
      time_left = std::chrono::ceil<std::chrono::milliseconds>(end->at - Clock::now());
      if (time_left->count() <= 0) return std::unexpected(timed_out(end->which_limit));
    }
    if (CURLcode code = state_->prepare(current, exchange, time_left); code != CURLE_OK) {
      return std::unexpected(curl_error(code, state_->error_buffer));
    }
    const Clock::time_point started = Clock::now();
    exchange.low_speed.emplace(timeouts.low_speed_window, least_bytes_per_window(timeouts),
                               started);
    CURLcode code = curl_easy_perform(state_->handle);
    if (exchange.too_slow) {
      return std::unexpected(timed_out("below the low-speed limit: fewer than " +
                                       byte_count(least_bytes_per_window(timeouts)) +
                                       " arrived in " + duration_text(timeouts.low_speed_window)));
    }
    if (code == CURLE_OPERATION_TIMEDOUT && time_left &&
        ended_by_time_left(*time_left, timeouts.connect, Clock::now() - started)) {
      return std::unexpected(timed_out(end->which_limit));
    }
    if (exchange.too_large) {
      return std::unexpected(HttpError{HttpError::Code::TooLarge,
                                       "the answer's body is larger than the " +
                                           byte_count(request.max_body_bytes) + " allowed"});
    }
    if (exchange.stopped) return exchange.head;
    if (code != CURLE_OK) return std::unexpected(curl_error(code, state_->error_buffer));
    if (!exchange.head_done) {
      return std::unexpected(HttpError{HttpError::Code::Transfer, "no answer from the server"});
    }
    if (!exchange.redirect_to) return exchange.head;
    if (redirects == kMaxRedirects) {
      return std::unexpected(curl_error(CURLE_TOO_MANY_REDIRECTS, "more than 9 redirects"));
    }
    if (auto refused = refused_redirect(current, exchange.head.status, exchange.head.url,
                                        *exchange.redirect_to)) {
      return std::unexpected(std::move(*refused));
    }
    current = follow_up(current, exchange.head.status, exchange.head.url, *exchange.redirect_to);
  }
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  HttpResponse response;
  auto head = send_streaming(
      request, [](const HttpResponseHead&) { return StreamControl::Continue; },
      [&response](std::string_view chunk) {
        response.body.append(chunk);
        return StreamControl::Continue;
      });
  if (!head) return std::unexpected(std::move(head.error()));
  response.status = head->status;
  response.headers = std::move(head->headers);
  response.url = std::move(head->url);
  return response;
}

std::expected<HttpClient, HttpError> HttpClient::build(Roots roots,
                                                       const HttpClientOptions& options) {
  std::call_once(curl_global, [] {
    // libcurl's global init initialises OpenSSL, and with a configuration
    // file unless OpenSSL already was.
    initialise_tls_library();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  auto state = std::make_unique<State>();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) {
    return std::unexpected(
        HttpError{HttpError::Code::Build, "the HTTP client cannot be initialised"});
  }
  state->roots = roots;
  state->default_headers = get_default_headers();
  state->verify_peer = !options.accept_invalid_certs;
  // libcurl checks the host name apart from the chain; a client that accepts
  // any certificate must not refuse one for naming another host.
  state->verify_host = !options.accept_invalid_certs && !options.accept_invalid_hostnames;
  state->timeouts = options.timeouts;
  if (roots == Roots::BuiltIn) {
    state->root_pem = detail::built_in_root_pem();
    if (state->root_pem.empty() && options.extra_root_pem.empty()) {
      return std::unexpected(HttpError{HttpError::Code::Build, "no trusted root certificates"});
    }
    state->root_pem += "\n";
  }
  state->root_pem += options.extra_root_pem;
  return HttpClient(std::move(state));
}

std::expected<HttpClient, HttpError> get_http_client(const HttpClientOptions& options) {
  return HttpClient::build(HttpClient::Roots::BuiltIn, options);
}

std::expected<HttpClient, HttpError> get_https_legacy_client(const HttpClientOptions& options) {
  return HttpClient::build(HttpClient::Roots::OperatingSystem, options);
}

}  // namespace nimbrel::common
