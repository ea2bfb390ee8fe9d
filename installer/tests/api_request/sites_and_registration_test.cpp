// The customer portal's site list and the connector's registration with a site.
#include <gtest/gtest.h>

#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/test/log_capture.hpp"
#include "scripted_site.hpp"

namespace {

using nimbrel::common::IpAddr;
using nimbrel::installer::api_request::ApiRequestError;
using nimbrel::installer::api_request::CloudConnectResponseData;
using nimbrel::installer::api_request::fetch_sites;
using nimbrel::installer::api_request::post_cloud_connect;
using nimbrel::installer::api_request::PostCloudConnectRequestBody;
using nimbrel::test::ScriptedSite;
using nimbrel::test::trusting_test_ca;
using Kind = ApiRequestError::Kind;

// The client id goes into the path, and the list comes back in the order sent, duplicate included,
// so fetch_sites neither sorts nor removes repeated entries.
TEST(FetchSites, GetsTheListForTheClientIdFromThePortal) {
  ScriptedSite portal;
  portal.answer(200, R"(["b.example.com","a.example.com","b.example.com"])");
  auto sites =
      fetch_sites("6f1c0d5e-0000-4000-8000-000000000001", portal.base_url(), trusting_test_ca());
  ASSERT_TRUE(sites) << sites.error().display_text();
  EXPECT_EQ(*sites, (std::vector<std::string>{"b.example.com", "a.example.com", "b.example.com"}));
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The client id is appended to /api/customer/fqdns/ as it stands.
  EXPECT_EQ(requests[0].path, "/api/customer/fqdns/6f1c0d5e-0000-4000-8000-000000000001");
  EXPECT_EQ(requests[0].body, "");
  // A GET that carries no body sends no Content-Type header.
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
}

// One portal serves every case in turn, since each call takes exactly one scripted answer from its
// queue.
TEST(FetchSites, AnswersAndTheirResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::expected<std::vector<std::string>, ApiRequestError> expected;
  };
  // For UnexpectedData cases the loop checks only the kind and that the text is not empty, so the
  // text given here is never compared.
  auto unexpected = std::unexpected(ApiRequestError{Kind::UnexpectedData, ""});
  // A status other than 200 is a BadResponse even when the body is a valid list; 299 + 333 is 632,
  // a status with no reason phrase, so it shows as <unknown status code>.
  const std::vector<Case> cases = {
      {"empty list", 200, "[]", std::vector<std::string>{}},
      {"a number among the strings", 200, R"(["a",1])", unexpected},
      {"an object instead of an array", 200, R"({"sites":["a"]})", unexpected},
      {"null", 200, "null", unexpected},
      {"trailing garbage", 200, R"(["a"],)", unexpected},
      {"not found", 404, R"(["a"])",
       std::unexpected(ApiRequestError{Kind::BadResponse, "code 404 Not Found"})},
      {"unknown status", 299 + 333, "",
       std::unexpected(ApiRequestError{Kind::BadResponse, "code 632 <unknown status code>"})},
      {"escapes decoded", 200, R"(["caf\u00e9.example"])",
       std::vector<std::string>{"café.example"}},
  };
  ScriptedSite portal;
  for (const Case& c : cases) {
    // Queuing the answer just before the call keeps answers and calls in step across all the
    // cases.
    portal.answer(c.status, c.body);
    auto sites = fetch_sites("id", portal.base_url(), trusting_test_ca());
    // Compares success or failure first; the assertion stops the test before a value or error that
    // is not there would be read.
    ASSERT_EQ(sites.has_value(), c.expected.has_value()) << c.name;
    if (sites) {
      EXPECT_EQ(*sites, *c.expected) << c.name;
    } else if (c.expected.error().kind == Kind::UnexpectedData) {
      EXPECT_EQ(sites.error().kind, Kind::UnexpectedData) << c.name;
      EXPECT_FALSE(sites.error().text.empty()) << c.name;
    } else {
      // Every other error must match in both kind and text.
      EXPECT_EQ(sites.error(), c.expected.error()) << c.name;
    }
  }
}

// The body is written without whitespace: inner quotes are escaped, non-ASCII text is sent as raw
// UTF-8, IPv6 is shortened (2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1, the first of two
// equally long zero runs being compressed), and an empty name, zero address and port 0 are sent as
// they are.
TEST(PostCloudConnect, SendsTheCompactBodyWithTheBearerToken) {
  struct Case {
    PostCloudConnectRequestBody body;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"Main office \"A\"", IpAddr::v4({192, 168, 1, 20}), 8443},
       R"({"displayName":"Main office \"A\"","hostAddress":"192.168.1.20","hostPort":8443})"},
      {{"ü", *IpAddr::parse("2001:db8:0:0:1:0:0:1"), 65535},
       R"({"displayName":"ü","hostAddress":"2001:db8::1:0:0:1","hostPort":65535})"},
      {{"", IpAddr::v4({0, 0, 0, 0}), 0},
       R"({"displayName":"","hostAddress":"0.0.0.0","hostPort":0})"},
  };
  // Capture starts before the first request, so the last check covers events from all three calls.
  nimbrel::test::LogCapture log;
  ScriptedSite site;
  for (const Case& c : cases) {
    // One answer is queued per call, so requests().back() is always the request of this iteration.
    site.answer(200, R"({"data":{"publicKey":"pk"},"meta":{"messages":[]}})");
    auto result = post_cloud_connect(site.site(), "access-token-9", c.body, trusting_test_ca());
    ASSERT_TRUE(result) << result.error().display_text();
    const httplib::Request request = site.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/oauth2/cloud-connect");
    EXPECT_EQ(request.body, c.json);
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(request.get_header_value("Authorization"), "Bearer access-token-9");
  }
  // A successful registration writes nothing under the api request log target.
  EXPECT_TRUE(log.events_of(nimbrel::log::targets::kApiRequest).empty());
}

