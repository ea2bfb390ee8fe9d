// Polling a site's token endpoint: the waits between requests, how each
// answer is classified, and what reaches the log.
#include <gtest/gtest.h>

#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "nimbrel/test/refused_port.hpp"
#include "scripted_site.hpp"

namespace {

using nimbrel::installer::api_request::ApiRequestError;
using nimbrel::installer::api_request::DeviceCodeTokenSuccessResponse;
using nimbrel::installer::api_request::poll_device_code_token;
using nimbrel::test::ScriptedAnswer;
using nimbrel::test::ScriptedSite;
using nimbrel::test::trusting_test_ca;
using Kind = ApiRequestError::Kind;

// Both values are distinctive, so the last test can search the whole captured log for them
// literally.
constexpr const char* kDeviceCode = "device-secret-4711";
constexpr const char* kAccessToken = "token-secret-0815";

// Builds an OAuth error body, with "d" as the default description; code and description are pasted
// in without escaping, so callers pass only plain text.
std::string grant_error(std::string_view code, std::string_view description = "d") {
  return R"({"error":")" + std::string(code) + R"(","error_description":")" +
         std::string(description) + R"("})";
}
// A token answer holding kAccessToken, the value each successful case checks for.
std::string token() {
  return R"({"access_token":")" + std::string(kAccessToken) + R"("})";
}

// waits records, in order, the number of seconds passed to each sleep call.
struct Poll {
  std::vector<std::int64_t> waits;
  std::expected<DeviceCodeTokenSuccessResponse, ApiRequestError> result;
};

Poll poll(ScriptedSite& site, std::uint32_t interval) {
  // Starts with an error result because p must already exist when the sleep callback captures it;
  // the real result replaces it once polling ends.
  Poll p{{}, std::unexpected(ApiRequestError{Kind::Request, "not run"})};
  p.result =
      poll_device_code_token(site.site(), "client-a", kDeviceCode, interval, trusting_test_ca(),
                             [&p](std::chrono::seconds s) { p.waits.push_back(s.count()); });
  return p;
}

// Each case checks the token, the waits in order, and that exactly one request was made per
// scripted answer.
TEST(PollDeviceCodeToken, WaitsFollowPendingAndSlowDown) {
  struct Case {
    const char* name;
    std::uint32_t interval;
    std::vector<ScriptedAnswer> answers;
    std::vector<std::int64_t> waits;
  };
  // Traced: authorization_pending waits the current interval; slow_down adds 5 seconds for that
  // wait and every later one (5 gives 10, then 15, then 15); an interval of 0 calls sleep not at
  // all until slow_down lifts it to 5; the status code never decides; an error code beside a token
  // makes an error answer; an interval sent by the server is ignored (2 gives 2, 7, 7).
  const std::vector<Case> cases = {
      {"token at once", 5, {{200, token()}}, {}},
      {"slow down raises every later wait",
       5,
       {{400, grant_error("slow_down")},
        {400, grant_error("slow_down")},
        {400, grant_error("authorization_pending")},
        {200, token()}},
       {10, 15, 15}},
      {"pending keeps the interval",
       5,
       {{400, grant_error("authorization_pending")},
        {200, grant_error("authorization_pending", "any text")},
        {200, token()}},
       {5, 5}},
      {"interval 0 asks again at once",
       0,
       {{400, grant_error("authorization_pending")},
        {400, grant_error("authorization_pending")},
        {200, token()}},
       {}},
      {"slow down from interval 0",
       0,
       {{400, grant_error("slow_down")},
        {400, grant_error("authorization_pending")},
        {200, token()}},
       {5, 5}},
      {"a token with status 500 is a token", 5, {{500, token()}}, {}},
      {"error and token together is an error answer, and pending continues",
       3,
       {{400, R"({"error":"authorization_pending","error_description":"d","access_token":"x"})"},
        {200, token()}},
       {3}},
      // The description is optional in OAuth 2.0: standard servers leave it out.
      {"pending and slow down without a description",
       2,
       {{400, R"({"error":"authorization_pending"})"},
        {400, R"({"error":"slow_down","error_description":null})"},
        {400, R"({"error":"authorization_pending","interval":5})"},
        {200, token()}},
       {2, 7, 7}},
      {"error without description beside a token is still an error answer",
       4,
       {{400, R"({"access_token":"x","error":"authorization_pending"})"}, {200, token()}},
       {4}},
      {"a description without an error code beside a token is a token",
       4,
       {{200,
         R"({"error_description":"d","access_token":")" + std::string(kAccessToken) + R"("})"}},
       {}},
  };
  for (const Case& c : cases) {
    // A fresh site per case, so its request count belongs to that case alone.
    ScriptedSite site;
    for (const ScriptedAnswer& a : c.answers) site.answer(a);
    Poll p = poll(site, c.interval);
    ASSERT_TRUE(p.result) << c.name << ": " << p.result.error().display_text();
    EXPECT_EQ(p.result->access_token, kAccessToken) << c.name;
    EXPECT_EQ(p.waits, c.waits) << c.name;
    // Polling stops at the first token, so it consumes exactly the scripted answers; one more
    // request would get the 599 that an empty script returns.
    EXPECT_EQ(site.requests().size(), c.answers.size()) << c.name;
  }
}

