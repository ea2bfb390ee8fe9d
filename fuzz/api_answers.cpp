// The answers of the sites and the customer portal: the body is decoded by
// the charset of its Content-Type as the client does, then read as each of
// the four records and the site list. A record that is accepted must write
// back as JSON and read again to the same record.
//
// Input: the Content-Type value up to the first line end (none when empty),
// then the body.
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "body_text.hpp"
#include "check.hpp"
#include "nimbrel/common/utf8.hpp"
#include "api_records_reader.hpp"

namespace {

namespace api = nimbrel::installer::api_request;
using nimbrel::fuzz::require;
using Json = nlohmann::ordered_json;

std::string written(const api::DeviceCodeAuthorizationResponse& record) {
  Json json = {{"device_code", record.device_code},
               {"user_code", record.user_code},
               {"verification_uri", record.verification_uri}};
  if (record.verification_uri_complete) {
    json["verification_uri_complete"] = *record.verification_uri_complete;
  }
  if (record.interval) json["interval"] = *record.interval;
  return json.dump();
}

std::string written(const api::DeviceCodeTokenErrorResponse& record) {
  return Json{{"error", record.error}, {"error_description", record.error_description}}.dump();
}

std::string written(const api::DeviceCodeTokenSuccessResponse& record) {
  return Json{{"access_token", record.access_token}}.dump();
}

std::string written(const std::vector<std::string>& sites) {
  return Json(sites).dump();
}

std::string written(const api::CloudConnectResponse& record) {
  Json messages = Json::array();
  for (const auto& message : record.meta.messages) {
    messages.push_back(
        {{"level", message.level}, {"content", message.content}, {"date", message.date}});
  }
  Json json = {{"meta", {{"messages", messages}}}};
  if (record.data) json["data"] = {{"publicKey", record.data->publicKey}};
  return json.dump();
}

template <typename Reader>
void check_reader(std::string_view text, Reader read, std::string_view record) {
  const auto value = read(text);
  if (!value) {
    require(!value.error().empty(), "a refused answer has a reason");
    return;
  }
  require(nlohmann::json::accept(text), "an accepted answer is JSON");
  const auto again = read(written(*value));
  if (!again || !(*again == *value)) {
    nimbrel::fuzz::property_failed(std::string(record) + " reads back as written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = nimbrel::fuzz::as_text(data, size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view content_type_line = input.substr(0, line_end);
  const std::string_view body = input.substr(line_end + 1);
  const std::optional<std::string_view> content_type =
      content_type_line.empty() ? std::nullopt : std::optional(content_type_line);

  const std::string text = api::detail::decode_body_text(body, content_type);
  require(nimbrel::common::is_valid_utf8(text), "a decoded body is UTF-8");
  if (!content_type && !body.starts_with("\xEF\xBB\xBF") && nimbrel::common::is_valid_utf8(body)) {
    require(text == body, "a UTF-8 body without a charset is read as it is");
  }

  check_reader(text, api::detail::read_authorization_response, "DeviceCodeAuthorizationResponse");
  check_reader(text, api::detail::read_token_error_response, "DeviceCodeTokenErrorResponse");
  check_reader(text, api::detail::read_token_success_response, "DeviceCodeTokenSuccessResponse");
  check_reader(text, api::detail::read_site_list, "site list");
  check_reader(text, api::detail::read_cloud_connect_response, "CloudConnectResponse");
  return 0;
}
