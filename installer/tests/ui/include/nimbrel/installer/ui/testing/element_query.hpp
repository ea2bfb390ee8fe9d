// Reading a view tree in tests: every node of one kind in tree order, the
// buttons by label, the texts by content.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nimbrel/installer/ui/element.hpp"

namespace nimbrel::installer::ui::testing {

// Every node of kind T under (and including) `root`, depth first, in the
// order the window shows them.
template <typename T>
void collect(const Element& root, std::vector<const T*>& out) {
  if (const T* hit = root.as<T>()) out.push_back(hit);
  if (const auto* column = root.as<Column>()) {
    for (const Element& child : column->children) collect<T>(child, out);
  } else if (const auto* row = root.as<Row>()) {
    for (const Element& child : row->children) collect<T>(child, out);
  } else if (const auto* container = root.as<Container>()) {
    collect<T>(container->content.get(), out);
  } else if (const auto* scrollable = root.as<Scrollable>()) {
    collect<T>(scrollable->content.get(), out);
  }
}

template <typename T>
std::vector<const T*> all(const Element& root) {
  std::vector<const T*> out;
  collect<T>(root, out);
  return out;
}

// The same, starting at a column or row itself. Without this overload the
// node would convert to a temporary Element and the pointers returned would
// dangle.
template <typename T, typename Node>
  requires std::is_same_v<Node, Column> || std::is_same_v<Node, Row>
std::vector<const T*> all(const Node& root) {
  std::vector<const T*> out;
  if constexpr (std::is_same_v<T, Node>) out.push_back(&root);
  for (const Element& child : root.children) collect<T>(child, out);
  return out;
}

// The first button with this label, or null.
template <typename Root>
const Button* find_button(const Root& root, std::string_view label) {
  for (const Button* button : all<Button>(root)) {
    if (button->label == label) return button;
  }
  return nullptr;
}

// The first text with exactly this content, or null.
template <typename Root>
const Text* find_text(const Root& root, std::string_view content) {
  for (const Text* text : all<Text>(root)) {
    if (text->content == content) return text;
  }
  return nullptr;
}

// The labels of every button, in order.
template <typename Root>
std::vector<std::string> button_labels(const Root& root) {
  std::vector<std::string> labels;
  for (const Button* button : all<Button>(root)) labels.push_back(button->label);
  return labels;
}

}  // namespace nimbrel::installer::ui::testing
