// The sites' device authorization grant and registration, driven by the
// installer's own cloud API client against the in-process simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nimbrel/installer/api_request.hpp"
#include "sim_fixture.hpp"

namespace nimbrel::cloud_sim::test {
namespace {

namespace api = nimbrel::installer::api_request;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The OAuth device-code grant type that the token endpoint expects in grant_type.
constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// SetUp starts the simulator for each test. The helpers address sites by index into
// addresses().sites and use the fixture's http_ client, clock_ and log_.
class DeviceFlowTest : public SimulatorTest {
 public:
  void SetUp() override { start(); }

  std::string client_id() const { return std::string(kDefaultClientId); }

  // Starts a device authorization at one site through the installer's client. On failure it
  // records a test failure and returns an empty response, so the test can go on.
  api::DeviceCodeAuthorizationResponse authorize(std::size_t site_index) {
    auto grant =
        api::start_device_code_authorization(addresses().sites.at(site_index), client_id(), http_);
    EXPECT_TRUE(grant.has_value()) << grant.error().display_text();
    return grant.value_or(api::DeviceCodeAuthorizationResponse{});
  }

  // What a person does on the verification page.
  int decide(std::size_t site_index, const std::string& user_code, const std::string& action) {
    // Returns the page's HTTP status, or -1 when no answer came.
    auto answer =
        site(site_index)
            ->Post("/device", httplib::Params{{"user_code", user_code}, {"action", action}});
    return answer ? answer->status : -1;
  }

  // Polls the way the installer does, but every wait runs `on_wait` (with the
  // wait's length and its number from 0) instead of sleeping.
  std::expected<api::DeviceCodeTokenSuccessResponse, api::ApiRequestError> poll(
      std::size_t site_index, const api::DeviceCodeAuthorizationResponse& grant,
      const std::function<void(std::chrono::seconds, int)>& on_wait) {
    int waits = 0;
    // Uses the grant's interval, or 5 seconds when the site sent none.
    return api::poll_device_code_token(addresses().sites.at(site_index), client_id(),
                                       grant.device_code, grant.interval.value_or(5), http_,
                                       [&](std::chrono::seconds wait) {
                                         // Caps the poll at 20 waits; on_wait is not called again
                                         // once the cap is reached.
                                         if (waits == 20) {
                                           // Lapse the code so that the poll ends.
                                           ADD_FAILURE() << "polling does not end";
                                           clock_.advance(std::chrono::hours(24));
                                           return;
                                         }
                                         on_wait(wait, waits++);
                                       });
  }

  // Reads the simulator's registration record from the given server. A null JSON value stands for
  // no answer.
  nlohmann::json registrations(httplib::SSLClient& client) {
    auto answer = client.Get("/sim/registrations");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json();
  }

  api::PostCloudConnectRequestBody body(std::string name, std::string address, std::uint16_t port) {
    // The address goes through IpAddr::parse and value(), so a malformed literal throws inside the
    // test.
    return {std::move(name), common::IpAddr::parse(address).value(), port};
  }
};

// Covers the whole approved path: grant, polling, token and registration. It then checks that the
// code is spent and that no secret reaches the log.
TEST_F(DeviceFlowTest, ApprovedGrantYieldsTokenThatRegistersTheConnector) {
  const std::string& site_address = addresses().sites[0];
  auto grant = authorize(0);
  EXPECT_EQ(grant.verification_uri, "https://" + site_address + "/device");
  EXPECT_EQ(grant.verification_uri_complete,
            "https://" + site_address + "/device?user_code=" + grant.user_code);
  // The simulator advertises a one-second interval.
  EXPECT_EQ(grant.interval, 1u);
  EXPECT_NE(grant.device_code, grant.user_code);

  std::vector<std::chrono::seconds> waits;
  // Waits are numbered from 0. Approving during wait 1 means the first two polls answer
  // authorization_pending and the third returns the token, so exactly two one-second waits are
  // recorded.
  auto token = poll(0, grant, [&](std::chrono::seconds wait, int number) {
    waits.push_back(wait);
    clock_.advance(wait);
    // Two pending answers, then the person approves.
    if (number == 1) {
      EXPECT_EQ(decide(0, grant.user_code, "approve"), 200);
    }
  });
  ASSERT_TRUE(token.has_value()) << token.error().display_text();
  EXPECT_EQ(waits,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));

