// The site authorization screen: the device-flow chain run step by step
// (each background task run here and its message fed back), failures at
// each step, concurrent chains, revoke, the browser and Next.
#include <functional>
#include <qrcodegen.hpp>

#include "nimbrel/common/config.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "screen_fixture.hpp"

namespace nimbrel::installer::ui::screens_test {
namespace {

using api_request::CloudConnectResponseData;
using api_request::DeviceCodeAuthorizationResponse;
using api_request::DeviceCodeTokenSuccessResponse;
using api_request::PostCloudConnectRequestBody;

// The site the chain tests drive; the second site from site_screen stays idle, so each test reads
// this one site's element.
constexpr std::string_view kSite = "a.example.com";
// Heading above every chain failure; the failing text follows on the next line.
constexpr std::string_view kFailed = "Failed with authorization flow\n";
// The failure expected when a token arrives, or Next is pressed, without a valid listen address
// and port.
constexpr std::string_view kMissingAddress =
    "The listen address and port must be entered on the setup screen first";

// Builds a grant whose device code and addresses come from user_code, so grants are told apart by
// the code shown; for example grant("ONE") has device code "device-ONE". The interval defaults to
// 7, and nullopt gives a response without one.
DeviceCodeAuthorizationResponse grant(std::string user_code,
                                      std::optional<std::uint32_t> interval = 7) {
  return DeviceCodeAuthorizationResponse{
      .device_code = "device-" + user_code,
      .user_code = user_code,
      .verification_uri = "https://a.example.com/activate",
      .verification_uri_complete = "https://a.example.com/activate?user_code=" + user_code,
      .interval = interval,
  };
}

// The arguments of one token poll, compared as a whole.
struct PollCall {
  std::string site, client_id, device_code;
  std::uint32_t interval;
  friend bool operator==(const PollCall&, const PollCall&) = default;
};

// The arguments of one registration post; host_address holds the announced IP as to_string renders
// it.
struct PostCall {
  std::string site, access_token, display_name, host_address;
  std::uint16_t host_port;
  friend bool operator==(const PostCall&, const PostCall&) = default;
};

// Fakes of the cloud that answer from queues and record what they were given.
struct FakeCloud {
  std::shared_ptr<Services> services = std::make_shared<Services>();
  // The answer queues, read front first by take, one entry per call; a test fills only the queues
  // its chain reaches.
  std::vector<std::expected<DeviceCodeAuthorizationResponse, std::string>> grants;
  std::vector<std::expected<DeviceCodeTokenSuccessResponse, std::string>> tokens;
  std::vector<std::expected<CloudConnectResponseData, std::string>> registrations;
  // Recorded arguments, in call order, so tests can check what each step was given.
  std::vector<std::pair<std::string, std::string>> authorize_calls;
  std::vector<PollCall> poll_calls;
  std::vector<PostCall> post_calls;
  std::vector<std::string> opened;
  // When set, opening the browser fails with this text; when empty it succeeds.
  std::optional<std::string> browser_failure;

  FakeCloud() {
    services->start_device_code_authorization = [this](const std::string& site,
                                                       const std::string& client_id) {
      authorize_calls.emplace_back(site, client_id);
      return take(grants);
    };
    services->poll_device_code_token = [this](const std::string& site, const std::string& client_id,
                                              const std::string& device_code,
                                              std::uint32_t interval) {
      poll_calls.push_back({site, client_id, device_code, interval});
      return take(tokens);
    };
    services->post_cloud_connect = [this](const std::string& site, const std::string& token,
                                          const PostCloudConnectRequestBody& body) {
      post_calls.push_back(
          {site, token, body.displayName, body.hostAddress.to_string(), body.hostPort});
      return take(registrations);
    };
    services->open_browser = [this](const std::string& address) {
      opened.push_back(address);
      if (browser_failure)
        return std::expected<void, std::string>(std::unexpected(*browser_failure));
      return std::expected<void, std::string>();
    };
  }

