/*
 * Builders for the recurring view pieces (action buttons, status lines and selectable text) with
 * the default sizes and padding filled in, and a formatter that turns byte counts into short
 * readable sizes.
 */
#include "nimbrel/installer/ui/common.hpp"

#include <array>
#include <string>

namespace nimbrel::installer::ui {

Button labeled_action_button(std::string label, Message message) {
  return Button{.label = std::move(label),
                .text_size = kDefaultTextSize,
                .on_press = std::move(message),
                .padding = kDefaultButtonPadding};
}

// A status line is green on success and red otherwise, and it is marked for announcement. The view
// and C-string overloads copy their text once and then call this one.
Text status_message(std::string&& text, bool success) {
  return Text{.content = std::move(text),
              .size = kStatusTextSize,
              .color = success ? TextColor::Success : TextColor::Danger,
              .announce = true};
}

Text status_message(std::string_view text, bool success) {
  return status_message(std::string(text), success);
}

Text status_message(const char* text, bool success) {
  return status_message(std::string(text), success);
}

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  // Tenths of each unit in turn, the first that stays below a thousand, so
  // that 999,960 bytes read "1.0 MB" and not "1000.0 kB".
  static constexpr std::array<std::string_view, 6> kUnits = {"kB", "MB", "GB", "TB", "PB", "EB"};
  std::uint64_t tenth = 100;  // bytes in a tenth of a kB
  for (std::size_t unit = 0; unit < kUnits.size(); ++unit, tenth *= 1000) {
    // Rounds half up to whole tenths of the current unit. For 999,960 bytes, kB gives 9999 tenths
    // with a remainder of 60, which is at least 50, so the result is 10000 tenths and not below
    // the limit. MB gives 9 tenths with a remainder of 99,960, which rounds up to 10 tenths, so
    // the text is "1.0 MB".
    const std::uint64_t tenths = bytes / tenth + (bytes % tenth >= (tenth + 1) / 2 ? 1 : 0);
    // EB always returns, since the largest 64-bit count is about 18.4 EB.
    if (tenths < 10000 || unit + 1 == kUnits.size()) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
             std::string(kUnits[unit]);
    }
  }
  return {};
}

SelectableText selectable_text(std::string text) {
  return SelectableText{.text = std::move(text), .padding = Padding::all(5), .style = {}};
}

}  // namespace nimbrel::installer::ui
