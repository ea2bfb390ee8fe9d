// Widget builders the screens share for their buttons, indicator lines and
// copyable texts.
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/installer/ui/element.hpp"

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

// Text that reads as plain text but can be selected and copied.
SelectableText selectable_text(std::string text);

}  // namespace nimbrel::installer::ui