  // Pops the front answer. An empty queue fails the test and still returns an error result, so the
  // chain carries on as a failure and nothing is read past the end. Every queue holds
  // std::expected, which is why an unexpected converts to T.
  template <typename T>
  static T take(std::vector<T>& queue) {
    EXPECT_FALSE(queue.empty()) << "an unexpected call";
    if (queue.empty()) return std::unexpected(std::string("unexpected call"));
    T value = queue.front();
    queue.erase(queue.begin());
    return value;
  }

  // Declared after services, so the runner is built with the fakes already installed.
  Installer state;
  Runner runner{state, services};

  // The site screen after a complete setup, with two sites.
  Installer& site_screen() {
    fill_setup(state);
    state.site.sites = {std::string(kSite), "b.example.com"};
    state.screen = Screen::SiteAuthorization;
    return state;
  }
};

// The one site's element as the screen shows it.
Element site_element(const Installer& state) {
  return state.get_site_element(kSite);
}

std::vector<std::string> header_buttons(const Installer& state) {
  const Element element = site_element(state);
  // The first child of a site's column is its header row, which holds the site's buttons.
  const Row* header = element.as<Column>()->children.front().as<Row>();
  return button_labels(*header);
}

// The current screen's content: the page's child just above the navigation row.
Element page_content(const Element& view) {
  // Index size − 2 counts from the end, so a line added at the top of the page does not move it;
  // the page needs at least two children.
  const Column& page = *view.as<Scrollable>()->content->as<Container>()->content->as<Column>();
  return page.children[page.children.size() - 2];
}

const QrCode* shown_qr(const Element& root) {
  auto codes = all<QrCode>(root);
  // The first QR code found, or null when none is shown.
  return codes.empty() ? nullptr : codes.front();
}

TEST(SiteScreen, LayoutListsTheSitesUnderTheTitle) {
  FakeCloud cloud;
  Installer& state = cloud.site_screen();
  const Element view = state.view();
  const Text* title = find_text(view, "Setup each site that needs internal access");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->size, 24.0f);
  EXPECT_TRUE(find_text(view, "a.example.com"));
  EXPECT_TRUE(find_text(view, "b.example.com"));
  // Each site has its own Authorize button, listed before Back, and no Next is shown while no site
  // is authorized.
  EXPECT_EQ(button_labels(view), (std::vector<std::string>{"Authorize", "Authorize", "Back"}));
  EXPECT_EQ(*find_button(view, "Authorize")->on_press,
            Message(message::AuthorizeSite{std::string(kSite)}));

  const Element element = site_element(state);
  const Column* column = element.as<Column>();
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->spacing, 12.0f);
  const Row* header = column->children.front().as<Row>();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->spacing, 20.0f);
  EXPECT_EQ(header->padding, Padding::all(12));
}

