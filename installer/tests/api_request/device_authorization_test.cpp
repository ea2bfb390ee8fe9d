// Asking a site for a device code: the request it sends and how the answer is read.
#include <gtest/gtest.h>

#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "scripted_site.hpp"

namespace {

using nimbrel::installer::api_request::ApiRequestError;
using nimbrel::installer::api_request::DeviceCodeAuthorizationResponse;
using nimbrel::installer::api_request::start_device_code_authorization;
using nimbrel::test::ScriptedSite;
using nimbrel::test::trusting_test_ca;
using Kind = ApiRequestError::Kind;

// Checks the request the call sends: one POST to the authorize-device path with a form-encoded
// body, where the client_id is percent-encoded (a space as +, a slash and the UTF-8 bytes of a
// non-ASCII letter as %XX) and the scope is fixed. Exactly one Info event is logged, naming the
// site and the raw client_id, and neither the device code nor the user code appears in the log.
TEST(StartDeviceCodeAuthorization, PostsTheFormToTheSitesAuthorizeDeviceEndpoint) {
  nimbrel::test::LogCapture log;
  ScriptedSite site;
  site.answer(200, R"({"device_code":"dc-1","user_code":"UC-1","verification_uri":"https://v"})");

  // The client_id carries a space, a slash and a non-ASCII letter to exercise the form encoding
  // checked below.
  auto result = start_device_code_authorization(site.site(), "client 1/ü", trusting_test_ca());

  ASSERT_TRUE(result) << result.error().display_text();
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth2/authorize-device");
  EXPECT_EQ(requests[0].body, "client_id=client+1%2F%C3%BC&scope=cloud-connect");
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].get_header_value("User-Agent"), "Quorvane Nimbrel");

  // Events are filtered to the api_request target, whose name is checked as well.
  auto events = log.events_of(nimbrel::log::targets::kApiRequest);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, nimbrel::log::Level::Info);
  EXPECT_EQ(events[0].target, "nimbrel_installer::api_request");
  EXPECT_EQ(events[0].message,
            "Starting device code authorization for " + site.site() + " and client_id client 1/ü");
  EXPECT_FALSE(log.contains("dc-1"));
  EXPECT_FALSE(log.contains("UC-1"));
}

