// The window's colours. Elements name a role (success, danger, a palette
// entry); only the renderer turns roles into colours, so tests of the view
// check roles and the palette is chosen in one place.
#pragma once

#include <cstdint>

namespace nimbrel::installer::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class TextColor : std::uint8_t { Default, Success, Danger };

enum class PaletteRole : std::uint8_t {
  BackgroundBase,      // the page's background
  BackgroundBaseText,  // text on it
  BackgroundStrong,    // strong background, used for placeholders
  BackgroundWeakText,  // text on the weak background, used for icons
  PrimaryWeak,         // weak primary, used for selections
};

struct Palette {
  Rgb background_base;
  Rgb background_base_text;
  Rgb background_strong;
  Rgb background_weak_text;
  Rgb primary_weak;
  Rgb success;
  Rgb danger;

  Rgb role(PaletteRole role) const;
  Rgb text(TextColor color) const;
};

// The light default theme.
Palette default_palette();

}  // namespace nimbrel::installer::ui