TEST(SiteScreen, SiteGoesThroughRequestingWaitingRegisteringToAuthorized) {
  FakeCloud cloud;
  cloud.grants = {grant("WDJB-MJHT")};
  cloud.tokens = {DeviceCodeTokenSuccessResponse{"token-1"}};
  cloud.registrations = {CloudConnectResponseData{"public-key-a"}};
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;

  // Requesting: the button goes at once.
  const Started request = runner.send(message::AuthorizeSite{std::string(kSite)});
  // While the code is requested the site shows neither a button nor instructions.
  EXPECT_TRUE(header_buttons(state).empty());
  EXPECT_FALSE(shows(site_element(state), "and enter the code"));

  // Waiting for approval: instructions, QR code, Open Browser.
  const Started poll = runner.finish(request.only_task());
  EXPECT_EQ(cloud.authorize_calls, (std::vector<std::pair<std::string, std::string>>{
                                       {std::string(kSite), std::string(kValidUuid)}}));
  {
    const Element element = site_element(state);
    EXPECT_TRUE(header_buttons(state).empty());
    const Text* visit = find_text(element, "Using a browser on this device or another visit");
    ASSERT_NE(visit, nullptr);
    EXPECT_EQ(visit->size, 16.0f);
    EXPECT_TRUE(find_text(element, "and enter the code"));
    std::vector<std::string> copyable;
    for (const SelectableText* text : all<SelectableText>(element)) copyable.push_back(text->text);
    EXPECT_EQ(copyable, (std::vector<std::string>{"https://a.example.com/activate", "WDJB-MJHT"}));
    const Button* open = find_button(element, "Open Browser");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(*open->on_press, Message(message::OpenBrowser{"https://a.example.com/activate"}));
    const QrCode* qr = shown_qr(element);
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr->cell_size, 4.0f);
    // The code drawn is the one stored for the site in qr_codes.
    EXPECT_EQ(qr->code, state.site.qr_codes.at(std::string(kSite)));
  }

  // Registering: the instructions stay, Open Browser goes, Authorize is back.
  const Started post = runner.finish(poll.only_task());
  EXPECT_EQ(cloud.poll_calls, (std::vector<PollCall>{{std::string(kSite), std::string(kValidUuid),
                                                      "device-WDJB-MJHT", 7}}));
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Authorize"});
  EXPECT_TRUE(find_text(site_element(state), "and enter the code"));
  EXPECT_FALSE(find_button(site_element(state), "Open Browser"));
  EXPECT_TRUE(shown_qr(site_element(state)));

  // Authorized: only the header with Revoke; Next appears.
  const Started done = runner.finish(post.only_task());
  EXPECT_TRUE(done.nothing());
  // With no public values entered, the registration announces the listen address and port, along
  // with the display name.
  EXPECT_EQ(
      cloud.post_calls,
      (std::vector<PostCall>{{std::string(kSite), "token-1", "Branch office", "127.0.0.1", 8443}}));
  EXPECT_EQ(state.site.allowed_sites,
            (std::vector<common::AllowedSites>{{std::string(kSite), "public-key-a"}}));
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Revoke"});
  // Once authorized, the element keeps only its header row.
  EXPECT_EQ(site_element(state).as<Column>()->children.size(), 1u);
  // A successful chain removes the site's device code and QR code from the state.
  EXPECT_TRUE(state.site.device_codes.empty());
  EXPECT_TRUE(state.site.qr_codes.empty());
  EXPECT_EQ(*find_button(site_element(state), "Revoke")->on_press,
            Message(message::RevokeSite{std::string(kSite)}));
  EXPECT_TRUE(shows_next(state.view()));
}

TEST(SiteScreen, QrCodeIsLevelMInTheSmallestVersionWithoutBoost) {
  FakeCloud cloud;
  Installer& state = cloud.site_screen();
  const std::string address =
      "https://a.example.com/oauth2/device/activate?user_code=QWER-TYUI&tenant=branch-office-7";
  DeviceCodeAuthorizationResponse response = grant("QWER-TYUI");
  response.verification_uri_complete = address;
  state.site.pending_sites.insert(std::string(kSite));
  state.update(message::DeviceCodeFetched{std::string(kSite), response});

  // Level M, versions 1 to 40, mask −1 for automatic choice and no level boost, module for module
  // the same as the screen's code.
  const qrcodegen::QrCode expected =
      qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(address.c_str()),
                                        qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  const QrCodeData& shown = state.site.qr_codes.at(std::string(kSite));
  ASSERT_EQ(shown.size, expected.getSize());
  for (int y = 0; y < shown.size; ++y) {
    for (int x = 0; x < shown.size; ++x) {
      ASSERT_EQ(shown.module(x, y), expected.getModule(x, y)) << x << "," << y;
    }
  }
  // No smaller version holds the text at level M.
  const int version = (shown.size - 17) / 4;
  EXPECT_THROW(
      qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(address.c_str()),
                                        qrcodegen::QrCode::Ecc::MEDIUM, 1, version - 1, -1, false),
      qrcodegen::data_too_long);
}