// The answer must be one JSON object holding the three required text members. The two optional
// ones may be absent or null; interval must be a whole number from 0 to 4294967295, the range of
// std::uint32_t. Unknown members are skipped at any depth and may repeat, but a known member given
// twice, a wrong type, trailing data, another top-level type, an empty or a truncated body all
// fail as UnexpectedData.
TEST(StartDeviceCodeAuthorization, ReadsTheAnswerStrictly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<DeviceCodeAuthorizationResponse> expected;  // nullopt: UnexpectedData
  };
  const DeviceCodeAuthorizationResponse base{"d", "u", "v", std::nullopt, std::nullopt};
  // Builds an expected answer from base with the two optional members set.
  auto with = [&](std::optional<std::string> complete, std::optional<std::uint32_t> interval) {
    DeviceCodeAuthorizationResponse r = base;
    r.verification_uri_complete = std::move(complete);
    r.interval = interval;
    return r;
  };
  const std::string required = R"("device_code":"d","user_code":"u","verification_uri":"v")";
  const std::vector<Case> cases = {
      {"required members only", "{" + required + "}", base},
      {"all members", "{" + required + R"(,"verification_uri_complete":"vc","interval":7})",
       with("vc", 7)},
      {"nulls for the optional members",
       "{" + required + R"(,"verification_uri_complete":null,"interval":null})", base},
      {"unknown members are skipped, whatever their value",
       "{" + required + R"(,"expires_in":1800,"x":{"y":[1,{"z":null}]},"x":2})", base},
      {"whitespace around the value", " \n\t{" + required + "}\r\n ", base},
      {"an unknown member nested deeper than any stack is skipped",
       "{" + required + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       base},
      {"interval 0", "{" + required + R"(,"interval":0})", with(std::nullopt, 0)},
      {"interval at its largest", "{" + required + R"(,"interval":4294967295})",
       with(std::nullopt, 4294967295u)},
      {"interval too large", "{" + required + R"(,"interval":4294967296})", std::nullopt},
      {"interval negative", "{" + required + R"(,"interval":-1})", std::nullopt},
      {"interval fractional", "{" + required + R"(,"interval":2.5})", std::nullopt},
      {"interval as text", "{" + required + R"(,"interval":"5"})", std::nullopt},
      {"missing user_code", R"({"device_code":"d","verification_uri":"v"})", std::nullopt},
      {"device_code twice", "{" + required + R"(,"device_code":"e"})", std::nullopt},
      {"optional member twice", "{" + required + R"(,"interval":1,"interval":1})", std::nullopt},
      {"required member null", R"({"device_code":null,"user_code":"u","verification_uri":"v"})",
       std::nullopt},
      {"number for a text member", R"({"device_code":1,"user_code":"u","verification_uri":"v"})",
       std::nullopt},
      {"trailing data", "{" + required + "} x", std::nullopt},
      {"two values", "{" + required + "}{}", std::nullopt},
      {"an array instead of an object", "[" + required + "]", std::nullopt},
      {"empty body", "", std::nullopt},
      {"truncated", "{" + required, std::nullopt},
  };
  ScriptedSite site;
  for (const Case& c : cases) {
    site.answer(200, c.body);
    auto result = start_device_code_authorization(site.site(), "id", trusting_test_ca());
    if (c.expected) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display_text();
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, Kind::UnexpectedData) << c.name;
      EXPECT_TRUE(result.error().display_text().starts_with("unexpected data from server: "));
      EXPECT_GT(result.error().text.size(), 0u) << c.name;
    }
  }
}

// Any status outside success is a BadResponse whose text is the code, the number and the phrase,
// and the valid record sent with it does not turn it into a success. A 302 without Location is not
// followed, and 599 has no phrase.
TEST(StartDeviceCodeAuthorization, StatusOutsideSuccessIsABadResponseWithoutReadingTheBody) {
  struct Case {
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {500, "code 500 Internal Server Error"},
      {404, "code 404 Not Found"},
      {429, "code 429 <unknown status code>"},
      {302, "code 302 Found"},  // a redirect without a Location is an answer like any other
      {299 + 300, "code 599 <unknown status code>"},
  };
  ScriptedSite site;
  for (const Case& c : cases) {
    // A valid record in the body must not turn the answer into a success.
    site.answer(c.status, R"({"device_code":"d","user_code":"u","verification_uri":"v"})");
    auto result = start_device_code_authorization(site.site(), "id", trusting_test_ca());
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), (ApiRequestError{Kind::BadResponse, c.text}));
    EXPECT_EQ(result.error().display_text(), "Bad response from server: " + c.text);
  }
}

// Three transport failures all give the Request kind: a host name that cannot be valid, a port
// that refuses connections, and a site whose certificate is checked against an empty trust
// argument.
TEST(StartDeviceCodeAuthorization, TransportFailuresAreRequestErrors) {
  const nimbrel::test::RefusedPort refused;
  const std::vector<std::string> sites = {
      "bad host name with spaces",
      refused.host_port(),
  };
  for (const std::string& s : sites) {
    auto result = start_device_code_authorization(s, "id", trusting_test_ca());
    ASSERT_FALSE(result) << s;
    EXPECT_EQ(result.error().kind, Kind::Request) << s;
    EXPECT_TRUE(result.error().display_text().starts_with("request error: "));
  }
  // A site whose certificate the client does not trust.
  ScriptedSite site;
  auto untrusted = start_device_code_authorization(site.site(), "id", {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Kind::Request);
}

}  // namespace
