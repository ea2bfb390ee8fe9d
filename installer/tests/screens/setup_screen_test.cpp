// The setup information screen: every input's indicator line and the Next
// rule read from the view tree, and Next's bind test, save and site request.
#include <fstream>

#include "nimbrel/common/config.hpp"
#include "nimbrel/test/temp_dir.hpp"
#include "screen_fixture.hpp"

namespace nimbrel::installer::ui::screens_test {
namespace {

// The placeholder texts are how every test here finds an input in the view tree, so they must
// match the screen's placeholders exactly; the first test also fixes their order.
constexpr std::string_view kClientIdInput = "Client Id that was provided to you";
constexpr std::string_view kIpInput = "IP to listen on";
constexpr std::string_view kPortInput = "Port to listen on";
constexpr std::string_view kPublicIpInput =
    "Public IP to connect to (leave blank if same as IP to listen on)";
constexpr std::string_view kPublicPortInput =
    "Public Port to connect to (leave blank if same as Port to listen on)";
constexpr std::string_view kDisplayNameInput = "Name to show in Quorvane Cloud Application's admin";

// An indicator's text and color as one comparable value, so a whole expected indicator, or its
// absence as nullopt, is checked with a single EXPECT_EQ.
struct Line {
  std::string content;
  TextColor color;
  friend bool operator==(const Line&, const Line&) = default;
};

// Returns the line shown under the input with this placeholder, or nullopt when the screen shows
// none; each indicator that is shown must also use text size 12, checked here as a side effect.
std::optional<Line> indicator_line(const Element& view, std::string_view placeholder) {
  auto text = indicator(view, placeholder);
  if (!text) return std::nullopt;
  EXPECT_EQ(text->size, 12.0f) << text->content;
  return Line{text->content, text->color};
}

// Keeps the rule that Enter follows the Next button: with Next hidden no input has on_submit, and
// with Next shown every input submits exactly message::Next.
void expect_enter_follows_next(const Element& view) {
  const bool next = shows_next(view);
  for (const TextInput* input : all<TextInput>(view)) {
    EXPECT_EQ(input->on_submit.has_value(), next) << input->placeholder;
    if (input->on_submit) {
      EXPECT_EQ(*input->on_submit, Message(message::Next{}));
    }
  }
}

TEST(SetupScreen, FreshStartShowsInputsInOrderWithOnlyTheLengthIndicator) {
  // A fresh state with no edits shows the setup screen with its inputs.
  Installer state;
  const Element view = state.view();
  std::vector<std::string> placeholders;
  for (const TextInput* input : all<TextInput>(view)) placeholders.push_back(input->placeholder);
  EXPECT_EQ(placeholders,
            (std::vector<std::string>{std::string(kDisplayNameInput), std::string(kClientIdInput),
                                      std::string(kIpInput), std::string(kPortInput),
                                      std::string(kPublicIpInput), std::string(kPublicPortInput)}));
  // An empty Client Id shows a count of 0 out of 36 in the default color, not an error.
  EXPECT_EQ(indicator_line(view, kClientIdInput), (Line{"0/36", TextColor::Default}));
  for (auto placeholder : {kIpInput, kPortInput, kPublicIpInput, kPublicPortInput}) {
    EXPECT_FALSE(indicator(view, placeholder).has_value()) << placeholder;
  }
  // With nothing entered no button is shown at all, Next included.
  EXPECT_TRUE(button_labels(view).empty());
  expect_enter_follows_next(view);
}

// Every edit starts from a complete setup, so each row shows whether that one
// edit hides Next.
struct EditCase {
  Message edit;
  std::string_view placeholder;
  std::optional<Line> line;
  bool next;
};

TEST(SetupScreen, EachEditShowsItsIndicatorAndDecidesNext) {
  // Shared first line of both Client Id parse failures; the trailing newline puts the parser's own
  // message on a second line.
  const std::string invalid = "Invalid Client Id format, expected a valid uuid\n";
  // Client Id shows a byte count until it holds 36 bytes, then success or the parser's error, and
  // uppercase hex passes. IP takes IPv4 or IPv6 without brackets. Port must fit 16 bits and be 443
  // or above 1024, so 1000 is refused, 65536 overflows and "+8080" passes. An empty port shows no
  // indicator yet still hides Next.
  const std::vector<EditCase> cases = {
      {message::ClientIdChanged{std::string(kValidUuid)}, kClientIdInput,
       Line{"Valid Client Id format", TextColor::Success}, true},
      {message::ClientIdChanged{"123E4567-E89B-12D3-A456-426614174000"}, kClientIdInput,
       Line{"Valid Client Id format", TextColor::Success}, true},
      {message::ClientIdChanged{"123e4567-e89b-12d3-a456-42661417400"}, kClientIdInput,
       Line{"35/36", TextColor::Default}, false},
      {message::ClientIdChanged{""}, kClientIdInput, Line{"0/36", TextColor::Default}, false},
      {message::ClientIdChanged{"123e4567-e89b-12d3-a456-42661417400x"}, kClientIdInput,
       Line{invalid + "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `x` at 36",
            TextColor::Danger},
       false},
      {message::ClientIdChanged{"123e4567e89b12d3a456426614174000abcd"}, kClientIdInput,
       Line{invalid + "invalid group count: expected 5, found 1", TextColor::Danger}, false},
      {message::IpChanged{"::1"}, kIpInput, Line{"Valid IP", TextColor::Success}, true},
      {message::IpChanged{"0.0.0.0"}, kIpInput, Line{"Valid IP", TextColor::Success}, true},
      {message::IpChanged{"2001:db8::8:800:200c:417a"}, kIpInput,
       Line{"Valid IP", TextColor::Success}, true},
      {message::IpChanged{"localhost"}, kIpInput,
       Line{"invalid IP address syntax", TextColor::Danger}, false},
      {message::IpChanged{"[::1]"}, kIpInput, Line{"invalid IP address syntax", TextColor::Danger},
       false},
      {message::IpChanged{""}, kIpInput, Line{"invalid IP address syntax", TextColor::Danger},
       false},
      {message::PortChanged{"443"}, kPortInput, Line{"Valid port", TextColor::Success}, true},
      {message::PortChanged{"+8080"}, kPortInput, Line{"Valid port", TextColor::Success}, true},
      {message::PortChanged{"1000"}, kPortInput,
       Line{"Entered port needs to be higher than 1024 or equal to 443", TextColor::Danger}, false},
      {message::PortChanged{"65536"}, kPortInput,
       Line{"number too large to fit in target type", TextColor::Danger}, false},
      {message::PortChanged{"-1"}, kPortInput,
       Line{"invalid digit found in string", TextColor::Danger}, false},
      {message::PortChanged{""}, kPortInput, std::nullopt, false},
      // The public inputs never decide Next.
      {message::PublicIpChanged{"203.0.113.7"}, kPublicIpInput,
       Line{"Valid IP", TextColor::Success}, true},
      {message::PublicIpChanged{""}, kPublicIpInput,
       Line{"invalid IP address syntax", TextColor::Danger}, true},
      {message::PublicIpChanged{"example.com"}, kPublicIpInput,
       Line{"invalid IP address syntax", TextColor::Danger}, true},
      {message::PublicPortChanged{"1025"}, kPublicPortInput, Line{"Valid port", TextColor::Success},
       true},
      {message::PublicPortChanged{"80"}, kPublicPortInput,
       Line{"Entered port needs to be higher than 1024 or equal to 443", TextColor::Danger}, true},
      {message::PublicPortChanged{"80a"}, kPublicPortInput,
       Line{"invalid digit found in string", TextColor::Danger}, true},
      {message::PublicPortChanged{""}, kPublicPortInput, std::nullopt, true},
  };
  // Each row gets a fresh state, so edits never pile up between rows.
  for (const EditCase& c : cases) {
    Installer state;
    fill_setup(state);
    // Next is shown before the edit, so a false next in a row comes from that row's edit alone.
    ASSERT_TRUE(shows_next(state.view()));
    state.update(c.edit);
    const Element view = state.view();
    // The trace names the input and the text it now holds, so a failing row can be found in the
    // output.
    SCOPED_TRACE(std::string(c.placeholder) + " <- '" + find_input(view, c.placeholder)->value +
                 "'");
    EXPECT_EQ(indicator_line(view, c.placeholder), c.line);
    EXPECT_EQ(shows_next(view), c.next);
    expect_enter_follows_next(view);
  }
}

TEST(SetupScreen, InputsShowTheirTextsAndTheCheckedValuesFollowThem) {
  Installer state;
  // The port text keeps its plus sign on screen, while setup.port holds the parsed 9443.
  fill_setup(state, "2001:db8::1", "+9443");
  state.update(message::PublicIpChanged{"198.51.100.4"});
  state.update(message::PublicPortChanged{"443"});
  const Element view = state.view();
  EXPECT_EQ(find_input(view, kDisplayNameInput)->value, "Branch office");
  EXPECT_EQ(find_input(view, kClientIdInput)->value, kValidUuid);
  EXPECT_EQ(find_input(view, kIpInput)->value, "2001:db8::1");
  EXPECT_EQ(find_input(view, kPortInput)->value, "+9443");
  // Beside each raw text the state keeps a checked value, filled only when the text passes its
  // rule.
  EXPECT_EQ(state.setup.ip, common::IpAddr::parse("2001:db8::1").value());
  EXPECT_EQ(state.setup.port, 9443);
  EXPECT_EQ(state.setup.public_ip, common::IpAddr::parse("198.51.100.4").value());
  EXPECT_EQ(state.setup.public_port, 443);

  // Each input sends its own message with the whole new text.
  EXPECT_EQ(find_input(view, kPublicPortInput)->on_input("1"),
            Message(message::PublicPortChanged{"1"}));
  EXPECT_EQ(find_input(view, kDisplayNameInput)->on_input("x"),
            Message(message::DisplayNameChanged{"x"}));

  // A refused edit empties the checked value instead of keeping the last good one: 80 is neither
  // 443 nor above 1024, so the 9443 from before is gone.
  state.update(message::PortChanged{"80"});
  EXPECT_FALSE(state.setup.port.has_value());
  state.update(message::PublicIpChanged{"nope"});
  EXPECT_FALSE(state.setup.public_ip.has_value());
}

TEST(SetupScreen, ClientIdNeverGrowsPast36Bytes) {
  Installer state;
  state.update(message::ClientIdChanged{std::string(kValidUuid)});
  // A 37-byte text is refused outright and the earlier valid value stays, unlike a wrong 36-byte
  // text, which is stored and marked invalid.
  state.update(message::ClientIdChanged{std::string(kValidUuid) + "0"});
  EXPECT_EQ(state.setup.client_id, kValidUuid);
  EXPECT_TRUE(state.setup.client_id_valid);
  // 35 characters but 37 bytes: refused as well.
  state.update(message::ClientIdChanged{"123e4567-e89b-12d3-a456-42661417400\xC3\xA9"});
  EXPECT_EQ(state.setup.client_id, kValidUuid);

  // A shorter text is taken as it is; it only marks the Client Id invalid, and the indicator falls
  // back to the count.
  state.update(message::ClientIdChanged{std::string(kValidUuid.substr(0, 35))});
  EXPECT_FALSE(state.setup.client_id_valid);
  EXPECT_EQ(indicator(state.view(), kClientIdInput)->content, "35/36");
}

// The real configuration file under a temporary product folder; the bind
// test and the site list are recording fakes.
struct NextFixture {
  test::TempDir product;
  // Shared with the runner; the constructor installs every fake before any message is sent.
  std::shared_ptr<Services> services = std::make_shared<Services>();
  // Ports the fake bind test was asked about, in call order.
  std::vector<std::uint16_t> bind_tested;
  // When set, the bind test fails with this text; when empty it succeeds.
  std::optional<std::string> bind_failure;
  // Client Ids given to the site fetcher; while empty, the request task has not run.
  std::vector<std::string> requested_for;
  // Declared after product, because members are initialized in declaration order and this one
  // reads product.path().
  std::filesystem::path product_dir = product.path();
  Installer state;
  // Declared after state and services, so both exist when the runner is built from them.
  Runner runner{state, services};