TEST(SiteScreen, ResponseWithoutCompleteAddressOrTooLongKeepsTheEarlierQrCode) {
  FakeCloud cloud;
  Installer& state = cloud.site_screen();
  state.site.pending_sites.insert(std::string(kSite));
  // The response is fed in directly, with the site marked pending above, without running a request
  // task.
  state.update(message::DeviceCodeFetched{std::string(kSite), grant("FIRST")});
  const QrCodeData first = state.site.qr_codes.at(std::string(kSite));

  DeviceCodeAuthorizationResponse without = grant("SECOND");
  // A response without a complete address gives nothing to encode.
  without.verification_uri_complete.reset();
  DeviceCodeAuthorizationResponse too_long = grant("THIRD");
  // 4000 extra bytes are more than any QR version holds at level M, so encoding fails.
  too_long.verification_uri_complete = "https://a.example.com/?" + std::string(4000, '\x7f');
  // In both cases the shown user code moves on to the new response while the QR code from FIRST
  // stays.
  for (const auto& response : {without, too_long}) {
    state.update(message::DeviceCodeFetched{std::string(kSite), response});
    EXPECT_EQ(state.site.qr_codes.at(std::string(kSite)), first);
    EXPECT_TRUE(shows(site_element(state), response.user_code));
    EXPECT_FALSE(shows(site_element(state), "FIRST"));
  }
}

TEST(SiteScreen, MissingIntervalPollsEveryFiveSeconds) {
  FakeCloud cloud;
  cloud.grants = {grant("CODE", std::nullopt)};
  cloud.tokens = {std::unexpected(std::string("later"))};
  cloud.site_screen();
  Runner& runner = cloud.runner;
  const Started request = runner.send(message::AuthorizeSite{std::string(kSite)});
  // Runs the request task and then the polling task it returned.
  runner.finish(runner.finish(request.only_task()).only_task());
  ASSERT_EQ(cloud.poll_calls.size(), 1u);
  // A grant without an interval is polled with 5.
  EXPECT_EQ(cloud.poll_calls.front().interval, 5u);
}

// Where the chain fails, and what stays on screen.
struct FailureCase {
  std::string name;
  int failing_step;  // 0 device code, 1 token, 2 registration
  bool instructions_stay;
};

TEST(SiteScreen, FailureAtEachStepShowsTheTextAndOffersAuthorizeAgain) {
  const std::vector<FailureCase> cases = {
      {"device code", 0, false},
      {"token", 1, true},
      {"registration", 2, true},
  };
  const std::string error =
      "Bad response from server: 400 Bad Request: access_denied: The user denied the request";
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.grants = {
        c.failing_step == 0
            ? std::unexpected(error)
            : std::expected<DeviceCodeAuthorizationResponse, std::string>(grant("CODE"))};
    cloud.tokens = {c.failing_step == 1
                        ? std::unexpected(error)
                        : std::expected<DeviceCodeTokenSuccessResponse, std::string>(
                              DeviceCodeTokenSuccessResponse{"token"})};
    // Registration always fails, but only the registration case gets that far.
    cloud.registrations = {std::unexpected(error)};
    Installer& state = cloud.site_screen();
    Runner& runner = cloud.runner;

    Started command = runner.send(message::AuthorizeSite{std::string(kSite)});
    // Finishes failing_step + 1 tasks, the last of them being the failing one.
    for (int step = 0; step <= c.failing_step; ++step) {
      command = runner.finish(command.only_task());
    }
    // After a failure no further task or call is left.
    EXPECT_TRUE(command.nothing());

    const Element element = site_element(state);
    const Text* line = find_text(element, std::string(kFailed) + error);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->color, TextColor::Danger);
    EXPECT_EQ(line->size, 12.0f);
    EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Authorize"});
    EXPECT_FALSE(state.site.pending_sites.contains(kSite));
    // The code and QR code stay only when a device code was received before the failure.
    EXPECT_EQ(shows(site_element(state), "CODE"), c.instructions_stay);
    EXPECT_EQ(shown_qr(site_element(state)) != nullptr, c.instructions_stay);
    EXPECT_FALSE(find_button(site_element(state), "Open Browser"));
    EXPECT_TRUE(state.site.allowed_sites.empty());
    EXPECT_FALSE(shows_next(state.view()));
  }
}

