// Widget builders the screens share for their buttons, indicator lines and
// copyable texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/message.hpp"

namespace nimbrel::installer::ui {

inline constexpr float kStatusTextSize = 12.0f;

// A button showing the label at the default text size; sends a copy of the
// message on every press.
Button labeled_action_button(std::string label, Message message);

// An indicator line: size 12, success colour when `success`, danger
// otherwise; announced to screen readers when it appears or changes.
Text status_message(std::string&& text, bool success);
Text status_message(std::string_view text, bool success);
Text status_message(const char* text, bool success);

// A count of bytes as people read it: "950 B", "12.3 kB", "8.4 MB" (units
// of a thousand, one decimal, rounded to the nearest).
std::string byte_size_text(std::uint64_t bytes);

// Text that reads as plain text but can be selected and copied.
SelectableText selectable_text(std::string text);

}  // namespace nimbrel::installer::ui
