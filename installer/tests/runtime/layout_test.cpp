// The layout on its own, with a measure of round numbers: every character
// is half its font size wide, a line 1.25 times its size tall. The rules
// first, as a table of small trees, then the three screens of the real view
// with the sizes, paddings, spacings and alignments they state. Both windows
// apply these rectangles, so what holds here holds for both.
#include "layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/installer/ui/common.hpp"
#include "nimbrel/installer/ui/installer.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Element;
using ui::keyed;
using ui::Length;
using ui::Padding;
namespace message = ui::message;

// Fixed pixel frames the fake measure reports for controls; unlike text and the bar height, none
// of these is multiplied by the scale, so the expectations add them as they are at any scale.
constexpr int kButtonFrame = 6;  // both sides together
constexpr int kInputFrame = 4;
constexpr int kBarHeight = 18;
constexpr int kScrollBar = 16;

class FakeMeasure final : public Measure {
 public:
  explicit FakeMeasure(float scale = 1, bool bar_always_shown = false)
      : scale_(scale), bar_always_shown_(bar_always_shown) {}

  // Each '\n'-separated segment is measured on its own: the widest segment gives the width and the
  // line counts add up to the height. For example, "aaaaaaaaaa" at size 16 wrapped at 40 has an
  // advance of 8, so 5 characters fit per line, which gives 2 lines and an extent of 40 by 40.
  Extent text(std::string_view text, float size, std::optional<int> wrap_width) const override {
    const int advance = scaled(size / 2);
    const int line = scaled(size * 1.25f);
    Extent extent;
    std::size_t start = 0;
    // The condition is <= so that a segment after the last newline is still measured: empty text
    // counts as one line of height and zero width, and a trailing '\n' adds an empty line.
    while (start <= text.size()) {
      // find returns npos when no newline is left; the min turns that into the end of the text.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const int characters = static_cast<int>(end - start);
      int per_line = characters;
      // Characters that fit a line are rounded down and kept at least 1: a wrap width of 184 at
      // advance 8 fits 23, and a width narrower than one character still places one character per
      // line.
      if (wrap_width) per_line = std::max(1, *wrap_width / advance);
      // This is a rounded-up division. The inner max keeps an unwrapped empty segment (per_line 0)
      // from dividing by zero, and the outer max gives that segment one line.
      const int lines = std::max(1, (characters + per_line - 1) / std::max(1, per_line));
      extent.width = std::max(extent.width, std::min(characters, per_line) * advance);
      extent.height += lines * line;
      // After the last segment, end equals the size, so start passes it and the loop stops.
      start = end + 1;
    }
    return extent;
  }
  // Buttons and inputs get a fixed frame on both axes and a copyable text gets none. A progress
  // bar adds only a height, the one length here that is scaled.
  Extent frame(Control control) const override {
    switch (control) {
      case Control::Button:
        return {kButtonFrame, kButtonFrame};
      case Control::TextInput:
        return {kInputFrame, kInputFrame};
      case Control::SelectableText:
        return {0, 0};
      case Control::ProgressBar:
        return {0, scaled(kBarHeight)};
    }
    // Reached only by a Control value outside the listed cases; it adds no frame.
    return {};
  }
  // The bar takes width only when the content overflows, unless this measure stands for a toolkit
  // that always shows it.
  int scroll_bar_width(bool overflowing) const override {
    return overflowing || bar_always_shown_ ? kScrollBar : 0;
  }
  // Rounds to the nearest pixel, with halves going away from zero: at 1.5 the button's vertical
  // padding of 5 becomes 7.5 and then 8.
  int scaled(float length) const override { return static_cast<int>(std::lround(length * scale_)); }

 private:
  float scale_;
  bool bar_always_shown_;
};

// The name an element shows: a text's content, a button's label, an
// input's placeholder, a copyable text's text, a bar's name.
std::string name_of(const Element& element) {
  // Kinds are tried in this order and the first match gives the name; layout boxes such as rows
  // and columns have none.
  if (const auto* text = element.as<ui::Text>()) return text->content;
  if (const auto* button = element.as<ui::Button>()) return button->label;
  if (const auto* input = element.as<ui::TextInput>()) return input->placeholder;
  if (const auto* selectable = element.as<ui::SelectableText>()) return selectable->text;
  if (const auto* bar = element.as<ui::ProgressBar>()) return bar->name;
  return {};
}