TEST(SiteScreen, RenewedAuthorizationKeepsTheEarlierCodeAndErrorUntilReplaced) {
  FakeCloud cloud;
  cloud.grants = {grant("FIRST"), grant("SECOND")};
  cloud.tokens = {std::unexpected(std::string("expired")), DeviceCodeTokenSuccessResponse{"t"}};
  cloud.registrations = {CloudConnectResponseData{"key"}};
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;

  Started first = runner.send(message::AuthorizeSite{std::string(kSite)});
  first = runner.finish(first.only_task());
  runner.finish(first.only_task());  // the token polling fails
  ASSERT_TRUE(find_text(site_element(state), std::string(kFailed) + "expired"));

  // Again: the earlier code shows with Open Browser, the error stays.
  Started second = runner.send(message::AuthorizeSite{std::string(kSite)});
  EXPECT_TRUE(shows(site_element(state), "FIRST"));
  EXPECT_TRUE(find_button(site_element(state), "Open Browser"));
  EXPECT_TRUE(find_text(site_element(state), std::string(kFailed) + "expired"));

  second = runner.finish(second.only_task());
  EXPECT_TRUE(shows(site_element(state), "SECOND"));
  EXPECT_FALSE(shows(site_element(state), "FIRST"));
  second = runner.finish(second.only_task());
  runner.finish(second.only_task());
  // A successful chain clears the site's error.
  EXPECT_TRUE(state.site.site_errors.empty());
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Revoke"});
}

TEST(SiteScreen, TwoChainsOfOneSiteBothApplyTheirResults) {
  FakeCloud cloud;
  cloud.grants = {grant("ONE"), grant("TWO")};
  cloud.tokens = {DeviceCodeTokenSuccessResponse{"t1"}, DeviceCodeTokenSuccessResponse{"t2"}};
  cloud.registrations = {CloudConnectResponseData{"k1"}, CloudConnectResponseData{"k2"}};
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;

  Started one = runner.send(message::AuthorizeSite{std::string(kSite)});
  one = runner.finish(one.only_task());  // waiting for approval with ONE
  // A second chain for the same site starts while the first waits for approval.
  Started two = runner.send(message::AuthorizeSite{std::string(kSite)});
  one = runner.finish(one.only_task());  // ONE approved: registering
  // ONE's token clears the pending mark although TWO is still running, so Authorize is offered
  // again.
  EXPECT_FALSE(state.site.pending_sites.contains(kSite));
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Authorize"});
  two = runner.finish(two.only_task());  // TWO's code replaces ONE's
  EXPECT_TRUE(shows(site_element(state), "TWO"));
  // ONE's registration makes the site authorized while TWO still has to poll.
  runner.finish(one.only_task());
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Revoke"});
  two = runner.finish(two.only_task());
  runner.finish(two.only_task());
  // Both chains post and both keys are kept, in the order they arrived.
  EXPECT_EQ(state.site.allowed_sites, (std::vector<common::AllowedSites>{
                                          {std::string(kSite), "k1"}, {std::string(kSite), "k2"}}));
  // Revoke removes every entry of the site.
  state.update(message::RevokeSite{std::string(kSite)});
  EXPECT_TRUE(state.site.allowed_sites.empty());
}