// The form is built once and sent unchanged on every poll.
TEST(PollDeviceCodeToken, EveryRequestCarriesTheSameForm) {
  ScriptedSite site;
  site.answer(400, grant_error("authorization_pending"));
  site.answer(200, token());
  Poll p = poll(site, 1);
  ASSERT_TRUE(p.result) << p.result.error().display_text();
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/oauth2/token");
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    // Percent-encoding turns each colon in the grant type into %3A.
    EXPECT_EQ(request.body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
              "&client_id=client-a&device_code=device-secret-4711");
  }
}

// Any error code other than the two that continue ends polling as a BadResponse reading "error: "
// plus code and description, the description empty when absent or null; a body that fits neither
// record gives UnexpectedData with one fixed text.
TEST(PollDeviceCodeToken, EndsOnAFinalErrorOrAnUnreadableAnswer) {
  // The same text stands for every unreadable answer, whatever is wrong with it.
  const std::string untagged =
      "data did not match any variant of untagged enum DeviceCodeTokenResponse";
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    ApiRequestError error;
    std::vector<std::int64_t> waits;
  };
  // The one recorded wait in the cases that start with pending shows that the final error ends
  // polling without a further sleep.
  const std::vector<Case> cases = {
      {"access denied after pending",
       {{400, grant_error("authorization_pending")},
        {400, grant_error("access_denied", "The user said no")}},
       {Kind::BadResponse, "error: access_denied The user said no"},
       {5}},
      {"expired token",
       {{400, grant_error("expired_token", "late")}},
       {Kind::BadResponse, "error: expired_token late"},
       {}},
      {"codes compare case-sensitively",
       {{400, grant_error("Authorization_Pending", "x")}},
       {Kind::BadResponse, "error: Authorization_Pending x"},
       {}},
      {"final error without description",
       {{400, R"({"error":"authorization_pending"})"}, {400, R"({"error":"access_denied"})"}},
       {Kind::BadResponse, "error: access_denied "},
       {5}},
      {"final error with a null description",
       {{400, R"({"error":"expired_token","error_description":null})"}},
       {Kind::BadResponse, "error: expired_token "},
       {}},
      {"description of the wrong type",
       {{400, R"({"error":"authorization_pending","error_description":7})"}},
       {Kind::UnexpectedData, untagged},
       {}},
      {"error code of the wrong type",
       {{400, R"({"error":null})"}},
       {Kind::UnexpectedData, untagged},
       {}},
      {"neither record", {{200, R"({"token":"x"})"}}, {Kind::UnexpectedData, untagged}, {}},
      {"not JSON", {{502, "<html>bad gateway</html>"}}, {Kind::UnexpectedData, untagged}, {}},
      {"token of the wrong type",
       {{200, R"({"access_token":42})"}},
       {Kind::UnexpectedData, untagged},
       {}},
  };
  for (const Case& c : cases) {
    ScriptedSite site;
    for (const ScriptedAnswer& a : c.answers) site.answer(a);
    // All cases poll with interval 5, which is why each wait in the table is 5.
    Poll p = poll(site, 5);
    ASSERT_FALSE(p.result) << c.name;
    EXPECT_EQ(p.result.error(), c.error) << c.name;
    EXPECT_EQ(p.waits, c.waits) << c.name;
  }
}

// A connection that fails returns at once as a Request error, before any sleep and without a
// second attempt.
TEST(PollDeviceCodeToken, TransportFailureEndsPollingWithoutRetry) {
  const nimbrel::test::RefusedPort refused;
  int sleeps = 0;
  auto result = poll_device_code_token(refused.host_port(), "c", "d", 5, trusting_test_ca(),
                                       [&](std::chrono::seconds) { ++sleeps; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Request);
  EXPECT_EQ(sleeps, 0);
}

// One Info line per step, naming the site and client id; slow_down logs the raised wait, 2 + 5 =
// 7; a final error logs at Error level with its code and description.
TEST(PollDeviceCodeToken, LogsEachStepButNoSecret) {
  nimbrel::test::LogCapture log;
  {
    ScriptedSite site;
    site.answer(400, grant_error("authorization_pending"));
    site.answer(400, grant_error("slow_down"));
    site.answer(200, token());
    Poll p = poll(site, 2);
    ASSERT_TRUE(p.result);
    ScriptedSite refusing;
    refusing.answer(400, grant_error("access_denied", "no"));
    ASSERT_FALSE(poll(refusing, 2).result);

    // Messages identify a poll only by site and client id, never by the device code.
    const std::string who = site.site() + " with client_id client-a";
    const std::string who_refused = refusing.site() + " with client_id client-a";
    std::vector<std::pair<nimbrel::log::Level, std::string>> expected = {
        {nimbrel::log::Level::Info, "polling " + who},
        {nimbrel::log::Level::Info, who + " has authorization pending still sleeping 2 seconds"},
        {nimbrel::log::Level::Info, who + " says slow down, now sleep 7 seconds"},
        {nimbrel::log::Level::Info, who + " has a successful token auth response"},
        {nimbrel::log::Level::Info, "polling " + who_refused},
        {nimbrel::log::Level::Error, who_refused + " has an error: access_denied description no"},
    };
    std::vector<std::pair<nimbrel::log::Level, std::string>> seen;
    // Only events of the api request target are compared with the expected list.
    for (const auto& event : log.events_of(nimbrel::log::targets::kApiRequest)) {
      seen.emplace_back(event.level, event.message);
    }
    EXPECT_EQ(seen, expected);
  }
  // Neither the device code sent in every form nor the token received may appear anywhere in the
  // captured log.
  EXPECT_FALSE(log.contains(kDeviceCode));
  EXPECT_FALSE(log.contains(kAccessToken));
}

}  // namespace