  NextFixture() {
    // Each fake captures this, so it acts on this fixture object.
    services->bind_test = [this](const common::IpAddr&, std::uint16_t port) {
      bind_tested.push_back(port);
      if (bind_failure) return std::expected<void, std::string>(std::unexpected(*bind_failure));
      return std::expected<void, std::string>();
    };
    // Reads product_dir when called, not when installed, so a test may point it elsewhere after
    // construction, as the failed-save test does.
    services->write_to_config_file = [this](const common::NimbrelConfig& config) {
      return common::write_to_config_file(config, product_dir);
    };
    // Always answers with the same two sites, whatever Client Id it is given.
    services->fetch_sites = [this](const std::string& client_id) {
      requested_for.push_back(client_id);
      return std::expected<std::vector<std::string>, std::string>(
          std::vector<std::string>{"a.example.com", "b.example.com"});
    };
  }
  // The file's existence under product_dir is the only sign of a completed save that these tests
  // check.
  bool config_written() const {
    return std::filesystem::exists(common::get_config_file_path(product_dir));
  }
};

// Next's steps are effects the runtime performs in turn: the bind test and
// the save as calls the window waits for, the request as a task. Update
// itself touches nothing outside the state.
TEST(SetupScreenNext, BindTestAndSaveAreCallsAndTheRequestIsATask) {
  NextFixture fixture;
  Installer& state = fixture.state;
  fill_setup(state, "127.0.0.1", "8443");
  // A copy to show that update by itself changes nothing in the state.
  const Installer before = state;

  Effect bind = state.update(message::Next{});
  ASSERT_TRUE(bind.is<Effect::Call>());
  EXPECT_EQ(state, before);
  EXPECT_TRUE(fixture.bind_tested.empty());

  // Running the call against the services performs the bind test on listen port 8443 and yields
  // BindTested; feeding that back gives the save call.
  const Message bound = std::get<Effect::Call>(bind.kind()).run(*fixture.services);
  EXPECT_EQ(bound, Message(message::BindTested{}));
  EXPECT_EQ(fixture.bind_tested, std::vector<std::uint16_t>{8443});
  Effect save = state.update(bound);
  ASSERT_TRUE(save.is<Effect::Call>());
  // The save is still only an effect, so no file exists until it runs.
  EXPECT_FALSE(fixture.config_written());

  const Message saved = std::get<Effect::Call>(save.kind()).run(*fixture.services);
  EXPECT_EQ(saved, Message(message::SetupSaved{}));
  EXPECT_TRUE(fixture.config_written());
  // SetupSaved sets fetching_sites at once, but the fetcher is called only when the returned task
  // runs.
  Effect request = state.update(saved);
  EXPECT_TRUE(request.is<Effect::Task>());
  EXPECT_TRUE(state.setup.fetching_sites);
  EXPECT_TRUE(fixture.requested_for.empty());
}

TEST(SetupScreenNext, TakenPortStopsBeforeTheSaveAndTheRequest) {
  NextFixture fixture;
  fixture.bind_failure = "Address already in use";
  Installer& state = fixture.state;
  Runner& runner = fixture.runner;
  fill_setup(state, "127.0.0.1", "8443");

  // runner.send performs the calls in turn and returns the tasks started; the failed bind stops
  // the chain, so no task is started.
  EXPECT_TRUE(runner.send(message::Next{}).tasks.empty());
  const Element view = state.view();
  EXPECT_TRUE(find_text(view, "Unable to bind to the provided IP and port\nAddress already in use"))
      << ::testing::PrintToString(shown_strings(view));
  EXPECT_FALSE(fixture.config_written());
  EXPECT_TRUE(fixture.requested_for.empty());
  EXPECT_FALSE(state.setup.fetching_sites);
  // A failed bind leaves the wizard on the setup screen, where the address can be changed.
  EXPECT_EQ(state.screen, Screen::SetupInformation);
}

TEST(SetupScreenNext, RunningServiceSkipsTheBindTestAndRequestsTheSites) {
  NextFixture fixture;
  fixture.bind_failure = "Address already in use";
  Installer& state = fixture.state;
  Runner& runner = fixture.runner;
  // With the service reported as Running, Next skips the bind test altogether, even though the
  // fake would fail, and clears the earlier bind error.
  state.service.service_status = common::ConnectorServiceState::Running;
  state.setup.bind_error = "from an earlier attempt";
  fill_setup(state, "127.0.0.1", "8443");

  const Started command = runner.send(message::Next{});
  EXPECT_TRUE(fixture.bind_tested.empty());
  EXPECT_FALSE(state.setup.bind_error.has_value());
  EXPECT_TRUE(find_text(state.view(), "Fetching sites..."));
  EXPECT_TRUE(fixture.config_written());

  // Finishing the only task runs the fetch and feeds SitesFetched back, which switches to the site
  // screen with the fetched list.
  runner.finish(command.only_task());
  EXPECT_EQ(fixture.requested_for, std::vector<std::string>{std::string(kValidUuid)});
  EXPECT_FALSE(state.setup.fetching_sites);
  EXPECT_EQ(state.screen, Screen::SiteAuthorization);
  EXPECT_EQ(state.site.sites, (std::vector<std::string>{"a.example.com", "b.example.com"}));
}

TEST(SetupScreenNext, SavesTheSetupWithTheAllowedSitesButNotThePublicAddress) {
  NextFixture fixture;
  Installer& state = fixture.state;
  Runner& runner = fixture.runner;
  // Sites already authorized are written into the saved configuration.
  state.site.allowed_sites = {{"a.example.com", "key-a"}};
  // 443 is the one port at or below 1024 that the port rule accepts.
  fill_setup(state, "127.0.0.1", "443");
  state.update(message::PublicIpChanged{"203.0.113.9"});
  state.update(message::PublicPortChanged{"9000"});
  // A stale bind error goes once the address binds.
  state.setup.bind_error = "earlier";

  // The one task is the site request; the bind test and the save already ran inside send.
  EXPECT_EQ(runner.send(message::Next{}).tasks.size(), 1u);
  EXPECT_FALSE(state.setup.bind_error.has_value());
  // Reading the file back compares the whole configuration, so the public IP and port entered
  // above must not appear in it.
  const auto saved = common::get_config(fixture.product_dir);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (common::NimbrelConfig{.client_id = std::string(kValidUuid),
                                           .display_name = "Branch office",
                                           .port = 443,
                                           .ip = common::IpAddr::parse("127.0.0.1").value(),
                                           .allowed_sites = {{"a.example.com", "key-a"}}}));
}

TEST(SetupScreenNext, FailedSaveShowsItsTextUntilASaveSucceeds) {
  NextFixture fixture;
  // A file where the product folder should be: nothing can be created in it.
  fixture.product_dir = fixture.product / "blocked";
  // A regular file at the product folder's path makes the write fail; removing it below lets the
  // retry succeed.
  std::ofstream(fixture.product_dir) << "not a folder";
  Installer& state = fixture.state;
  Runner& runner = fixture.runner;
  fill_setup(state, "127.0.0.1", "0");
  // The port ends as 1025, the smallest port above 1024.
  state.update(message::PortChanged{"1025"});

  // The failed save stops the chain before the site request, so no task is started.
  EXPECT_TRUE(runner.send(message::Next{}).tasks.empty());
  ASSERT_TRUE(state.setup.save_config_error.has_value());
  // The stored text carries the writer's prefix, and the view adds its own heading line above it.
  EXPECT_TRUE(state.setup.save_config_error->text.starts_with("Failed to write to config file: "))
      << state.setup.save_config_error->text;
  EXPECT_TRUE(find_text(state.view(),
                        "Failed to save config file\n" + state.setup.save_config_error->text));
  EXPECT_TRUE(fixture.requested_for.empty());
  EXPECT_FALSE(state.setup.fetching_sites);

  std::filesystem::remove(fixture.product_dir);
  // The same Next, with the blocking file gone, clears the stored failure, writes the file and
  // starts the site request.
  const Started retry = runner.send(message::Next{});
  EXPECT_FALSE(state.setup.save_config_error.has_value());
  EXPECT_TRUE(fixture.config_written());
  EXPECT_EQ(retry.tasks.size(), 1u);
  EXPECT_TRUE(find_text(state.view(), "Fetching sites..."));
}

TEST(SetupScreenNext, NothingHappensWhileMovingOnIsNotAllowed) {
  NextFixture fixture;
  Installer& state = fixture.state;
  Runner& runner = fixture.runner;
  // Only the Client Id and IP are entered and the port is missing, so Next is not allowed.
  state.update(message::ClientIdChanged{std::string(kValidUuid)});
  state.update(message::IpChanged{"127.0.0.1"});
  const Installer before = state;
  // nothing() means neither a call nor a task, and the state stays exactly as it was.
  EXPECT_TRUE(runner.send(message::Next{}).nothing());
  EXPECT_EQ(state, before);
  EXPECT_FALSE(fixture.config_written());
}

TEST(SitesFetched, FailureShowsTheTextAndKeepsTheScreen) {
  Installer state;
  fill_setup(state);
  // Set by hand, so the test shows that a failed result clears the flag.
  state.setup.fetching_sites = true;
  state.update(message::SitesFetched{std::unexpected(std::string("request error: refused"))});
  EXPECT_FALSE(state.setup.fetching_sites);
  EXPECT_EQ(state.screen, Screen::SetupInformation);
  const Element view = state.view();
  const Text* line = find_text(view, "Unable to fetch sites\nrequest error: refused");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->color, TextColor::Danger);
  EXPECT_EQ(line->size, 12.0f);
}