TEST(SiteScreen, ResultsArrivingOnAnotherScreenAreApplied) {
  FakeCloud cloud;
  cloud.grants = {grant("CODE")};
  cloud.tokens = {DeviceCodeTokenSuccessResponse{"t"}};
  cloud.registrations = {CloudConnectResponseData{"key"}};
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;
  Started command = runner.send(message::AuthorizeSite{std::string(kSite)});
  // Back leaves the site screen while the request is still running.
  state.update(message::Back{});
  ASSERT_EQ(state.screen, Screen::SetupInformation);
  command = runner.finish(command.only_task());
  EXPECT_TRUE(state.site.device_codes.contains(kSite));
  command = runner.finish(command.only_task());
  state.screen = Screen::ServiceManagement;
  runner.finish(command.only_task());
  // A result that arrives later is stored without changing the screen shown.
  EXPECT_EQ(state.screen, Screen::ServiceManagement);
  EXPECT_EQ(state.site.allowed_sites,
            (std::vector<common::AllowedSites>{{std::string(kSite), "key"}}));
}

struct AnnouncedCase {
  // The public IP and port texts entered, and the address and port the registration must announce.
  std::string public_ip, public_port;
  std::string address;
  std::uint16_t port;
};

TEST(SiteScreen, AnnouncedAddressAndPortAreChosenIndependently) {
  // Each public value replaces its listen counterpart on its own; an empty or refused public text
  // falls back to the listen value, as "not-an-ip" and port 80 do.
  const std::vector<AnnouncedCase> cases = {
      {"", "", "127.0.0.1", 8443},
      {"203.0.113.5", "", "203.0.113.5", 8443},
      {"", "9443", "127.0.0.1", 9443},
      {"2001:db8::5", "443", "2001:db8::5", 443},
      // Refused public texts count as not entered.
      {"not-an-ip", "80", "127.0.0.1", 8443},
  };
  for (const AnnouncedCase& c : cases) {
    SCOPED_TRACE(c.public_ip + " / " + c.public_port);
    FakeCloud cloud;
    cloud.registrations = {CloudConnectResponseData{"key"}};
    Installer& state = cloud.site_screen();
    Runner& runner = cloud.runner;
    state.update(message::PublicIpChanged{c.public_ip});
    state.update(message::PublicPortChanged{c.public_port});
    // A token message sent directly starts only the registration step, and finishing its task
    // performs the post.
    runner.finish(runner
                      .send(message::DeviceCodeAccessTokenFetched{
                          std::string(kSite), DeviceCodeTokenSuccessResponse{"t"}})
                      .only_task());
    ASSERT_EQ(cloud.post_calls.size(), 1u);
    EXPECT_EQ(cloud.post_calls.front().host_address, c.address);
    EXPECT_EQ(cloud.post_calls.front().host_port, c.port);
  }
}

TEST(SiteScreen, TokenWithoutListenAddressOrPortRegistersNothing) {
  for (const Message& edit :
       {Message(message::IpChanged{""}), Message(message::PortChanged{"80"})}) {
    FakeCloud cloud;
    Installer& state = cloud.site_screen();
    Runner& runner = cloud.runner;
    // Public values do not stand in for a missing listen address or port.
    state.update(message::PublicIpChanged{"203.0.113.5"});
    state.update(message::PublicPortChanged{"9443"});
    // Set by hand as if a chain had reached the token step.
    state.site.pending_sites.insert(std::string(kSite));
    state.site.device_codes[std::string(kSite)] = grant("CODE");
    // The edit makes the listen IP or the port invalid after the public values were set.
    state.update(edit);

    const Started command = runner.send(message::DeviceCodeAccessTokenFetched{
        std::string(kSite), DeviceCodeTokenSuccessResponse{"t"}});
    // No registration task is started; the pending mark is cleared and the chain's failure shows
    // kMissingAddress.
    EXPECT_TRUE(command.nothing());
    EXPECT_TRUE(cloud.post_calls.empty());
    EXPECT_FALSE(state.site.pending_sites.contains(kSite));
    EXPECT_TRUE(
        find_text(site_element(state), std::string(kFailed) + std::string(kMissingAddress)));
    EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Authorize"});
  }
}

