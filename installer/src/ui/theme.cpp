/*
 * Defines the installer's single fixed palette as RGB triples and translates palette roles and
 * text colours into them; success and danger are reached only through text colours.
 */
#include "nimbrel/installer/ui/theme.hpp"

namespace nimbrel::installer::ui {

Palette default_palette() {
  return Palette{
      .background_base = {0xFF, 0xFF, 0xFF},
      .background_base_text = {0x00, 0x00, 0x00},
      .background_strong = {0x9E, 0x9E, 0x9E},
      .background_weak_text = {0x33, 0x33, 0x33},
      .primary_weak = {0xC8, 0xCE, 0xFA},
      .success = {0x12, 0x66, 0x4F},
      .danger = {0xC3, 0x42, 0x3F},
  };
}

Rgb Palette::role(PaletteRole role) const {
  switch (role) {
    case PaletteRole::BackgroundBase:
      return background_base;
    case PaletteRole::BackgroundBaseText:
      return background_base_text;
    case PaletteRole::BackgroundStrong:
      return background_strong;
    case PaletteRole::BackgroundWeakText:
      return background_weak_text;
    case PaletteRole::PrimaryWeak:
      return primary_weak;
  }
  // Reached only by a value outside the listed enumerators, for which the base text colour is
  // returned.
  return background_base_text;
}

Rgb Palette::text(TextColor color) const {
  switch (color) {
    case TextColor::Default:
      return background_base_text;
    case TextColor::Success:
      return success;
    case TextColor::Danger:
      return danger;
  }
  // Same fallback as role for an unlisted value.
  return background_base_text;
}

}  // namespace nimbrel::installer::ui
