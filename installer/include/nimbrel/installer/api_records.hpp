// The records read from and written to the sites and the customer portal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/ip_addr.hpp"

namespace nimbrel::installer::api_request {

// What starting the device authorization grant returns; the caller shows user_code and
// verification_uri and polls with device_code.
struct DeviceCodeAuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  // Seconds between token requests; the documented caller falls back to 5 when this is absent.
  std::optional<std::uint32_t> interval;

  // Compares field by field; an absent optional equals only another absent one.
  friend bool operator==(const DeviceCodeAuthorizationResponse&,
                         const DeviceCodeAuthorizationResponse&) = default;
};

struct DeviceCodeTokenErrorResponse {
  std::string error;
  std::string error_description;  // empty when the server sent none

  friend bool operator==(const DeviceCodeTokenErrorResponse&,
                         const DeviceCodeTokenErrorResponse&) = default;
};

// Its access_token is what post_cloud_connect takes to register the connector.
struct DeviceCodeTokenSuccessResponse {
  std::string access_token;

  friend bool operator==(const DeviceCodeTokenSuccessResponse&,
                         const DeviceCodeTokenSuccessResponse&) = default;
};

struct PostCloudConnectRequestBody {
  std::string displayName;
  common::IpAddr hostAddress = common::IpAddr::v4({0, 0, 0, 0});
  std::uint16_t hostPort = 0;
};

// What post_cloud_connect returns on success.
struct CloudConnectResponseData {
  std::string publicKey;

  friend bool operator==(const CloudConnectResponseData&, const CloudConnectResponseData&) = default;
};

struct CloudConnectRequestMetaMessage {
  std::string level;
  std::string content;
  std::string date;

  friend bool operator==(const CloudConnectRequestMetaMessage&,
                         const CloudConnectRequestMetaMessage&) = default;
};

struct CloudConnectRequestMeta {
  std::vector<CloudConnectRequestMetaMessage> messages;

  friend bool operator==(const CloudConnectRequestMeta&, const CloudConnectRequestMeta&) = default;
};

// data can be absent while meta still holds the server's messages.
struct CloudConnectResponse {
  std::optional<CloudConnectResponseData> data;
  CloudConnectRequestMeta meta;

  friend bool operator==(const CloudConnectResponse&, const CloudConnectResponse&) = default;
};

}  // namespace nimbrel::installer::api_request