TEST(SiteScreen, OpenBrowserShowsTheSystemErrorAtTheTopUntilItWorks) {
  FakeCloud cloud;
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;
  cloud.browser_failure = "No such file or directory";
  runner.send(message::OpenBrowser{"https://a.example.com/activate"});
  EXPECT_EQ(cloud.opened, std::vector<std::string>{"https://a.example.com/activate"});
  // The error shows as the first line of the page on both screens.
  for (Screen screen : {Screen::SetupInformation, Screen::SiteAuthorization}) {
    state.screen = screen;
    const Element view = state.view();
    const Column& page = *view.as<Scrollable>()->content->as<Container>()->content->as<Column>();
    const Text* first = page.children.front().as<Text>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->content, "Failed to open browser\nNo such file or directory");
    EXPECT_EQ(first->color, TextColor::Danger);
  }
  cloud.browser_failure.reset();
  // A successful open clears the stored error.
  runner.send(message::OpenBrowser{"https://a.example.com/activate"});
  EXPECT_FALSE(state.site.browser_error.has_value());
  EXPECT_FALSE(shows(state.view(), "Failed to open browser\nNo such file or directory"));
}

// Like FakeCloud, but with a writer that saves into a temporary folder, which FakeCloud itself
// does not install.
struct SavingCloud : FakeCloud {
  test::TempDir product;
  SavingCloud() {
    services->write_to_config_file = [this](const common::NimbrelConfig& config) {
      return common::write_to_config_file(config, product.path());
    };
  }
  // Reads the saved file back; an empty result is taken to mean nothing was written.
  std::optional<common::NimbrelConfig> saved() const { return common::get_config(product.path()); }
};

TEST(SiteScreenNext, SavesTheAllowedSitesInOrderAndShowsTheServiceScreen) {
  SavingCloud cloud;
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;
  // Registered in the order b then a; the saved list keeps that arrival order.
  for (const char* site : {"b.example.com", "a.example.com"}) {
    state.update(
        message::NimbrelPosted{site, CloudConnectResponseData{std::string("key-") + site}});
  }
  ASSERT_TRUE(shows_next(state.view()));
  runner.send(message::Next{});
  EXPECT_EQ(state.screen, Screen::ServiceManagement);
  EXPECT_FALSE(state.setup.save_config_error.has_value());
  const auto saved = cloud.saved();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->allowed_sites,
            (std::vector<common::AllowedSites>{{"b.example.com", "key-b.example.com"},
                                               {"a.example.com", "key-a.example.com"}}));
  EXPECT_EQ(saved->client_id, kValidUuid);
  EXPECT_EQ(saved->port, 8443);
}

TEST(SiteScreenNext, FailedSaveIsKeptForTheSetupScreenAndTheWizardMovesOn) {
  FakeCloud cloud;  // its writer reports "not available"
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;
  state.site.allowed_sites = {{std::string(kSite), "key"}};
  // A failed save still moves on to the service screen and keeps the failure text in the setup
  // state.
  runner.send(message::Next{});
  EXPECT_EQ(state.screen, Screen::ServiceManagement);
  EXPECT_EQ(state.setup.save_config_error,
            (SaveFailure{.text = "Failed to write to config file: not available"}));
}

