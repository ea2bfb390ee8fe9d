// Reading the setup and site screens from the view tree; the tests drive
// update through the runner with recording fakes of the operations, and run
// each background task themselves when they choose.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/installer/ui/installer.hpp"
#include "nimbrel/installer/ui/testing/element_query.hpp"
#include "nimbrel/installer/ui/testing/runner.hpp"

namespace nimbrel::installer::ui::screens_test {

using testing::all;
using testing::button_labels;
using testing::find_button;
using testing::find_text;
using testing::Runner;
using testing::Started;

inline constexpr std::string_view kValidUuid = "123e4567-e89b-12d3-a456-426614174000";

// The column holding the input with this placeholder and its indicator line.
inline const Column* input_group(const Element& root, std::string_view placeholder) {
  for (const Column* column : all<Column>(root)) {
    if (column->children.empty()) continue;
    const auto* input = column->children.front().as<TextInput>();
    if (input != nullptr && input->placeholder == placeholder) return column;
  }
  return nullptr;
}

inline const TextInput* find_input(const Element& root, std::string_view placeholder) {
  for (const TextInput* input : all<TextInput>(root)) {
    if (input->placeholder == placeholder) return input;
  }
  return nullptr;
}

// The indicator line under an input; nothing when the group has none.
inline std::optional<Text> indicator(const Element& root, std::string_view placeholder) {
  const Column* group = input_group(root, placeholder);
  if (group == nullptr || group->children.size() < 2) return std::nullopt;
  const Text* text = group->children[1].as<Text>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

inline bool shows_next(const Element& root) {
  return find_button(root, "Next") != nullptr;
}

// Every string a view shows, texts and selectable texts alike.
inline std::vector<std::string> shown_strings(const Element& root) {
  std::vector<std::string> out;
  for (const Text* text : all<Text>(root)) out.push_back(text->content);
  for (const SelectableText* text : all<SelectableText>(root)) out.push_back(text->text);
  return out;
}

inline bool shows(const Element& root, std::string_view content) {
  for (const std::string& shown : shown_strings(root)) {
    if (shown == content) return true;
  }
  return false;
}

// Types a complete, acceptable setup: Next is allowed afterwards.
inline void fill_setup(Installer& state, std::string_view ip = "127.0.0.1",
                       std::string_view port = "8443") {
  state.update(message::DisplayNameChanged{"Branch office"});
  state.update(message::ClientIdChanged{std::string(kValidUuid)});
  state.update(message::IpChanged{std::string(ip)});
  state.update(message::PortChanged{std::string(port)});
}

}  // namespace nimbrel::installer::ui::screens_test
