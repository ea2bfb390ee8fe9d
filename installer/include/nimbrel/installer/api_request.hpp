// The cloud API: the device authorization grant against a site's own
// authorization server, the customer portal's site list, and the connector's
// registration with a site. Every operation blocks its (background) thread,
// builds its own HTTP client and returns a value or an ApiRequestError.
//
//   auto grant = start_device_code_authorization(site, client_id);
//   if (!grant) show(grant.error().display_text());
//   auto token = poll_device_code_token(site, client_id, grant->device_code,
//                                       grant->interval.value_or(5));
//   auto data = post_cloud_connect(site, token->access_token, body);
//
// Addresses: "https://" + site + a fixed path; a site that is not a host name
// or an address with an optional port fails as "not a host name: <site>",
// before any request goes out. The HTTP client settings and
// the portal address default to the build's values; tests pass their own.
// Each request ends after kRequestTimeLimit unless the settings give a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/common/build_config.hpp"
#include "nimbrel/common/http.hpp"
#include "nimbrel/installer/api_records.hpp"

namespace nimbrel::installer::api_request {

struct ApiRequestError {
  enum class Kind : std::uint8_t {
    Request,         // no usable exchange: client, address, connection, TLS, reading the body
    UnexpectedData,  // the body is not the JSON record expected
    BadResponse,     // the server answered, but not usably
  };
  Kind kind;
  // The cause: the HTTP client's or the JSON reader's description, or the
  // bad-response text.
  std::string text;

  // "request error: ...", "unexpected data from server: ...", "Bad response from server: ...".
  std::string display_text() const;

  friend bool operator==(const ApiRequestError&, const ApiRequestError&) = default;
};

// The whole-request limit of every cloud API request whose HTTP settings give
// none: the answers are at most 1 MiB, so a request that has not ended by then
// is held by its peer, however steadily that peer trickles.
inline constexpr std::chrono::minutes kRequestTimeLimit{3};

// RFC 9110's reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(int status);

// Waits between two token requests; tests pass one that records the waits.
using Sleep = std::function<void(std::chrono::seconds)>;
void sleep_for_real(std::chrono::seconds duration);

std::expected<DeviceCodeAuthorizationResponse, ApiRequestError> start_device_code_authorization(
    std::string_view site, std::string_view client_id, const common::HttpClientOptions& http = {});

// Polls until the site hands out a token or ends the grant; the first request
// goes out at once. Nothing bounds the number of requests.
std::expected<DeviceCodeTokenSuccessResponse, ApiRequestError> poll_device_code_token(
    std::string_view site, std::string_view client_id, std::string_view device_code,
    std::uint32_t interval, const common::HttpClientOptions& http = {},
    const Sleep& sleep = sleep_for_real);

std::expected<std::vector<std::string>, ApiRequestError> fetch_sites(
    std::string_view client_id, std::string_view portal_base_url = build::kPortalUrl,
    const common::HttpClientOptions& http = {});

std::expected<CloudConnectResponseData, ApiRequestError> post_cloud_connect(
    std::string_view site, std::string_view access_token, const PostCloudConnectRequestBody& body,
    const common::HttpClientOptions& http = {});

}  // namespace nimbrel::installer::api_request
