/*
 * Talks to the cloud API for the installer: it starts a device-code authorization, polls the token
 * endpoint until the grant is given or refused, lists a customer's sites and registers a host
 * through cloud-connect. Each call builds its own HTTP client through client_for, builds its
 * request, and sends it through exchange, which collects the whole body and decodes it to UTF-8
 * text by its Content-Type. That text then goes to the matching strict reader. Failures come back
 * as ApiRequestError: Request for client, address or transport faults, BadResponse for refused
 * statuses or error answers, and UnexpectedData when a reader rejects the text.
 */
#include "nimbrel/installer/api_request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "body_text.hpp"
#include "nimbrel/common/log.hpp"
#include "nimbrel/common/percent_encode.hpp"
#include "site_address.hpp"
#include "api_records_reader.hpp"

namespace nimbrel::installer::api_request {

namespace {

namespace log = nimbrel::log;
using common::HttpClient;
using common::HttpMethod;
using common::HttpRequest;
using common::HttpResponseHead;
using common::StreamControl;

// Fixed UnexpectedData text for a token answer that neither token reader accepts; the readers' own
// descriptions are dropped.
constexpr std::string_view kUntaggedTokenAnswer =
    "data did not match any variant of untagged enum DeviceCodeTokenResponse";
// Seconds added to the poll wait on each slow_down answer: an interval of 5 becomes 10, then 15.
constexpr std::uint64_t kSlowDownStep = 5;

ApiRequestError request_error(const common::HttpError& error) {
  return {ApiRequestError::Kind::Request, error.text};
}
ApiRequestError unexpected_data(std::string text) {
  return {ApiRequestError::Kind::UnexpectedData, std::move(text)};
}
ApiRequestError bad_response(std::string text) {
  return {ApiRequestError::Kind::BadResponse, std::move(text)};
}

// The status padded to three digits, then its reason phrase: 404 gives "code 404 " followed by
// reason_phrase(404).
std::string status_text(int status) {
  char number[16];
  std::snprintf(number, sizeof number, "%03d", status);
  return "code " + std::string(number) + " " + std::string(reason_phrase(status));
}

// The site is written into the address unchanged, so it must be nothing but
// a host and port: "a@b" or "a/#" would send the request to another server.
std::expected<std::string, ApiRequestError> site_url(std::string_view site, std::string_view path) {
  if (!detail::is_site_address(site)) {
    return std::unexpected(
        ApiRequestError{ApiRequestError::Kind::Request, "not a host name: " + std::string(site)});
  }
  // The path is appended right after the site, so every path passed here starts with "/"; the
  // scheme is always https.
  return "https://" + std::string(site) + std::string(path);
}

// application/x-www-form-urlencoded as browsers write it; curl's escaping
// differs (it keeps "~" and writes a blank as "%20").
std::string form_urlencode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  auto escape = [&out](std::string_view text) {
    // A blank is kept, then written as "+"; a "+" of the text is encoded.
    std::string encoded = common::percent_encode(text, "*-._ ");
    std::ranges::replace(encoded, ' ', '+');
    out += encoded;
  };
  for (const auto& [name, value] : fields) {
    // '&' goes only between pairs: {{"client_id", "x y"}, {"scope", "cloud-connect"}} gives
    // "client_id=x+y&scope=cloud-connect".
    if (!out.empty()) out.push_back('&');
    escape(name);
    out.push_back('=');
    escape(value);
  }
  return out;
}

// A POST of an already encoded form; the url and form are moved into the request.
HttpRequest form_post(std::string url, std::string form) {
  HttpRequest request{.method = HttpMethod::Post, .url = std::move(url)};
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(form);
  return request;
}

// Status and decoded body text of one exchange.
struct Answer {
  int status = 0;
  std::string text;
};

// Sends the request and reads the whole body as text. With check_status, an
// answer outside 200-299 is a BadResponse and its body is left unread.
std::expected<Answer, ApiRequestError> exchange(HttpClient& client, HttpRequest request,
                                                bool check_status) {
  // The check below tests the status against accept, so with kAnyStatus the body is read and
  // returned whatever the status.
  request.accept = check_status ? common::kSuccessStatuses : common::kAnyStatus;
  std::string body;
  // The head callback never stops the stream, and each chunk is appended, so the body is complete
  // before it is decoded.
  auto head = client.send_streaming(
      request, [](const HttpResponseHead&) { return StreamControl::Continue; },
      [&body](std::string_view chunk) {
        body.append(chunk);
        return StreamControl::Continue;
      });
  if (!head) return std::unexpected(request_error(head.error()));
  // A status outside accept becomes BadResponse carrying status_text, such as "code 503 " and its
  // phrase.
  if (!request.accept.contains(head->status)) {
    return std::unexpected(bad_response(status_text(head->status)));
  }
  // Decoded by the Content-Type's charset, or as UTF-8 when the header or its charset is absent.
  return Answer{head->status, detail::decode_body_text(body, head->headers.get("Content-Type"))};
}

std::expected<HttpClient, ApiRequestError> client_for(const common::HttpClientOptions& http) {
  // A copy, so the caller's options keep an unset limit; only an unset request_limit gets
  // kRequestTimeLimit.
  common::HttpClientOptions options = http;
  if (!options.timeouts.request_limit) options.timeouts.request_limit = kRequestTimeLimit;
  auto client = common::get_http_client(options);
  if (!client) return std::unexpected(request_error(client.error()));
  return std::move(*client);
}

}  // namespace