  auto data = api::post_cloud_connect(site_address, token->access_token,
                                      body("Branch office", "2001:db8::7", 8443), http_);
  ASSERT_TRUE(data.has_value()) << data.error().display_text();
  EXPECT_FALSE(data->publicKey.empty());

  // The portal sees every registration, site 0 sees its own, and site 1 sees none.
  auto all = registrations(*portal());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["site"], site_address);
  EXPECT_EQ(all[0]["client_id"], client_id());
  EXPECT_EQ(all[0]["displayName"], "Branch office");
  EXPECT_EQ(all[0]["hostAddress"], "2001:db8::7");
  EXPECT_EQ(all[0]["hostPort"], 8443);
  EXPECT_EQ(all[0]["publicKey"], data->publicKey);
  EXPECT_EQ(registrations(*site(0)), all);
  EXPECT_TRUE(registrations(*site(1)).empty());

  // The code is spent: neither another token nor another decision.
  auto again = poll(0, grant, [](std::chrono::seconds, int) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().display_text(),
              StartsWith("Bad response from server: error: invalid_grant "));
  // A decision on a code that was already used answers 409.
  EXPECT_EQ(decide(0, grant.user_code, "deny"), 409);

  // The log names requests, never the codes or the token.
  const auto lines = log_.lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const std::string& secret : {grant.device_code, grant.user_code, token->access_token}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Log lines take the form "site <address> <method> <path> <status>".
  EXPECT_THAT(lines, ::testing::Contains("site " + site_address + " POST /oauth2/token 200"));
}

// One way a grant ends without a token; each case is run through a real poll.
struct FinalGrantCase {
  std::string name;
  // Runs during the first wait; the next poll must end the grant.
  std::function<void(DeviceFlowTest&, ManualClock&, const std::string& user_code)> act;
  std::string expected_error;
};

class FinalGrantTest : public DeviceFlowTest,
                       public ::testing::WithParamInterface<FinalGrantCase> {};

// Only one wait happens: act runs during it, and the next poll already gets the final error.
TEST_P(FinalGrantTest, EndsThePoll) {
  auto grant = authorize(0);
  int waits = 0;
  auto token = poll(0, grant, [&](std::chrono::seconds wait, int) {
    ++waits;
    clock_.advance(wait);
    GetParam().act(*this, clock_, grant.user_code);
  });
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().display_text(),
              StartsWith("Bad response from server: error: " + GetParam().expected_error + " "));
  EXPECT_EQ(waits, 1);
}

// Test names come from each case's name. Sixty seconds on top of the first one-second wait is
// enough for the code to lapse.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FinalGrantTest,
    ::testing::Values(
        FinalGrantCase{"denied",
                       [](DeviceFlowTest& test, ManualClock&, const std::string& code) {
                         EXPECT_EQ(test.decide(0, code, "deny"), 200);
                       },
                       "access_denied"},
        FinalGrantCase{"lapsed",
                       [](DeviceFlowTest&, ManualClock& clock, const std::string&) {
                         clock.advance(std::chrono::seconds(60));
                       },
                       "expired_token"},
        FinalGrantCase{"approved_too_late",
                       [](DeviceFlowTest& test, ManualClock& clock, const std::string& code) {
                         clock.advance(std::chrono::seconds(60));
                         // Approving a lapsed code answers 410, and the poll still ends with
                         // expired_token.
                         EXPECT_EQ(test.decide(0, code, "approve"), 410);
                       },
                       "expired_token"}),
    [](const auto& info) { return info.param.name; });

// Skipping the clock advance on wait 0 sends the second request 0 s after the first, under the 1 s
// interval, so the site answers slow_down.
TEST_F(DeviceFlowTest, PollingFasterThanTheIntervalIsSlowedDown) {
  auto grant = authorize(0);
  std::vector<std::chrono::seconds> waits;
  auto token = poll(0, grant, [&](std::chrono::seconds wait, int number) {
    waits.push_back(wait);
    // The first wait is skipped: the next request comes too early.
    if (number == 0) return;
    clock_.advance(wait);
    EXPECT_EQ(decide(0, grant.user_code, "approve"), 200);
  });
  ASSERT_TRUE(token.has_value()) << token.error().display_text();
  // The client adds 5 seconds after slow_down, and the site accepts that pace.
  EXPECT_EQ(waits,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(6)}));
}