TEST(SitesFetched, StatusLineShowsTheFirstThatApplies) {
  Installer state;
  // Each step adds a condition that ranks higher and checks that only it shows: save failure, then
  // bind error, then fetching, then fetch error.
  state.setup.fetch_sites_error = "fetch";
  EXPECT_TRUE(find_text(state.view(), "Unable to fetch sites\nfetch"));
  state.setup.fetching_sites = true;
  EXPECT_TRUE(find_text(state.view(), "Fetching sites..."));
  EXPECT_FALSE(find_text(state.view(), "Unable to fetch sites\nfetch"));
  state.setup.bind_error = "bind";
  EXPECT_TRUE(find_text(state.view(), "Unable to bind to the provided IP and port\nbind"));
  EXPECT_FALSE(find_text(state.view(), "Fetching sites..."));
  state.setup.save_config_error = SaveFailure{.text = "save"};
  EXPECT_TRUE(find_text(state.view(), "Failed to save config file\nsave"));
  EXPECT_FALSE(find_text(state.view(), "Unable to bind to the provided IP and port\nbind"));
}

TEST(SitesFetched, AListSwitchesToTheSiteScreenFromAnyScreenKeepingSiteEntries) {
  for (Screen shown :
       {Screen::SetupInformation, Screen::SiteAuthorization, Screen::ServiceManagement}) {
    // Each screen starts from a fresh state holding stale sites, a fetch error and per-site
    // entries.
    Installer state;
    state.screen = shown;
    state.site.sites = {"old.example.com"};
    state.setup.fetch_sites_error = "earlier";
    state.site.site_errors["a.example.com"] = "kept";
    state.site.pending_sites.insert("b.example.com");
    state.update(message::SitesFetched{std::vector<std::string>{"a.example.com", "b.example.com"}});
    EXPECT_EQ(state.screen, Screen::SiteAuthorization);
    EXPECT_EQ(state.site.sites, (std::vector<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_FALSE(state.setup.fetch_sites_error.has_value());
    // Per-site errors and pending marks survive a new list; only the list itself and the fetch
    // error are replaced.
    EXPECT_EQ(state.site.site_errors.at("a.example.com"), "kept");
    EXPECT_TRUE(state.site.pending_sites.contains("b.example.com"));
  }
}

TEST(SitesFetched, AnEmptyListStillSwitchesAndShowsLoading) {
  Installer state;
  // Even an empty list switches screens; the site screen then shows its loading text with only
  // Back.
  state.update(message::SitesFetched{std::vector<std::string>{}});
  EXPECT_EQ(state.screen, Screen::SiteAuthorization);
  const Element view = state.view();
  EXPECT_TRUE(find_text(view, "Loading sites..."));
  EXPECT_EQ(button_labels(view), std::vector<std::string>{"Back"});
}

}  // namespace
}  // namespace nimbrel::installer::ui::screens_test