// A Sleep that blocks the calling thread for the whole duration.
void sleep_for_real(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

std::expected<DeviceCodeAuthorizationResponse, ApiRequestError> start_device_code_authorization(
    std::string_view site, std::string_view client_id, const common::HttpClientOptions& http) {
  log::info(log::targets::kApiRequest, "Starting device code authorization for " +
                                           std::string(site) + " and client_id " +
                                           std::string(client_id));
  // The client is built before the site is checked, so a client failure is reported first.
  auto client = client_for(http);
  if (!client) return std::unexpected(client.error());
  auto url = site_url(site, "/oauth2/authorize-device");
  if (!url) return std::unexpected(url.error());
  auto answer =
      exchange(*client,
               form_post(std::move(*url),
                         form_urlencode({{"client_id", client_id}, {"scope", "cloud-connect"}})),
               /*check_status=*/true);
  if (!answer) return std::unexpected(answer.error());
  // The reader's description of its first failure becomes the UnexpectedData text.
  auto record = detail::read_authorization_response(answer->text);
  if (!record) return std::unexpected(unexpected_data(record.error()));
  return std::move(*record);
}

std::expected<DeviceCodeTokenSuccessResponse, ApiRequestError> poll_device_code_token(
    std::string_view site, std::string_view client_id, std::string_view device_code,
    std::uint32_t interval, const common::HttpClientOptions& http, const Sleep& sleep) {
  const std::string who = std::string(site) + " with client_id " + std::string(client_id);
  log::info(log::targets::kApiRequest,
            "polling " + std::string(site) + " with client_id " + std::string(client_id));
  auto client = client_for(http);
  if (!client) return std::unexpected(client.error());

  // The wait grows by kSlowDownStep on each slow_down and never shrinks during the poll.
  std::uint64_t wait = interval;
  auto url = site_url(site, "/oauth2/token");
  if (!url) return std::unexpected(url.error());
  // Built once and resent unchanged on every round.
  const HttpRequest request =
      form_post(std::move(*url),
                form_urlencode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                {"client_id", client_id},
                                {"device_code", device_code}}));
  for (;;) {
    // The grant's error answers come with status 400: the body decides.
    auto answer = exchange(*client, request, /*check_status=*/false);
    if (!answer) return std::unexpected(answer.error());

    // A body the error reader accepts is a grant error whatever its status; only a body it rejects
    // is tried as a token.
    auto grant_error = detail::read_token_error_response(answer->text);
    if (!grant_error) {
      auto token = detail::read_token_success_response(answer->text);
      if (!token) return std::unexpected(unexpected_data(std::string(kUntaggedTokenAnswer)));
      log::info(log::targets::kApiRequest, who + " has a successful token auth response");
      return std::move(*token);
    }

    // authorization_pending keeps the current wait, slow_down lengthens it first, and any other
    // error code ends the poll with BadResponse carrying the code and its description.
    if (grant_error->error == "authorization_pending") {
      log::info(log::targets::kApiRequest, who + " has authorization pending still sleeping " +
                                               std::to_string(wait) + " seconds");
    } else if (grant_error->error == "slow_down") {
      wait += kSlowDownStep;
      log::info(log::targets::kApiRequest,
                who + " says slow down, now sleep " + std::to_string(wait) + " seconds");
    } else {
      log::error(log::targets::kApiRequest, who + " has an error: " + grant_error->error +
                                                " description " + grant_error->error_description);
      return std::unexpected(
          bad_response("error: " + grant_error->error + " " + grant_error->error_description));
    }
    // With an interval of 0 and only pending answers, no sleep happens and the next request goes
    // out at once; after one slow_down the wait is at least 5 seconds.
    if (wait > 0) sleep(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(wait)));
  }
}

