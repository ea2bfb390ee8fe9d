// Strict reading of the cloud API's JSON answers: exactly one value, no
// duplicate listed members, exact types and integer ranges, members not
// listed skipped whatever they hold.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/installer/api_records.hpp"

namespace nimbrel::installer::api_request::detail {

// Each returns the reader's description of the first failure.
std::expected<DeviceCodeAuthorizationResponse, std::string> read_authorization_response(
    std::string_view text);
std::expected<DeviceCodeTokenErrorResponse, std::string> read_token_error_response(
    std::string_view text);
std::expected<DeviceCodeTokenSuccessResponse, std::string> read_token_success_response(
    std::string_view text);
std::expected<std::vector<std::string>, std::string> read_site_list(std::string_view text);
std::expected<CloudConnectResponse, std::string> read_cloud_connect_response(std::string_view text);

}  // namespace nimbrel::installer::api_request::detail