// Present data together with an empty messages array succeeds whatever the status; data that is
// missing or null turns the messages into a BadResponse; missing keys, repeated keys, wrong types
// and non-JSON bodies are UnexpectedData.
TEST(PostCloudConnect, AnswersAndTheirResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::expected<CloudConnectResponseData, ApiRequestError> expected;
  };
  auto unexpected = std::unexpected(ApiRequestError{Kind::UnexpectedData, ""});
  // Each message adds three lines, in order "\n type: " with its level, "\n content: " and "\n
  // data: " with its date, and two messages are joined with no separator.
  const std::vector<Case> cases = {
      {"data with empty messages, even under status 500", 500,
       R"({"data":{"publicKey":"-----BEGIN PUBLIC KEY-----\nMFkw"},"meta":{"messages":[]}})",
       CloudConnectResponseData{"-----BEGIN PUBLIC KEY-----\nMFkw"}},
      {"data wins over messages", 200,
       R"({"meta":{"messages":[{"level":"info","content":"ok","date":"d"}]},"data":{"publicKey":"k","extra":1}})",
       CloudConnectResponseData{"k"}},
      {"no data: the messages become the text", 401,
       R"({"meta":{"messages":[{"level":"error","content":"Unauthorized","date":"2024-05-01T10:00:00Z"}]}})",
       std::unexpected(
           ApiRequestError{Kind::BadResponse,
                           "\n type: error\n content: Unauthorized\n data: 2024-05-01T10:00:00Z"})},
      {"two messages in order", 400,
       R"({"data":null,"meta":{"messages":[{"level":"a","content":"b","date":"c"},{"level":"d","content":"e","date":"f"}]}})",
       std::unexpected(
           ApiRequestError{Kind::BadResponse,
                           "\n type: a\n content: b\n data: c\n type: d\n content: e\n data: f"})},
      {"data null and no messages", 200, R"({"data":null,"meta":{"messages":[]}})",
       std::unexpected(ApiRequestError{Kind::BadResponse, ""})},
      {"data without meta", 200, R"({"data":{"publicKey":"k"}})", unexpected},
      {"meta without messages", 200, R"({"data":{"publicKey":"k"},"meta":{}})", unexpected},
      {"data without publicKey", 200, R"({"data":{},"meta":{"messages":[]}})", unexpected},
      {"message without date", 200,
       R"({"data":{"publicKey":"k"},"meta":{"messages":[{"level":"a","content":"b"}]}})",
       unexpected},
      {"data twice", 200,
       R"({"data":{"publicKey":"k"},"data":{"publicKey":"k"},"meta":{"messages":[]}})", unexpected},
      {"publicKey twice", 200,
       R"({"data":{"publicKey":"k","publicKey":"j"},"meta":{"messages":[]}})", unexpected},
      {"messages not an array", 200, R"({"data":{"publicKey":"k"},"meta":{"messages":{}}})",
       unexpected},
      {"data of the wrong type", 200, R"({"data":"k","meta":{"messages":[]}})", unexpected},
      {"HTML error page", 502, "<html>Bad Gateway</html>", unexpected},
  };
  ScriptedSite site;
  // The same request body goes with every case, so only the answers differ.
  const PostCloudConnectRequestBody body{"n", IpAddr::v4({10, 0, 0, 1}), 1};
  for (const Case& c : cases) {
    site.answer(c.status, c.body);
    auto result = post_cloud_connect(site.site(), "t", body, trusting_test_ca());
    ASSERT_EQ(result.has_value(), c.expected.has_value())
        << c.name << ": " << (result ? "" : result.error().display_text());
    if (result) {
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else if (c.expected.error().kind == Kind::UnexpectedData) {
      EXPECT_EQ(result.error().kind, Kind::UnexpectedData) << c.name;
      EXPECT_FALSE(result.error().text.empty()) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.expected.error()) << c.name;
    }
  }
}

// A BadResponse with empty text shows the fixed prefix and nothing after it.
TEST(PostCloudConnect, BadResponseWithoutMessagesShowsThePrefixAlone) {
  ScriptedSite site;
  // No data and no messages gives a BadResponse with empty text.
  site.answer(200, R"({"meta":{"messages":[]}})");
  auto result =
      post_cloud_connect(site.site(), "t", {"n", IpAddr::v4({10, 0, 0, 1}), 1}, trusting_test_ca());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(), "Bad response from server: ");
}

}  // namespace
