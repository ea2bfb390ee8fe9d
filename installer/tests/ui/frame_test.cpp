// The frame every screen shares: titles, the navigation row, the browser error
// line, Back, Next, the focus moves, the keyboard subscription, and the
// routing of each message group to its screen.
#include <gtest/gtest.h>

#include <functional>

#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/element_query.hpp"

namespace nimbrel::installer::ui {
namespace {

using testing::button_labels;

// The result of parse is dereferenced without a check; the test relies on this literal always
// parsing.
common::IpAddr loopback() {
  return *common::IpAddr::parse("127.0.0.1");
}

// The page column inside the scroll area and its container.
const Column& page_of(const Element& view) {
  // Follows the frame that PageFrame checks: Scrollable, then Container, then Column. The null
  // checks are done in those tests, not here, so this helper is only fit for views that keep that
  // layout.
  return *view.as<Scrollable>()->content->as<Container>()->content->as<Column>();
}

// The navigation row is the page's last child on every screen.
const Element& navigation_row_of(const Element& view) {
  // The page always has at least its content and the navigation row, so back() always has a child
  // to return.
  return page_of(view).children.back();
}

TEST(ScreenOrder, NextAndPreviousWalkTheThreeScreensInOrder) {
  struct Case {
    Screen screen;
    std::optional<Screen> next;
    std::optional<Screen> previous;
    std::string_view title;
  };
  // The first screen has no previous screen and the last has no next. The title column is checked
  // both on its own and inside the window title.
  const std::vector<Case> cases = {
      {Screen::SetupInformation, Screen::SiteAuthorization, std::nullopt,
       "Enter Setup Information"},
      {Screen::SiteAuthorization, Screen::ServiceManagement, Screen::SetupInformation,
       "Authorization to sites that need internal access"},
      {Screen::ServiceManagement, std::nullopt, Screen::SiteAuthorization,
       "Nimbrel Service Status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(next(c.screen), c.next);
    EXPECT_EQ(previous(c.screen), c.previous);
    EXPECT_EQ(title_text(c.screen), c.title);

    Installer state;
    state.screen = c.screen;
    // The window title is the fixed product prefix, a dash, then the screen's title.
    EXPECT_EQ(state.title(), "Quorvane Nimbrel Installer - " + std::string(c.title));
  }
}

// The navigation row: Back everywhere but the first screen, Next only where
// moving on is allowed, never a disabled button.
TEST(NavigationRow, BackAndNextFollowTheScreenAndItsState) {
  struct Case {
    std::string name;
    Screen screen;
    bool ip, port, client_id_valid, allowed_site;
    std::vector<std::string> buttons;
  };
  // On the setup screen, Next needs a parsed ip, a port and a valid client id all at once; allowed
  // sites count only on the site screen. The service screen never offers Next, even when
  // everything is filled in.
  const std::vector<Case> cases = {
      {"fresh setup screen", Screen::SetupInformation, false, false, false, false, {}},
      {"setup: all three present", Screen::SetupInformation, true, true, true, false, {"Next"}},
      {"setup: no ip", Screen::SetupInformation, false, true, true, false, {}},
      {"setup: no port", Screen::SetupInformation, true, false, true, false, {}},
      {"setup: client id invalid", Screen::SetupInformation, true, true, false, false, {}},
      {"setup: allowed sites do not matter",
       Screen::SetupInformation,
       false,
       false,
       false,
       true,
       {}},
      {"site: no allowed site", Screen::SiteAuthorization, true, true, true, false, {"Back"}},
      {"site: one allowed site",
       Screen::SiteAuthorization,
       false,
       false,
       false,
       true,
       {"Back", "Next"}},
      {"service: never Next", Screen::ServiceManagement, true, true, true, true, {"Back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installer state;
    state.screen = c.screen;
    if (c.ip) state.setup.ip = loopback();
    if (c.port) state.setup.port = 8443;
    state.setup.client_id_valid = c.client_id_valid;
    if (c.allowed_site) state.site.allowed_sites.push_back({"a.example.com", "key"});

    // can_move_on must agree with whether the view shows Next, so the state check and the drawn
    // row cannot drift apart.
    EXPECT_EQ(state.can_move_on(),
              std::find(c.buttons.begin(), c.buttons.end(), "Next") != c.buttons.end());
    const Element view = state.view();
    EXPECT_EQ(button_labels(navigation_row_of(view)), c.buttons);
  }
}

TEST(NavigationRow, BackSitsLeftNextRightWithTheirPaddingAndMessages) {
  Installer state;
  state.screen = Screen::SiteAuthorization;
  state.site.allowed_sites.push_back({"a.example.com", "key"});
  const Element view = state.view();

  const auto* row = navigation_row_of(view).as<Row>();
  ASSERT_NE(row, nullptr);
  // Three children: Back, a Space that fills the width, then Next. The filling Space is what
  // pushes Next to the right edge.
  ASSERT_EQ(row->children.size(), 3u);

  const auto* back = row->children[0].as<Button>();
  const auto* space = row->children[1].as<Space>();
  const auto* next_button = row->children[2].as<Button>();
  ASSERT_TRUE(back && space && next_button);
  EXPECT_EQ(back->label, "Back");
  EXPECT_EQ(back->on_press, Message{message::Back{}});
  EXPECT_EQ(next_button->label, "Next");
  EXPECT_EQ(next_button->on_press, Message{message::Next{}});
  for (const Button* button : {back, next_button}) {
    // Both buttons share the same padding and the default text size.
    EXPECT_EQ(button->padding, (Padding{12, 24, 12, 24}));
    EXPECT_EQ(button->text_size, kDefaultTextSize);
  }
  EXPECT_EQ(space->width, Length::Fill);
}

TEST(PageFrame, ScrollableContainerColumnWithPaddingAndSpacing20) {
  Installer state;
  const Element view = state.view();
  const auto* scrollable = view.as<Scrollable>();
  ASSERT_NE(scrollable, nullptr);
  const auto* container = scrollable->content->as<Container>();
  ASSERT_NE(container, nullptr);
  const auto* page = container->content->as<Column>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->padding, Padding::all(20));
  EXPECT_EQ(page->spacing, 20);
  // Content, then the navigation row.
  ASSERT_EQ(page->children.size(), 2u);
  EXPECT_NE(page->children[1].as<Row>(), nullptr);
}

TEST(PageFrame, BrowserErrorLineOpensEveryScreen) {
  for (Screen screen :
       {Screen::SetupInformation, Screen::SiteAuthorization, Screen::ServiceManagement}) {
    SCOPED_TRACE(std::string(title_text(screen)));
    Installer state;
    state.screen = screen;
    EXPECT_EQ(page_of(state.view()).children.size(), 2u) << "no error line without an error";

    // Once an error is set, a third child is put at the front of the page. It is a size 12 Danger
    // text that joins the fixed heading and the error with a newline.
    state.site.browser_error = "No such file or directory (os error 2)";
    const Element view = state.view();
    ASSERT_EQ(page_of(view).children.size(), 3u);
    const auto* line = page_of(view).children.front().as<Text>();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->content, "Failed to open browser\nNo such file or directory (os error 2)");
    EXPECT_EQ(line->size, 12);
    EXPECT_EQ(line->color, TextColor::Danger);
  }
}

// Back changes the screen and nothing else; the first screen has no previous.
TEST(BackMessage, ChangesOnlyTheScreen) {
  // Every section of the state is filled, so the whole-state comparison below catches any field
  // that Back might change besides the screen.
  Installer filled;
  filled.setup.client_id = "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6";
  filled.setup.client_id_valid = true;
  filled.setup.display_name = "Office";
  filled.setup.ip_input = "127.0.0.1";
  filled.setup.ip = loopback();
  filled.setup.port_input = "8443";
  filled.setup.port = 8443;
  filled.site.sites = {"a.example.com", "b.example.com"};
  filled.site.allowed_sites = {{"a.example.com", "key-a"}};
  filled.site.pending_sites = {"b.example.com"};
  filled.site.site_errors["b.example.com"] = "Failed";
  filled.setup.fetching_sites = true;
  filled.service.installing = true;

  struct Case {
    Screen from, to;
  };
  // Back on the first screen leaves it where it is, and the effect is still None.
  for (const Case c : {Case{Screen::SetupInformation, Screen::SetupInformation},
                       Case{Screen::SiteAuthorization, Screen::SetupInformation},
                       Case{Screen::ServiceManagement, Screen::SiteAuthorization}}) {
    SCOPED_TRACE(std::string(title_text(c.from)));
    Installer state = filled;
    state.screen = c.from;
    EXPECT_TRUE(state.update(message::Back{}).is<Effect::None>());

    Installer expected = filled;
    expected.screen = c.to;
    EXPECT_TRUE(state == expected);
  }
}

// Focus messages only return an effect; the state must compare equal to the copy taken before
// them.
TEST(FocusMessages, BecomeFocusMovesAndChangeNoState) {
  Installer state;
  state.setup.client_id = "abc";
  const Installer before = state;
  EXPECT_TRUE(state.update(message::FocusNext{}).is<Effect::FocusNext>());
  EXPECT_TRUE(state.update(message::FocusPrevious{}).is<Effect::FocusPrevious>());
  EXPECT_TRUE(state == before);
}

TEST(KeyboardSubscription, OnlyTabYieldsFocusMessages) {
  struct Case {
    KeyPress key;
    std::optional<Message> expected;
  };
  // The second field set to true turns Tab into FocusPrevious. Any other key gives no message,
  // whatever that field says.
  const std::vector<Case> cases = {
      {{KeyPress::Key::Tab, false}, Message{message::FocusNext{}}},
      {{KeyPress::Key::Tab, true}, Message{message::FocusPrevious{}}},
      {{KeyPress::Key::Other, false}, std::nullopt},
      {{KeyPress::Key::Other, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Installer::subscription(c.key), c.expected);
  }
}

// Each group of messages goes to its screen whatever screen is shown, so a
// result arriving after the user moved on is still applied there.
TEST(MessageRouting, ResultsReachTheirScreenWhateverIsShown) {
  struct Case {
    std::string name;
    Message message;
    std::function<bool(const Installer&)> applied;
  };
  // Each case names the field of the screen section that its message belongs to. The message is
  // sent while each of the three screens is shown in turn.
  const std::vector<Case> cases = {
      {"site list failure", message::SitesFetched{std::unexpected(std::string("e"))},
       [](const Installer& s) { return s.setup.fetch_sites_error == "e"; }},
      {"client id edit", message::ClientIdChanged{"x"},
       [](const Installer& s) { return s.setup.client_id == "x"; }},
      {"device code failure", message::DeviceCodeFetched{"a", std::unexpected(std::string("e"))},
       [](const Installer& s) { return s.site.site_errors.contains("a"); }},
      {"registration", message::NimbrelPosted{"a", api_request::CloudConnectResponseData{"k"}},
       [](const Installer& s) { return s.site.allowed_sites.size() == 1; }},
      {"browser failure", message::BrowserOpened{std::unexpected(std::string("e"))},
       [](const Installer& s) { return s.site.browser_error == "e"; }},
      {"installation failure", message::ServiceInstalled{std::unexpected(std::string("e"))},
       [](const Installer& s) { return s.service.service_error == "e"; }},
      {"status read", message::ServiceStatusRead{common::ConnectorServiceState::Paused},
       [](const Installer& s) {
         return s.service.service_status == common::ConnectorServiceState::Paused;
       }},
  };
  for (const Case& c : cases) {
    for (Screen shown :
         {Screen::SetupInformation, Screen::SiteAuthorization, Screen::ServiceManagement}) {
      SCOPED_TRACE(c.name + " on " + std::string(title_text(shown)));
      Installer state;
      state.screen = shown;
      // The returned effect is ignored here; only the change to the state is checked.
      state.update(c.message);
      EXPECT_TRUE(c.applied(state));
      // A result never changes the screen, even one that arrives for a screen the user has left.
      EXPECT_EQ(state.screen, shown);
    }
  }
}

// Next acts on the shown screen; what it does outside the window is left to
// the runtime as a call, so nothing has changed when update returns.
TEST(MessageRouting, NextGoesToTheShownScreenAsACallAndDoesNothingOnTheLast) {
  // This state meets all three setup conditions. The site state adds an allowed site, so Next is
  // allowed on both. The service state is a copy of the site state moved to the last screen.
  Installer setup;
  setup.setup.client_id_valid = true;
  setup.setup.ip = loopback();
  setup.setup.port = 8443;
  Installer sites = setup;
  sites.screen = Screen::SiteAuthorization;
  sites.site.allowed_sites.push_back({"a.example.com", "key"});
  Installer service = sites;
  service.screen = Screen::ServiceManagement;

  for (Installer* state : {&setup, &sites}) {
    SCOPED_TRACE(std::string(title_text(state->screen)));
    const Installer before = *state;
    // Next returns an Effect::Call and leaves the state as it was. Moving on happens only when the
    // runtime performs the call and feeds its answer back through update, as the test Runner does.
    EXPECT_TRUE(state->update(message::Next{}).is<Effect::Call>());
    EXPECT_TRUE(*state == before);
  }
  const Installer before = service;
  // On the last screen there is nowhere to go, so Next gives Effect::None and no change.
  EXPECT_TRUE(service.update(message::Next{}).is<Effect::None>());
  EXPECT_TRUE(service == before);
}

}  // namespace
}  // namespace nimbrel::installer::ui