// Sends raw token requests to observe the site's pacing. Each request must come at least the
// current interval after the previous one, and each slow_down raises that interval by 5 s.
TEST_F(DeviceFlowTest, TokenEndpointPacesEachCodeByItsOwnInterval) {
  auto grant = authorize(0);
  auto client = site(0);
  auto poll_once = [&] {
    auto answer =
        client->Post("/oauth2/token", httplib::Params{{"grant_type", std::string(kGrantType)},
                                                      {"client_id", client_id()},
                                                      {"device_code", grant.device_code}});
    // Returns only the JSON error field: empty on success, or "no answer" when the request failed.
    return answer ? nlohmann::json::parse(answer->body).value("error", "") : "no answer";
  };
  using std::chrono::milliseconds;
  struct Step {
    milliseconds advance;
    std::string expected;
  };
  // Interval 1 s; each slow_down adds 5 s to what the site expects.
  const std::vector<Step> steps = {
      {milliseconds(0), "authorization_pending"},    // the first request is never early
      {milliseconds(950), "authorization_pending"},  // timers may fire a little early
      {milliseconds(0), "slow_down"},                // now 6 s expected
      {milliseconds(1000), "slow_down"},             // now 11 s expected
      {milliseconds(11000), "authorization_pending"},
  };
  // Traced: the fourth request comes 1 s after the third, under the 6 s then expected, so the
  // interval becomes 11 s. The fifth request therefore needs the full 11 s.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock_.advance(steps[i].advance);
    EXPECT_EQ(poll_once(), steps[i].expected) << "step " << i;
  }
}

// Each case breaks one rule. The scope must be cloud-connect, client_id must appear exactly once
// and match the code's client, and the device code must have been issued.
TEST_F(DeviceFlowTest, MalformedGrantRequestsAreRefused) {
  auto grant = authorize(0);
  struct Case {
    std::string name;
    std::string path;
    httplib::Params form;
    int status;
    std::string error;
  };
  const std::string grant_type(kGrantType);
  const std::vector<Case> cases = {
      {"wrong scope",
       "/oauth2/authorize-device",
       {{"client_id", client_id()}, {"scope", "openid"}},
       400,
       "invalid_scope"},
      {"no client id",
       "/oauth2/authorize-device",
       {{"scope", "cloud-connect"}},
       400,
       "invalid_request"},
      {"other grant type",
       "/oauth2/token",
       {{"grant_type", "client_credentials"},
        {"client_id", client_id()},
        {"device_code", grant.device_code}},
       400,
       "unsupported_grant_type"},
      {"no device code",
       "/oauth2/token",
       {{"grant_type", grant_type}, {"client_id", client_id()}},
       400,
       "invalid_request"},
      {"unknown device code",
       "/oauth2/token",
       {{"grant_type", grant_type}, {"client_id", client_id()}, {"device_code", "not-issued"}},
       400,
       "invalid_grant"},
      {"code of another client",
       "/oauth2/token",
       {{"grant_type", grant_type},
        {"client_id", "someone-else"},
        {"device_code", grant.device_code}},
       400,
       "invalid_grant"},
      {"repeated client id",
       "/oauth2/token",
       {{"grant_type", grant_type},
        {"client_id", client_id()},
        {"client_id", "other"},
        {"device_code", grant.device_code}},
       400,
       "invalid_request"},
  };
  auto client = site(0);
  for (const auto& c : cases) {
    auto answer = client->Post(c.path.c_str(), c.form);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(answer->body).value("error", ""), c.error) << c.name;
  }
  // A device code is only good at the site that issued it.
  auto elsewhere = api::poll_device_code_token(addresses().sites[1], client_id(), grant.device_code,
                                               1, http_, [](std::chrono::seconds) {});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_THAT(elsewhere.error().display_text(), HasSubstr("error: invalid_grant "));
}

