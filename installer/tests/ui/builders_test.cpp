// The widget builders the screens share, and the palette behind their roles.
#include <gtest/gtest.h>

#include "nimbrel/installer/ui/common.hpp"

namespace nimbrel::installer::ui {
namespace {

// The button's message is compared by value with one built afresh from the same site, so on_press
// must hold its own copy of the AuthorizeSite, not refer back to the argument.
TEST(LabeledActionButton, ShowsTheLabelAtDefaultSizeAndSendsACopyOfTheMessage) {
  const Button button = labeled_action_button("Authorize", message::AuthorizeSite{"a.example.com"});
  EXPECT_EQ(button.label, "Authorize");
  EXPECT_EQ(button.text_size, 16);
  EXPECT_EQ(button.padding, kDefaultButtonPadding);
  ASSERT_TRUE(button.on_press.has_value());
  EXPECT_EQ(*button.on_press, Message{message::AuthorizeSite{"a.example.com"}});
}

TEST(StatusMessage, Size12InSuccessOrDangerColour) {
  struct Case {
    bool success;
    TextColor color;
  };
  // Each case pairs the success flag with the colour it must give: true gives Success, false gives
  // Danger.
  for (const Case c : {Case{true, TextColor::Success}, Case{false, TextColor::Danger}}) {
    const std::string owned_source = "Valid IP";
    const std::string borrowed = owned_source;
    const std::string_view view = borrowed;
    // The same text is passed three ways (an owned string moved in, a string_view onto a local
    // string, and a literal). Every form must yield the same content, size 12 and the case's
    // colour.
    const std::vector<Text> forms = {status_message(std::string(owned_source), c.success),
                                     status_message(view, c.success),
                                     status_message("Valid IP", c.success)};
    for (const Text& text : forms) {
      EXPECT_EQ(text.content, "Valid IP");
      EXPECT_EQ(text.size, 12);
      EXPECT_EQ(text.color, c.color);
    }
  }
}

TEST(SelectableText, ReadOnlyFieldWithPadding5AndPaletteStyleWithoutBorder) {
  const SelectableText field = selectable_text("https://a.example.com/device");
  EXPECT_EQ(field.text, "https://a.example.com/device");
  EXPECT_EQ(field.padding, Padding::all(5));
  EXPECT_EQ(field.style.background, PaletteRole::BackgroundBase);
  EXPECT_EQ(field.style.value, PaletteRole::BackgroundBaseText);
  EXPECT_EQ(field.style.placeholder, PaletteRole::BackgroundStrong);
  EXPECT_EQ(field.style.icon, PaletteRole::BackgroundWeakText);
  EXPECT_EQ(field.style.selection, PaletteRole::PrimaryWeak);
  // A width and radius of zero together mean the field draws no border at all, so it reads as
  // plain text that can be selected.
  EXPECT_EQ(field.style.border_width, 0);
  EXPECT_EQ(field.style.border_radius, 0);
}

TEST(ByteSizeText, ReadsInUnitsOfAThousandWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Worked cases: 1049 bytes is 1.049 kB and shows as 1.0 kB, while 1050 shows as 1.1 kB. 999,950
  // bytes would round to 1000.0 kB, so it is shown as 1.0 MB instead. The largest 64-bit value,
  // 18,446,744,073,709,551,615, shows as 18.4 EB.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {12'345, "12.3 kB"},
      // Rounding up into the next unit shows in that unit.
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},
      {8'400'000, "8.4 MB"},
      {1'250'000'000, "1.3 GB"},
      {18'446'744'073'709'551'615u, "18.4 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

// Indicator lines must be told apart from plain text and from each other.
TEST(DefaultPalette, SuccessDangerAndTextColoursDiffer) {
  // The three text colours are compared pairwise, so any two that match fail the test.
  const Palette palette = default_palette();
  EXPECT_NE(palette.text(TextColor::Success), palette.text(TextColor::Danger));
  EXPECT_NE(palette.text(TextColor::Success), palette.text(TextColor::Default));
  EXPECT_NE(palette.text(TextColor::Danger), palette.text(TextColor::Default));
  // A selectable text must read as text on the page.
  EXPECT_NE(palette.role(PaletteRole::BackgroundBase),
            palette.role(PaletteRole::BackgroundBaseText));
}

}  // namespace
}  // namespace nimbrel::installer::ui
