// The frame every screen shares: titles, the navigation row, the browser error
// line, Back, the focus moves, the keyboard subscription and message routing.
#include <gtest/gtest.h>

#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/element_query.hpp"

namespace nimbrel::installer::ui {
namespace {

using testing::button_labels;

common::IpAddr loopback() {
  return *common::IpAddr::parse("127.0.0.1");
}

// The page column inside the scroll area and its container.
const Column& page_of(const Element& view) {
  return *view.as<Scrollable>()->content->as<Container>()->content->as<Column>();
}

// The navigation row is the page's last child on every screen.
const Element& navigation_row_of(const Element& view) {
  return page_of(view).children.back();
}

TEST(ScreenOrder, NextAndPreviousWalkTheThreeScreensInOrder) {
  struct Case {
    Screen screen;
    std::optional<Screen> next;
    std::optional<Screen> previous;
    std::string_view title;
  };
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
    if (c.ip) state.ip = loopback();
    if (c.port) state.port = 8443;
    state.client_id_valid = c.client_id_valid;
    if (c.allowed_site) state.allowed_sites.push_back({"a.example.com", "key"});

    EXPECT_EQ(state.can_move_on(),
              std::find(c.buttons.begin(), c.buttons.end(), "Next") != c.buttons.end());
    const Element view = state.view();
    EXPECT_EQ(button_labels(navigation_row_of(view)), c.buttons);
  }
}

TEST(NavigationRow, BackSitsLeftNextRightWithTheirPaddingAndMessages) {
  Installer state;
  state.screen = Screen::SiteAuthorization;
  state.allowed_sites.push_back({"a.example.com", "key"});
  const Element view = state.view();

  const auto* row = navigation_row_of(view).as<Row>();
  ASSERT_NE(row, nullptr);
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

    state.browser_error = "No such file or directory (os error 2)";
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
  Installer filled;
  filled.client_id = "6f1c2b1e-3a4d-4c5e-9f60-718293a4b5c6";
  filled.client_id_valid = true;
  filled.display_name = "Office";
  filled.ip_input = "127.0.0.1";
  filled.ip = loopback();
  filled.port_input = "8443";
  filled.port = 8443;
  filled.sites = {"a.example.com", "b.example.com"};
  filled.allowed_sites = {{"a.example.com", "key-a"}};
  filled.pending_sites = {"b.example.com"};
  filled.site_errors["b.example.com"] = "Failed";
  filled.fetching_sites = true;
  filled.installing = true;

  struct Case {
    Screen from, to;
  };
  for (const Case c : {Case{Screen::SetupInformation, Screen::SetupInformation},
                       Case{Screen::SiteAuthorization, Screen::SetupInformation},
                       Case{Screen::ServiceManagement, Screen::SiteAuthorization}}) {
    SCOPED_TRACE(std::string(title_text(c.from)));
    Installer state = filled;
    state.screen = c.from;
    const Command command = state.update(message::Back{});
    EXPECT_EQ(command.kind(), Command::Kind::None);

    Installer expected = filled;
    expected.screen = c.to;
    EXPECT_TRUE(state == expected);
  }
}

TEST(FocusMessages, BecomeFocusCommandsAndChangeNoState) {
  Installer state;
  state.client_id = "abc";
  const Installer before = state;
  EXPECT_EQ(state.update(message::FocusNext{}).kind(), Command::Kind::FocusNext);
  EXPECT_EQ(state.update(message::FocusPrevious{}).kind(), Command::Kind::FocusPrevious);
  EXPECT_TRUE(state == before);
}

TEST(KeyboardSubscription, OnlyTabYieldsFocusMessages) {
  struct Case {
    KeyPress key;
    std::optional<Message> expected;
  };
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

// Task results go to the screen that started them whatever screen is shown,
// so a result arriving after Back is still applied.
TEST(MessageRouting, ResultsReachTheirScreenWhateverIsShown) {
  struct Case {
    std::string name;
    Message message;
    std::optional<Screen> handler;
  };
  const std::vector<Case> results = {
      {"site list", message::SitesFetched{std::vector<std::string>{"a"}}, Screen::SetupInformation},
      {"client id edit", message::ClientIdChanged{"x"}, Screen::SetupInformation},
      {"device code", message::DeviceCodeFetched{"a", std::unexpected(std::string("e"))},
       Screen::SiteAuthorization},
      {"token", message::DeviceCodeAccessTokenFetched{"a", std::unexpected(std::string("e"))},
       Screen::SiteAuthorization},
      {"registration", message::NimbrelPosted{"a", std::unexpected(std::string("e"))},
       Screen::SiteAuthorization},
      {"browser", message::OpenBrowser{"https://a"}, Screen::SiteAuthorization},
      {"installation", message::ServiceInstalled{{}}, Screen::ServiceManagement},
      {"status check", message::CheckServiceStatus{}, Screen::ServiceManagement},
      {"back is the frame's", message::Back{}, std::nullopt},
      {"focus is the frame's", message::FocusNext{}, std::nullopt},
  };
  for (const Case& c : results) {
    for (Screen shown :
         {Screen::SetupInformation, Screen::SiteAuthorization, Screen::ServiceManagement}) {
      SCOPED_TRACE(c.name + " on " + std::string(title_text(shown)));
      EXPECT_EQ(handler_screen(c.message, shown), c.handler);
    }
  }
}

TEST(MessageRouting, NextGoesToTheShownScreenAndDoesNothingOnTheLast) {
  EXPECT_EQ(handler_screen(message::Next{}, Screen::SetupInformation), Screen::SetupInformation);
  EXPECT_EQ(handler_screen(message::Next{}, Screen::SiteAuthorization), Screen::SiteAuthorization);
  EXPECT_EQ(handler_screen(message::Next{}, Screen::ServiceManagement), std::nullopt);

  Installer state;
  state.screen = Screen::ServiceManagement;
  const Installer before = state;
  EXPECT_EQ(state.update(message::Next{}).kind(), Command::Kind::None);
  EXPECT_TRUE(state == before);
}

}  // namespace
}  // namespace nimbrel::installer::ui