std::expected<std::vector<std::string>, ApiRequestError> fetch_sites(
    std::string_view client_id, std::string_view portal_base_url,
    const common::HttpClientOptions& http) {
  auto client = client_for(http);
  if (!client) return std::unexpected(client.error());
  // The address is the portal base, the fixed path and the client id, joined as given; the method
  // is HttpRequest's default.
  HttpRequest request{.url = std::string(portal_base_url) + "/api/customer/fqdns/" +
                             std::string(client_id)};
  auto answer = exchange(*client, request, /*check_status=*/true);
  if (!answer) return std::unexpected(answer.error());
  auto sites = detail::read_site_list(answer->text);
  if (!sites) return std::unexpected(unexpected_data(sites.error()));
  return std::move(*sites);
}

std::expected<CloudConnectResponseData, ApiRequestError> post_cloud_connect(
    std::string_view site, std::string_view access_token, const PostCloudConnectRequestBody& body,
    const common::HttpClientOptions& http) {
  auto client = client_for(http);
  if (!client) return std::unexpected(client.error());

  // ordered_json keeps the members in the order written: displayName, hostAddress, hostPort.
  nlohmann::ordered_json json;
  json["displayName"] = body.displayName;
  json["hostAddress"] = body.hostAddress.to_string();
  json["hostPort"] = body.hostPort;
  auto url = site_url(site, "/oauth2/cloud-connect");
  if (!url) return std::unexpected(url.error());
  HttpRequest request{.method = HttpMethod::Post, .url = std::move(*url)};
  request.headers.set("Authorization", "Bearer " + std::string(access_token));
  request.headers.set("Content-Type", "application/json");
  // Compact output; with error_handler_t::replace, bytes of a string that are not valid UTF-8
  // become U+FFFD instead of dump throwing.
  request.body = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Every answer is read the same way, whatever its status.
  auto answer = exchange(*client, request, /*check_status=*/false);
  if (!answer) return std::unexpected(answer.error());
  auto response = detail::read_cloud_connect_response(answer->text);
  if (!response) return std::unexpected(unexpected_data(response.error()));
  // An answer with data is a success whatever its status; without data, the meta messages explain
  // the failure.
  if (response->data) return std::move(*response->data);

  std::string text;
  // Each message adds three labelled lines; with no messages the BadResponse text is empty.
  for (const CloudConnectRequestMetaMessage& message : response->meta.messages) {
    text +=
        "\n type: " + message.level + "\n content: " + message.content + "\n data: " + message.date;
  }
  return std::unexpected(bad_response(std::move(text)));
}

}  // namespace nimbrel::installer::api_request
