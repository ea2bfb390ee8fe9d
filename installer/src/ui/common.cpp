#include "nimbrel/installer/ui/common.hpp"

namespace nimbrel::installer::ui {

Button labeled_action_button(std::string label, Message message) {
  return Button{.label = std::move(label),
                .text_size = kDefaultTextSize,
                .on_press = std::move(message),
                .padding = kDefaultButtonPadding};
}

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

SelectableText selectable_text(std::string text) {
  return SelectableText{.text = std::move(text), .padding = Padding::all(5), .style = {}};
}

}  // namespace nimbrel::installer::ui