TEST_F(DeviceFlowTest, RefusedRegistrationsCarryMessagesAndRecordNothing) {
  // A valid token of site 1, to show that refusals are not only about tokens.
  auto grant = authorize(0);
  EXPECT_EQ(decide(0, grant.user_code, "approve"), 200);
  // Approval comes before the first poll, so the poll returns the token without any wait.
  auto token = poll(0, grant, [](std::chrono::seconds, int) {});
  ASSERT_TRUE(token.has_value()) << token.error().display_text();

  struct Case {
    std::string name;
    std::size_t site;
    std::string token;
    Faults faults;
    std::vector<std::string> expected_lines;  // "type: …" and "content: …" of each message
  };
  // The third case puts the registration fault on site number 1, which is index 0. That site then
  // answers with a warning followed by an error.
  const std::vector<Case> cases = {
      {"made-up token", 0, "not-a-token", {}, {" type: error", " content: Unauthorized"}},
      {"token of another site",
       1,
       token->access_token,
       {},
       {" type: error", " content: Unauthorized"}},
      {"site refuses registrations",
       0,
       token->access_token,
       Faults{false, false, {1}},
       {" type: warning", " content: The site is in maintenance mode", " type: error",
        " content: Connector registration is refused"}},
  };
  for (const auto& c : cases) {
    // Faults are replaced per case, so the first two cases run with none.
    simulator_->set_faults(c.faults);
    auto data = api::post_cloud_connect(addresses().sites[c.site], c.token,
                                        body("x", "10.0.0.1", 1), http_);
    ASSERT_FALSE(data.has_value()) << c.name;
    EXPECT_EQ(data.error().kind, api::ApiRequestError::Kind::BadResponse) << c.name;
    // Each message is "\n type: …\n content: …\n data: <date>".
    std::vector<std::string> lines;
    std::istringstream text(data.error().text);
    // Date lines vary, so each is only checked to be non-empty and then dropped; every other line
    // is compared exactly.
    for (std::string line; std::getline(text, line);) {
      if (!line.starts_with(" data: "))
        lines.push_back(line);
      else
        EXPECT_GT(line.size(), std::string(" data: ").size()) << c.name;
    }
    ASSERT_FALSE(lines.empty()) << c.name;
    // The error text starts with a newline, which gives an empty first line.
    EXPECT_EQ(lines.front(), "") << c.name;
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.expected_lines) << c.name;
  }
  // None of the refused attempts left a registration behind.
  EXPECT_TRUE(registrations(*portal()).empty());

  // With the fault switched off the same token registers.
  simulator_->set_faults({});
  EXPECT_TRUE(api::post_cloud_connect(addresses().sites[0], token->access_token,
                                      body("x", "10.0.0.1", 1), http_)
                  .has_value());
}

// The query's user_code is echoed into the form as escaped text. Quotes and angle brackets become
// entities, so the script tag never appears raw, and an empty code gives an empty value.
TEST_F(DeviceFlowTest, VerificationPageFillsInTheCodeAsText) {
  struct Case {
    std::string query;
    std::string expected;
    std::string absent;
  };
  const std::vector<Case> cases = {
      {"BCDF-GHJK", "value=\"BCDF-GHJK\"", ""},
      {"\"><script>alert(1)</script>", "value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\"",
       "<script>"},
      {"", "value=\"\"", ""},
  };
  auto client = site(0);
  for (const auto& c : cases) {
    auto answer =
        client->Get("/device", httplib::Params{{"user_code", c.query}}, httplib::Headers{});
    ASSERT_TRUE(answer) << c.query;
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->body, HasSubstr(c.expected));
    EXPECT_THAT(answer->body, HasSubstr("name=\"action\" value=\"approve\""));
    EXPECT_THAT(answer->body, HasSubstr("name=\"action\" value=\"deny\""));
    if (!c.absent.empty()) {
      EXPECT_EQ(answer->body.find(c.absent), std::string::npos);
    }
  }
}

// Builds what a person might type: lowercase and without the hyphen, so "BCDF-GHJK" becomes
// "bcdfghjk".
TEST_F(DeviceFlowTest, CodeIsAcceptedInAnyCaseAndWithoutItsHyphen) {
  auto grant = authorize(0);
  std::string typed;
  for (char c : grant.user_code) {
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // An unknown code answers 404 and an unknown action answers 400, before the valid approval
  // succeeds.
  EXPECT_EQ(decide(0, "NOT-ISSUED", "approve"), 404);
  EXPECT_EQ(decide(0, typed, "maybe"), 400);
  EXPECT_EQ(decide(0, typed, "approve"), 200);
  auto token = poll(0, grant, [](std::chrono::seconds, int) {});
  EXPECT_TRUE(token.has_value());
}

}  // namespace
}  // namespace nimbrel::cloud_sim::test
