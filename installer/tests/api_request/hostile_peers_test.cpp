// Sites and portals that misbehave on purpose: answers too large to hold,
// compression bombs, and peers that stop answering, send in bursts or trickle. Each ends its
// operation with a request error instead of filling the memory or hanging the task.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "nimbrel/installer/api_request.hpp"
#include "nimbrel/test/bombs.hpp"
#include "nimbrel/test/raw_https_server.hpp"
#include "scripted_site.hpp"

namespace {

using nimbrel::common::HttpClientOptions;
using nimbrel::common::IpAddr;
using nimbrel::installer::api_request::ApiRequestError;
using nimbrel::installer::api_request::fetch_sites;
using nimbrel::installer::api_request::poll_device_code_token;
using nimbrel::installer::api_request::post_cloud_connect;
using nimbrel::installer::api_request::PostCloudConnectRequestBody;
using nimbrel::installer::api_request::start_device_code_authorization;
using nimbrel::test::RawExchange;
using nimbrel::test::RawHttpsServer;
using nimbrel::test::trusting_test_ca;
using Kind = ApiRequestError::Kind;

// Runs one cloud API operation against the server; only its error matters here.
using Operation =
    std::function<std::optional<ApiRequestError>(const RawHttpsServer&, const HttpClientOptions&)>;

// Reduces an expected result to its error alone, so operations with different success types fit
// the one Operation signature; a success gives nullopt, which every test in this file counts as a
// failure.
template <typename T>
std::optional<ApiRequestError> error_of(const std::expected<T, ApiRequestError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Built once, on the first call, as a function-local static and handed out by reference, so every
// test loops over the same four operations; each lambda passes fixed arguments, because only how
// the transport ends matters here.
const std::vector<std::pair<const char*, Operation>>& every_operation() {
  static const std::vector<std::pair<const char*, Operation>> kOperations = {
      {"fetch_sites",
       [](const RawHttpsServer& server, const HttpClientOptions& http) {
         // fetch_sites is the only one of the four that takes the server's base URL; the other
         // three take its host and port.
         return error_of(fetch_sites("client-a", server.base_url(), http));
       }},
      {"start_device_code_authorization",
       [](const RawHttpsServer& server, const HttpClientOptions& http) {
         return error_of(start_device_code_authorization(server.host_port(), "client-a", http));
       }},
      {"poll_device_code_token",
       [](const RawHttpsServer& server, const HttpClientOptions& http) {
         // An interval of 0 and a sleep callback that does nothing keep any wait between polls
         // from slowing the test down.
         return error_of(poll_device_code_token(server.host_port(), "client-a", "device", 0, http,
                                                [](std::chrono::seconds) {}));
       }},
      {"post_cloud_connect",
       [](const RawHttpsServer& server, const HttpClientOptions& http) {
         const PostCloudConnectRequestBody body{"Office", IpAddr::v4({10, 0, 0, 1}), 8443};
         return error_of(post_cloud_connect(server.host_port(), "token", body, http));
       }},
  };
  return kOperations;
}

// Wraps a body into a complete HTTP answer through http_answer, always with a JSON Content-Type; a
// Content-Encoding header is added only for a non-empty encoding, so the default gives an
// unencoded answer.
std::string answer_of(const std::string& body, const std::string& encoding = "") {
  return nimbrel::test::http_answer(
      body, "Content-Type: application/json\r\n" +
                (encoding.empty() ? "" : "Content-Encoding: " + encoding + "\r\n"));
}

// All three answers go to each of the four operations, and every call must fail with the same size
// message, whether the body is too long on the wire or only after decoding.
TEST(HostilePeers, AnswersLargerThanAMebibyteAreRequestErrors) {
  // A valid site list of 2 MiB, and two bodies of a few hundred kilobytes that
  // decode to 64 MiB.
  std::string long_list = "[";
  while (long_list.size() < (2u << 20)) long_list += "\"site.example.com\",";
  // Turns that last comma into the closing bracket, so the list stays valid JSON and only its size
  // can cause the error.
  long_list.back() = ']';
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"a long answer", answer_of(long_list)},
      {"a Brotli bomb", answer_of(nimbrel::test::brotli_bomb(64 << 20), "br")},
      {"a gzip bomb", answer_of(nimbrel::test::gzip_bomb(64 << 20), "gzip")},
  };
  for (const auto& [what, answer] : answers) {
    // A fresh server for each answer, sending that answer on every connection; it is destroyed at
    // the end of the iteration, before the answer it captures by reference goes away.
    RawHttpsServer server([&answer](RawExchange& exchange) { exchange.send(answer); });
    for (const auto& [operation_name, operation] : every_operation()) {
      // trusting_test_ca sets only the extra root certificate and leaves every other option at its
      // default, so the size limit checked here is the one the operations apply by default.
      const auto error = operation(server, trusting_test_ca());
      ASSERT_TRUE(error.has_value()) << what << ", " << operation_name;
      EXPECT_EQ(error->display_text(),
                "request error: the answer's body is larger than the 1048576 bytes allowed")
          << what << ", " << operation_name;
    }
  }
}