// The site screen shows a save failure only when it refused Next itself for
// a missing listen address; an ordinary failure of the file is the setup
// screen's, however the site screen is reached with it.
TEST(SiteScreen, AnOrdinarySaveFailureIsNotShownHere) {
  const std::string failure = "Failed to save config file\nFailed to write to config file: ";
  struct Case {
    std::string name;
    std::function<void(FakeCloud&)> reach;
  };
  // The two ways the site screen is reached with a save failure already stored.
  const std::vector<Case> cases = {
      {"Back after a failed save on Next",
       [](FakeCloud& cloud) {
         cloud.state.site.allowed_sites = {{std::string(kSite), "key"}};
         cloud.runner.send(message::Next{});
         cloud.runner.send(message::Back{});
       }},
      {"a site list that arrives after a failed save on the setup screen",
       [](FakeCloud& cloud) {
         cloud.state.screen = Screen::SetupInformation;
         // A bind test that succeeds lets Next reach the save, which fails; the site list then
         // arrives and switches screens.
         cloud.services->bind_test = [](const common::IpAddr&, std::uint16_t) {
           return std::expected<void, std::string>();
         };
         cloud.runner.send(message::Next{});
         cloud.runner.send(message::SitesFetched{std::vector<std::string>{std::string(kSite)}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;  // its writer reports "not available"
    cloud.site_screen();
    c.reach(cloud);
    ASSERT_EQ(cloud.state.screen, Screen::SiteAuthorization);
    ASSERT_TRUE(cloud.state.setup.save_config_error.has_value());
    for (const std::string& shown : shown_strings(cloud.state.view())) {
      EXPECT_FALSE(shown.starts_with("Failed to save config file")) << shown;
    }
    // The screen's own content stays as it is without the failure.
    EXPECT_TRUE(find_text(cloud.state.view(), "Setup each site that needs internal access"));
  }
  // Nor does it turn the lone "Loading sites..." into a column.
  FakeCloud cloud;
  cloud.site_screen();
  cloud.state.site.sites.clear();
  cloud.state.setup.save_config_error =
      SaveFailure{.text = "Failed to write to config file: denied"};
  // With no sites the content must stay the single loading Text, with no failure line added around
  // it.
  const Element content = page_content(cloud.state.view());
  const Text* loading = content.as<Text>();
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->content, "Loading sites...");
}

TEST(SiteScreenNext, WithoutListenAddressOrPortStaysAndWritesNothing) {
  SavingCloud cloud;
  Installer& state = cloud.site_screen();
  Runner& runner = cloud.runner;
  state.site.allowed_sites = {{std::string(kSite), "key"}};
  // Emptying the port makes Next refuse before any write.
  state.update(message::PortChanged{""});
  EXPECT_TRUE(runner.send(message::Next{}).nothing());
  EXPECT_EQ(state.screen, Screen::SiteAuthorization);
  EXPECT_FALSE(cloud.saved().has_value());
  EXPECT_TRUE(
      find_text(state.view(), "Failed to save config file\n" + std::string(kMissingAddress)));
  // The setup screen shows it too, where the port can be entered again.
  state.update(message::Back{});
  EXPECT_TRUE(
      find_text(state.view(), "Failed to save config file\n" + std::string(kMissingAddress)));
}

TEST(SiteScreen, RevokingTheLastSiteHidesNextAndLeavesTheFileAlone) {
  SavingCloud cloud;
  Installer& state = cloud.site_screen();
  state.site.allowed_sites = {{std::string(kSite), "key"}};
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Revoke"});
  EXPECT_TRUE(shows_next(state.view()));
  // Revoking changes only the state; the file is untouched until Next saves.
  state.update(message::RevokeSite{std::string(kSite)});
  EXPECT_EQ(header_buttons(state), std::vector<std::string>{"Authorize"});
  EXPECT_FALSE(shows_next(state.view()));
  EXPECT_FALSE(cloud.saved().has_value());
}

TEST(SiteScreen, EmptyListShowsLoadingAndNextOnlyForConfiguredSites) {
  Installer state;
  state.screen = Screen::SiteAuthorization;
  EXPECT_TRUE(find_text(state.view(), "Loading sites..."));
  EXPECT_EQ(button_labels(state.view()), std::vector<std::string>{"Back"});
  // Next depends only on authorized sites, even with an empty site list, and authorized sites are
  // not listed as rows.
  state.site.allowed_sites = {{"a.example.com", "key"}};
  EXPECT_EQ(button_labels(state.view()), (std::vector<std::string>{"Back", "Next"}));
  EXPECT_FALSE(find_text(state.view(), "a.example.com"));
}

}  // namespace
}  // namespace nimbrel::installer::ui::screens_test