// Children are listed in the order the layout's Placed children use, so the two trees can be
// walked side by side. A container or scrollable has exactly one child, a row or column has all of
// its children, and any other element has none.
std::vector<const Element*> children_of(const Element& element) {
  std::vector<const Element*> out;
  if (const auto* column = element.as<ui::Column>()) {
    for (const Element& child : column->children) out.push_back(&child);
  } else if (const auto* row = element.as<ui::Row>()) {
    for (const Element& child : row->children) out.push_back(&child);
  } else if (const auto* container = element.as<ui::Container>()) {
    out.push_back(&container->content.get());
  } else if (const auto* scrollable = element.as<ui::Scrollable>()) {
    out.push_back(&scrollable->content.get());
  }
  return out;
}

// The first element in tree order that `matches`, with its place.
struct Found {
  // Both pointers are null when nothing matched.
  const Element* element = nullptr;
  const Placed* placed = nullptr;
};
// A depth-first search that tests the parent before its children, so a match that encloses another
// match wins, and the first sibling's subtree is searched fully before the next.
Found find(const Element& element, const Placed& placed,
           const std::function<bool(const Element&)>& matches) {
  if (matches(element)) return {&element, &placed};
  const std::vector<const Element*> children = children_of(element);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a void function.
  // The loop below stops at the shorter list, so a mismatch is reported without reading past
  // either list.
  EXPECT_EQ(children.size(), placed.children.size()) << "one place per child, in order";
  for (std::size_t i = 0; i < children.size() && i < placed.children.size(); ++i) {
    // Returns as soon as a subtree yields a match; later siblings are not searched.
    if (Found found = find(*children[i], placed.children[i], matches); found.element) return found;
  }
  return {};
}

// On a miss this records a failure and gives a default Rect, so the test goes on and reports its
// other mismatches too.
Rect rect_named(const Element& root, const Placed& placed, std::string_view name) {
  const Found found =
      find(root, placed, [&](const Element& element) { return name_of(element) == name; });
  EXPECT_NE(found.element, nullptr) << "nothing shows \"" << name << "\"";
  return found.placed != nullptr ? found.placed->rect : Rect{};
}

// Matches the element's key rather than what it shows, for boxes that show nothing themselves.
Rect rect_keyed(const Element& root, const Placed& placed, std::string_view key) {
  const Found found =
      find(root, placed, [&](const Element& element) { return element.key == key; });
  EXPECT_NE(found.element, nullptr) << "nothing keyed \"" << key << "\"";
  return found.placed != nullptr ? found.placed->rect : Rect{};
}

}  // namespace

// Prints a failing Rect as {x, y, width, height}. It is kept outside the unnamed namespace so that
// gtest's lookup by argument type finds it next to Rect.
void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "{" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << "}";
}