TEST(HostilePeers, ASiteThatStopsAnsweringEndsTheRequest) {
  // hold() keeps the connection open without sending anything, so only a client-side limit can end
  // these requests.
  RawHttpsServer server([](RawExchange& exchange) { exchange.hold(); });
  HttpClientOptions http = trusting_test_ca();
  // A 1 second window with a 1000 byte floor lets a silent peer fall under the low-speed limit
  // after about a second, which keeps the four calls short.
  http.timeouts.low_speed_window = std::chrono::seconds(1);
  http.timeouts.low_speed_bytes = 1000;
  for (const auto& [operation_name, operation] : every_operation()) {
    const auto error = operation(server, http);
    ASSERT_TRUE(error.has_value()) << operation_name;
    EXPECT_EQ(error->kind, Kind::Request) << operation_name;
    // Only the prefix is fixed here; the rest of the text depends on which limit stopped the
    // request.
    EXPECT_TRUE(error->display_text().starts_with("request error: Timeout was reached: "))
        << operation_name << ": " << error->display_text();
  }
}

// A valid answer (an empty JSON array padded with blanks) that arrives too
// slowly: in large bursts between silences longer than the low-speed window,
// which an average over the last seconds would take for a fast peer, or
// steadily but past the request's time limit.
TEST(HostilePeers, BurstsAndEndlessTricklesEndTheRequestByTheirLimit) {
  using namespace std::chrono_literals;
  // The body is the opening bracket, the first burst, up to three more bursts and the closing
  // bracket; Content-Length counts all of it: 4 × 100000 + 2 = 400002 bytes.
  const std::string burst(100000, ' ');
  const std::string bursts_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(4 * burst.size() + 2) + "\r\nConnection: close\r\n\r\n";
  // A valid array padded with blanks, sent in small pieces; its only job is to take longer than
  // the 500 ms request limit to arrive.
  const std::string steady_answer = answer_of("[" + std::string(6000, ' ') + "]");
  // Each case pairs a server script with the timeouts that must stop it and the exact error text
  // expected.
  struct Case {
    const char* what;
    RawHttpsServer::Handler handler;
    // Filled with designated initializers in the cases below, so any field a case does not name
    // keeps its default.
    nimbrel::common::HttpTimeouts timeouts;
    std::string error;
  };
  // Both cases send a valid answer slowly, so the error can only come from the timeout settings
  // and not from the data.
  const std::vector<Case> cases = {
      {"bursts between silences longer than the low-speed window",
       [&](RawExchange& exchange) {
         // Headers, the opening bracket and the first burst go out together, so data has arrived
         // before the first silence begins.
         exchange.send(bursts_head + "[" + burst);
         // Each 1500 ms pause is three times the 500 ms window, so the low-speed check fires in
         // the first silence; the loop stops early when pause returns false.
         for (int i = 0; i < 3 && exchange.pause(1500ms); ++i) exchange.send(burst);
         exchange.send("]");
       },
       {.low_speed_window = 500ms, .low_speed_bytes = 1000},
       "request error: Timeout was reached: below the low-speed limit: fewer than 500 bytes "
       "arrived in 500 milliseconds"},
      {"a steady trickle past the request's time limit",
       [&](RawExchange& exchange) { exchange.trickle(steady_answer, 60, 20ms); },
       {.request_limit = 500ms},
       "request error: Timeout was reached: the request's time limit of 500 milliseconds has "
       "passed"},
  };
  // Each case gets its own server, and all four operations run against it.
  for (const Case& c : cases) {
    RawHttpsServer server(c.handler);
    HttpClientOptions http = trusting_test_ca();
    // Replaces the whole timeouts struct, so only the limits a case names differ from the
    // defaults.
    http.timeouts = c.timeouts;
    for (const auto& [operation_name, operation] : every_operation()) {
      const auto error = operation(server, http);
      ASSERT_TRUE(error.has_value()) << c.what << ", " << operation_name;
      EXPECT_EQ(error->kind, Kind::Request) << c.what << ", " << operation_name;
      EXPECT_EQ(error->display_text(), c.error) << c.what << ", " << operation_name;
    }
  }
}

}  // namespace