namespace {

// Edges are exclusive: bottom and right are the first pixel past the rectangle, where a following
// sibling begins when the spacing is 0.
int bottom(const Rect& rect) {
  return rect.y + rect.height;
}
int right(const Rect& rect) {
  return rect.x + rect.width;
}

ui::Text text(std::string content, float size = ui::kDefaultTextSize) {
  return ui::Text{.content = std::move(content), .size = size};
}
// Gives the button a message so it counts as pressable; the default padding is 10 at each side and
// 5 above and below.
ui::Button button(std::string label, Padding padding = ui::kDefaultButtonPadding) {
  return ui::Button{.label = std::move(label), .on_press = message::Next{}, .padding = padding};
}
// The input handler only makes the input editable; the message it returns plays no part in layout.
ui::TextInput input(std::string placeholder) {
  return ui::TextInput{.placeholder = std::move(placeholder),
                       .on_input = [](std::string value) -> ui::Message {
                         return message::PortChanged{std::move(value)};
                       }};
}
// A space whose width is Fill, which takes a share of a row's spare width.
Element fill() {
  return ui::Space{.width = Length::Fill};
}

// ---- The rules ---------------------------------------------------------------

struct RuleCase {
  std::string name;
  Element tree;
  // The window size handed to lay_out for this case.
  Extent window;
  // What shows this name (or is keyed so) lies here.
  std::vector<std::pair<std::string, Rect>> expected;
  // The factor the FakeMeasure multiplies text, padding and spacing by.
  float scale = 1;
};

// Names each case only by its name, so a failing case is easy to find in the output.
void PrintTo(const RuleCase& rule, std::ostream* out) {
  *out << rule.name;
}

class LayoutRules : public testing::TestWithParam<RuleCase> {};

TEST_P(LayoutRules, PlacesEveryElement) {
  const RuleCase& rule = GetParam();
  const FakeMeasure measure(rule.scale);
  // At the top of a page, so that each tree is as tall as it needs.
  const Element page = ui::Column{.children = {rule.tree}};
  // The result mirrors the page element by element, which is what lets find walk both trees
  // together.
  const Placed placed = lay_out(page, rule.window, measure);
  for (const auto& [name, rect] : rule.expected) {
    // An expected entry names either a key or what an element shows; the first element in tree
    // order that matches either one is checked.
    const Found found = find(page, placed, [&](const Element& element) {
      return element.key == name || name_of(element) == name;
    });
    // ASSERT stops the case here, so a missing element's null place is never dereferenced.
    ASSERT_NE(found.element, nullptr) << name;
    // For example, in the shared-width case the inside is 224 - 24 = 200 wide, the button takes 42
    // and the column and space get 79 each. The column's one line then sits at 12 + (36 - 20) / 2
    // = 20, and the button starts at 12 + 79 + 79 = 170.
    EXPECT_EQ(found.placed->rect, rect) << name;
  }
}

// At size 16 a character is 8 wide and a line 20 tall; a default button is
// its label, 10 and 10 at the sides, 5 and 5 above and below, and its frame
// of 6: "OK" is 16 + 20 + 6 = 42 wide and 20 + 10 + 6 = 36 tall.
INSTANTIATE_TEST_SUITE_P(
    Layout, LayoutRules,
    testing::Values(
        RuleCase{.name = "ColumnStacksItsChildrenInsideItsPaddingSpacingApart",
                 .tree = ui::Column{.children = {text("one"), text("two")},
                                    .spacing = 6,
                                    .padding = Padding::all(10)},
                 .window = {400, 300},
                 .expected = {{"one", {10, 10, 380, 20}}, {"two", {10, 36, 380, 20}}}},
        RuleCase{
            .name = "ColumnPaddingIsPerSide",
            .tree = ui::Column{.children = {text("one")},
                               .spacing = 0,
                               .padding = Padding{.top = 1, .right = 2, .bottom = 3, .left = 4}},
            .window = {100, 100},
            .expected = {{"one", {4, 1, 94, 20}}}},
        RuleCase{.name = "ButtonsQrCodesAndBarsKeepTheirOwnWidthInAColumn",
                 .tree = ui::Column{.children = {button("OK"), input("field"),
                                                 ui::ProgressBar{.name = "bar", .width = 120}},
                                    .spacing = 0,
                                    .padding = {}},
                 .window = {400, 300},
                 .expected = {{"OK", {0, 0, 42, 36}},
                              {"field", {0, 36, 400, 34}},
                              {"bar", {0, 70, 120, kBarHeight}}}},
        RuleCase{
            .name = "ACopyableTextIsALineInItsPaddingFramedAsAnInputWhenBordered",
            .tree = ui::Column{.children = {ui::SelectableText{.text = "plain"},
                                            ui::SelectableText{.text = "framed",
                                                               .style = {.border_width = 1}}},
                               .spacing = 0,
                               .padding = {}},
            .window = {400, 300},
            .expected = {{"plain", {0, 0, 400, 30}}, {"framed", {0, 30, 400, 30 + kInputFrame}}}},
        RuleCase{.name = "AFillSpacePutsWhatFollowsItAtTheRightEdge",
                 .tree = ui::Row{.children = {button("Back"), fill(), button("Next")},
                                 .spacing = 0,
                                 .padding = {}},
                 .window = {300, 100},
                 .expected = {{"Back", {0, 0, 58, 36}}, {"Next", {242, 0, 58, 36}}}},
        RuleCase{
            .name = "WithoutAFillSpaceARowsChildrenKeepTheirWidthsAtTheLeft",
            .tree = ui::Row{.children = {button("A"), button("B")}, .spacing = 20, .padding = {}},
            .window = {300, 100},
            .expected = {{"A", {0, 0, 34, 36}}, {"B", {54, 0, 34, 36}}}},
        RuleCase{.name = "BoxesInputsAndFillSpacesShareTheSpareWidthEvenly",
                 .tree = ui::Row{.children = {keyed("left", ui::Column{.children = {text("ab")}}),
                                              fill(), button("OK")},
                                 .spacing = 0,
                                 .padding = Padding::all(12)},
                 .window = {224, 100},
                 // 200 inside, 42 for the button, 79 each for the column and the space.
                 .expected = {{"left", {12, 20, 79, 20}}, {"OK", {170, 12, 42, 36}}}},
        RuleCase{.name = "ARowCentresItsChildrenInItsHeight",
                 .tree = ui::Row{.children = {text("name"), fill(), button("OK")},
                                 .spacing = 20,
                                 .padding = {}},
                 .window = {200, 100},
                 .expected = {{"name", {0, 8, 32, 20}}, {"OK", {158, 0, 42, 36}}}},
        RuleCase{.name = "TextsGiveUpRoomAndWrapWhenARowIsTooNarrow",
                 .tree = ui::Row{.children = {text("aaaaaaaaaa"), button("OK")},
                                 .spacing = 0,
                                 .padding = {}},
                 .window = {82, 100},
                 // 80 + 42 wanted in 82: the text gives up 40 and wraps onto two lines.
                 .expected = {{"aaaaaaaaaa", {0, 0, 40, 40}}, {"OK", {40, 2, 42, 36}}}},
        RuleCase{.name = "AContainerPutsItsContentInsideItsPadding",
                 .tree = ui::Container{.content = text("in"), .padding = Padding::symmetric(3, 7)},
                 .window = {100, 50},
                 .expected = {{"in", {7, 3, 86, 20}}}},
        RuleCase{.name = "LengthsOfTheViewAreScaledFontsByTheMeasure",
                 .tree = ui::Column{.children = {text("one"), button("OK")},
                                    .spacing = 10,
                                    .padding = Padding::all(20)},
                 .window = {400, 300},
                 // At 1.5: padding 30, spacing 15, a line 30, a character 12, the
                 // button's padding 8 above and below and 15 at the sides.
                 .expected = {{"one", {30, 30, 340, 30}}, {"OK", {30, 75, 60, 52}}},
                 .scale = 1.5f}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// With content that fits, no bar is taken and the content is stretched to the whole area. With
// eight lines of 20 (160 in an area of 100), the bar's 16 is taken from the width.
TEST(LayoutScrolling, AScrollAreaShowsNoBarUntilItsContentOverflows) {
  const FakeMeasure measure;
  const Element short_page =
      ui::Scrollable{.content = ui::Column{.children = {text("line")}, .spacing = 0}};
  const Placed fits = lay_out(short_page, {200, 100}, measure);
  EXPECT_EQ(fits.rect, (Rect{0, 0, 200, 100}));
  // The content fills the area, however little it holds.
  EXPECT_EQ(fits.children.at(0).rect, (Rect{0, 0, 200, 100}));
  // content_height is what the content needs (one line, 20), not the 100 it was stretched to.
  EXPECT_EQ(fits.content_height, 20);

  ui::Column long_column{.children = {}, .spacing = 0};
  for (int i = 0; i < 8; ++i) long_column.children.emplace_back(text("line " + std::to_string(i)));
  const Element long_page = ui::Scrollable{.content = std::move(long_column)};
  const Placed overflows = lay_out(long_page, {200, 100}, measure);
  // The content keeps its full height of 160 rather than being clipped to the area's 100;
  // scrolling is left to the window.
  EXPECT_EQ(overflows.children.at(0).rect, (Rect{0, 0, 200 - kScrollBar, 160}));
  EXPECT_EQ(overflows.content_height, 160);
  // The content's own coordinates: the last line at its place before any scrolling.
  EXPECT_EQ(overflows.children.at(0).children.at(7).rect, (Rect{0, 140, 200 - kScrollBar, 20}));
}

// Even a single line that fits loses the bar's width when the toolkit always shows its bar.
TEST(LayoutScrolling, AToolkitThatAlwaysShowsItsBarGetsThatWidthLess) {
  const FakeMeasure measure(1, /*bar_always_shown=*/true);
  const Element page = ui::Scrollable{.content = ui::Column{.children = {text("line")}}};
  EXPECT_EQ(lay_out(page, {200, 100}, measure).children.at(0).rect,
            (Rect{0, 0, 200 - kScrollBar, 100}));
}

// Wrapping and the bar depend on each other. At 200 wide the content is 20 + 5 × 20 = 120, more
// than 100, so the bar is taken and the content is measured again at 184.
TEST(LayoutScrolling, TextsWrapAtTheWidthLeftBesideTheBar) {
  const FakeMeasure measure;
  // 25 characters: 200 wide, one line at 200, two at 184.
  ui::Column column{.children = {text(std::string(25, 'x'))}, .spacing = 0};
  for (int i = 0; i < 5; ++i) column.children.emplace_back(text("line"));
  const Element page = ui::Scrollable{.content = std::move(column)};
  const Placed placed = lay_out(page, {200, 100}, measure);
  // At 184 only 23 characters fit a line, so the 25 characters take two lines; the content is 40 +
  // 5 × 20 = 140 tall.
  EXPECT_EQ(placed.children.at(0).children.at(0).rect, (Rect{0, 0, 184, 40}));
  EXPECT_EQ(placed.content_height, 140);
}

// ---- The screens -------------------------------------------------------------

constexpr Extent kWindow{1024, 768};

// Keeps the view next to its placement, because lookups walk both trees together and need the
// exact element tree that was laid out.
struct Screen {
  Element view;
  Placed placed;
};

// Lays out the installer's current view in a 1024 by 768 window.
Screen lay_out_screen(const ui::Installer& state, const Measure& measure = FakeMeasure()) {
  Screen screen{state.view(), {}};
  screen.placed = lay_out(screen.view, kWindow, measure);
  return screen;
}

// Fills each setup field both as typed text and as its parsed value, with the client id marked
// valid, as the later screens' states require.
ui::Installer filled_setup() {
  ui::Installer state;
  state.setup.client_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  state.setup.client_id_valid = true;
  state.setup.ip_input = "127.0.0.1";
  state.setup.ip = common::IpAddr::parse("127.0.0.1").value();
  state.setup.port_input = "8443";
  state.setup.port = 8443;
  return state;
}

// Checks the three screens in turn, each state built by the lambda below. A failure is labelled
// with the screen's enum value as a number.
TEST(LayoutScreens, EveryScreenSitsInAPageOfPadding20WithItsNavigationRowBelow) {
  for (const ui::Installer& state : [] {
         ui::Installer setup = filled_setup();
         ui::Installer sites = filled_setup();
         sites.screen = ui::Screen::SiteAuthorization;
         sites.site.sites = {"a.example"};
         sites.site.allowed_sites = {common::AllowedSites{.fqdn = "a.example", .public_key = "k"}};
         ui::Installer service = filled_setup();
         service.screen = ui::Screen::ServiceManagement;
         return std::vector<ui::Installer>{setup, sites, service};
       }()) {
    SCOPED_TRACE(static_cast<int>(state.screen));
    const Screen screen = lay_out_screen(state);
    // The placed root's first child is the page; it has the window's full size because none of
    // these screens overflows.
    const Rect page = screen.placed.children.at(0).rect;
    EXPECT_EQ(page, (Rect{0, 0, 1024, 768})) << "the page fills the window when nothing scrolls";
    // Each screen keys its content box differently, so the key is picked from the screen being
    // checked.
    const Rect content = rect_keyed(screen.view, screen.placed,
                                    state.screen == ui::Screen::SetupInformation    ? "setup"
                                    : state.screen == ui::Screen::SiteAuthorization ? "sites"
                                                                                    : "service");
    EXPECT_EQ(content.x, 20);
    EXPECT_EQ(content.y, 20);
    EXPECT_EQ(content.width, 1024 - 40);
    const Rect navigation = rect_keyed(screen.view, screen.placed, "navigation");
    EXPECT_EQ(navigation.y, bottom(content) + 20) << "spacing 20 in the page";
    EXPECT_EQ(navigation.x, 20);
    EXPECT_EQ(navigation.width, 1024 - 40);
  }
}

// Back and Next use a padding of 24 at the sides and 12 above and below.
TEST(LayoutScreens, BackSitsAtTheLeftEdgeAndNextAtTheRightWithPadding12And24) {
  ui::Installer state = filled_setup();
  state.screen = ui::Screen::SiteAuthorization;
  state.site.sites = {"a.example"};
  state.site.allowed_sites = {common::AllowedSites{.fqdn = "a.example", .public_key = "k"}};
  const Screen screen = lay_out_screen(state);
  const Rect back = rect_named(screen.view, screen.placed, "Back");
  const Rect next = rect_named(screen.view, screen.placed, "Next");
  // A label of 4 characters (32) with 24 at each side and the frame; a line
  // with 12 above and below and the frame.
  EXPECT_EQ(back.width, 32 + 48 + kButtonFrame);
  EXPECT_EQ(back.height, 20 + 24 + kButtonFrame);
  EXPECT_EQ(next.width, back.width);
  EXPECT_EQ(back.x, 20);
  // Next's right edge is at 1004, inside the page's right padding.
  EXPECT_EQ(right(next), 1024 - 20);
  EXPECT_EQ(back.y, next.y);
}

// Uses an unfilled state whose only status is a save error, so the first line shown is that
// two-line status.
TEST(LayoutScreens, SetupInputsSpanTheColumnWithIndicatorsSpacing6AndGroupsSpacing16) {
  ui::Installer state;
  state.setup.save_config_error = ui::SaveFailure{.text = "disk full"};
  const Screen screen = lay_out_screen(state);
  const Rect status =
      rect_named(screen.view, screen.placed, "Failed to save config file\ndisk full");
  // Size 12: a line is 15 tall; the error has two.
  EXPECT_EQ(status, (Rect{20, 20, 984, 30}));
  const Rect name =
      rect_named(screen.view, screen.placed, "Name to show in Quorvane Cloud Application's admin");
  // An input is a line, its padding of 5 above and below and its frame.
  EXPECT_EQ(name, (Rect{20, bottom(status) + 16, 984, 20 + 10 + kInputFrame}));
  const Rect client_id =
      rect_named(screen.view, screen.placed, "Client Id that was provided to you");
  EXPECT_EQ(client_id, (Rect{20, bottom(name) + 16, 984, name.height}));
  const Rect counter = rect_named(screen.view, screen.placed, "0/36");
  // The indicator line is the width of the column and one size-12 line tall, 6 below its input.
  EXPECT_EQ(counter, (Rect{20, bottom(client_id) + 6, 984, 15}));
  const Rect ip = rect_named(screen.view, screen.placed, "IP to listen on");
  EXPECT_EQ(ip.y, bottom(counter) + 16);
  // A group without an indicator line is its input alone.
  const Rect port = rect_named(screen.view, screen.placed, "Port to listen on");
  EXPECT_EQ(port.y, bottom(ip) + 16);
  // No Back on the first screen, and no Next until the fields are valid.
  const Found back = find(screen.view, screen.placed,
                          [](const Element& element) { return element.as<ui::Button>(); });
  EXPECT_EQ(back.element, nullptr);
}

// Two sites, neither pending, so each one shows only its header.
TEST(LayoutScreens, SiteHeadersHavePadding12AndSpacing20WithTheButtonAtTheRight) {
  ui::Installer state = filled_setup();
  state.screen = ui::Screen::SiteAuthorization;
  state.site.sites = {"a.example", "b.example"};
  const Screen screen = lay_out_screen(state);
  const Rect title =
      rect_named(screen.view, screen.placed, "Setup each site that needs internal access");
  EXPECT_EQ(title, (Rect{20, 20, 984, 30})) << "size 24: a line of 30";
  // "a.example" is the key of the site's box here, while rect_named below finds the text showing
  // the same host name.
  const Rect list = rect_keyed(screen.view, screen.placed, "a.example");
  // The list has padding 12 and lies 16 below the title.
  EXPECT_EQ(list.x, 20 + 12);
  // 20 + 30 + 16 + 12 = 78.
  EXPECT_EQ(list.y, bottom(title) + 16 + 12);
  EXPECT_EQ(list.width, 984 - 24);
  const Rect host = rect_named(screen.view, screen.placed, "a.example");
  const Rect authorize = rect_named(screen.view, screen.placed, "Authorize");
  // The header row's padding 12 on every side; the button as tall as the row
  // inside its padding, the host name centred beside it.
  EXPECT_EQ(host.x, list.x + 12);
  EXPECT_EQ(right(authorize), right(list) - 12);
  EXPECT_EQ(authorize.y, list.y + 12);
  // Integer division rounds the centring offset down, as the layout is expected to.
  EXPECT_EQ(host.y, authorize.y + (authorize.height - host.height) / 2);
  const Rect second = rect_keyed(screen.view, screen.placed, "b.example");
  // A header is its button and padding 12 above and below; sites are 6 apart.
  EXPECT_EQ(second.y, list.y + authorize.height + 24 + 6);
}

// A pending site with a device code and a QR code, so the site shows its instructions and the code
// below the header.
TEST(LayoutScreens, InstructionsHavePadding12TheQrCodeItsCellsAndOpenBrowserAtTheRight) {
  ui::Installer state = filled_setup();
  state.screen = ui::Screen::SiteAuthorization;
  state.site.sites = {"a.example"};
  state.site.pending_sites = {"a.example"};
  state.site.device_codes["a.example"] = api_request::DeviceCodeAuthorizationResponse{
      .device_code = "d", .user_code = "ABCD-EFGH", .verification_uri = "https://a.example/device"};
  const auto qr = ui::encode_qr_code("https://a.example/device?code=ABCD-EFGH");
  // Stops the test if encoding fails, since the expectations below read the code's size.
  ASSERT_TRUE(qr);
  state.site.qr_codes["a.example"] = *qr;
  const Screen screen = lay_out_screen(state);

  const Rect header = rect_keyed(screen.view, screen.placed, "header");
  const Rect codes = rect_keyed(screen.view, screen.placed, "codes");
  EXPECT_EQ(codes.y, bottom(header) + 12) << "the site's parts are 12 apart";
  const Rect visit =
      rect_named(screen.view, screen.placed, "Using a browser on this device or another visit");
  EXPECT_EQ(visit.x, codes.x + 12);
  EXPECT_EQ(visit.y, codes.y + 12);
  EXPECT_EQ(visit.height, 20) << "size 16";
  const Rect uri = rect_named(screen.view, screen.placed, "https://a.example/device");
  // A copyable text is a line with padding 5 all round, right under the line above.
  EXPECT_EQ(uri, (Rect{visit.x, bottom(visit), visit.width, 30}));
  const Rect enter = rect_named(screen.view, screen.placed, "and enter the code");
  EXPECT_EQ(enter.y, bottom(uri));
  const Rect code = rect_named(screen.view, screen.placed, "ABCD-EFGH");
  EXPECT_EQ(bottom(code), bottom(codes) - 12);
  const Rect open = rect_named(screen.view, screen.placed, "Open Browser");
  EXPECT_EQ(right(open), right(codes) - 12);
  // The integer offset centres Open Browser in the codes row, rounded down.
  EXPECT_EQ(open.y, codes.y + (codes.height - open.height) / 2) << "centred in the row";

  const Rect qr_rect = rect_keyed(screen.view, screen.placed, "qr");
  // Each QR cell is drawn 4 pixels square, so a code of n cells is 4n by 4n.
  EXPECT_EQ(qr_rect, (Rect{codes.x, bottom(codes) + 16, qr->size * 4, qr->size * 4}))
      << "16 below the codes, at the left, 4 pixels a cell";
}

// A running service with an error, so the title, error line, status line and action row all show.
TEST(LayoutScreens, ServiceButtonsKeepTheirWidths20ApartWithPadding12AboveAndBelow) {
  ui::Installer state = filled_setup();
  state.screen = ui::Screen::ServiceManagement;
  state.service.service_status = common::ConnectorServiceState::Running;
  state.service.service_error = "Failed to start service: Timed out";
  const Screen screen = lay_out_screen(state);
  const Rect title = rect_named(screen.view, screen.placed, "Service Management");
  EXPECT_EQ(title, (Rect{20, 20, 984, 30}));
  const Rect error =
      rect_named(screen.view, screen.placed, "Installer failed Failed to start service: Timed out");
  EXPECT_EQ(error.height, 15) << "size 12";
  const Rect status = rect_named(screen.view, screen.placed, "status: Running");
  EXPECT_EQ(status.height, 20) << "the default size";
  const Rect check = rect_named(screen.view, screen.placed, "Check Service Status");
  const Rect stop = rect_named(screen.view, screen.placed, "Stop Service");
  const Rect uninstall = rect_named(screen.view, screen.placed, "Uninstall Service");
  EXPECT_EQ(check.x, 20);
  // 186 wide: "Check Service Status" is 20 characters of 8, plus the default side padding of 2 ×
  // 10 and the frame of 6.
  EXPECT_EQ(check.width, 20 * 8 + 20 + kButtonFrame) << "its label and the default padding";
  EXPECT_EQ(stop.x, right(check) + 20);
  EXPECT_EQ(uninstall.x, right(stop) + 20);
  // The lines follow each other with no spacing; the action row's padding
  // of 12 lies above and below the buttons and none at its sides.
  EXPECT_EQ(error.y, bottom(title));
  EXPECT_EQ(status.y, bottom(error));
  EXPECT_EQ(check.y, bottom(status) + 12);
  const Rect content = rect_keyed(screen.view, screen.placed, "service");
  // The content box ends 12 below the buttons, at the bottom of the action row's padding.
  EXPECT_EQ(bottom(content), bottom(check) + 12);
}

// Halfway through a download, so the progress bar and its byte count show.
TEST(LayoutScreens, TheDownloadBarKeepsItsWidthWithItsBytes8ToTheRight) {
  ui::Installer state = filled_setup();
  state.screen = ui::Screen::ServiceManagement;
  state.service.installing = true;
  state.service.install_progress =
      common::InstallProgress{.step = common::InstallProgress::Step::Download,
                              .download = common::DownloadProgress{.received = 512, .total = 1024}};
  const Screen screen = lay_out_screen(state);
  const Rect bar = rect_keyed(screen.view, screen.placed, "bar");
  const Rect bytes = rect_keyed(screen.view, screen.placed, "bytes");
  // The bar keeps a width of 320 instead of filling the row, and its height is the measure's bar
  // height at scale 1.
  EXPECT_EQ(bar.width, 320);
  EXPECT_EQ(bar.height, kBarHeight);
  EXPECT_EQ(bar.x, 20);
  EXPECT_EQ(bytes.x, right(bar) + 8);
  const Rect installing = rect_named(screen.view, screen.placed, "Installing service...");
  EXPECT_EQ(installing.y, 20 + 30 + 12) << "below the title, inside the row's padding";
}

}  // namespace
}  // namespace nimbrel::installer::runtime
