/*
 * Holds the reconciler's non-template helpers: cursor clamping, the edit memory of text inputs,
 * child matching, child listing, handler copying and focus stepping. Reconciler::show calls
 * take_handlers and children_of for each node. Its children() then calls match_children to pair
 * the new elements with old nodes by key and kind. InputEdits::show can tell a refused edit only
 * between the renderer's edit_started and edit_answered calls.
 */
#include "reconcile.hpp"

#include <algorithm>
#include <map>

#include "nimbrel/installer/ui/overloaded.hpp"

namespace nimbrel::installer::runtime {

CursorPlace clamp_place(const CursorPlace& place, int size) {
  CursorPlace clamped{.position = std::clamp(place.position, 0, size)};
  const int start = place.selection_start;
  // A selection that starts at or past the end is dropped, leaving selection_start at -1. E.g.
  // position 8, start 5, length 10, size 9: end is 9, the selection is 5 for 4, and the cursor
  // goes to 9.
  if (start >= 0 && place.selection_length > 0 && start < size) {
    const int end = std::min(start + place.selection_length, size);
    clamped.selection_start = start;
    clamped.selection_length = end - start;
    // The cursor stays at the end of the selection it was on.
    clamped.position = place.position == start ? start : end;
  }
  return clamped;
}

std::optional<CursorPlace> InputEdits::show(const std::string& holding, const CursorPlace& current,
                                            const std::string& value) {
  std::optional<CursorPlace> place;
  if (holding != value) {
    // Refused: the text and the cursor as they were before the edit.
    const bool refused = before_edit_.has_value() && value == shown_;
    place = refused ? *before_edit_ : current;
  }
  shown_ = value;
  return place;
}

namespace detail {

std::vector<std::optional<std::size_t>> match_children(
    const std::vector<Identity>& old, const std::vector<const ui::Element*>& elements) {
  std::vector<std::optional<std::size_t>> matches(elements.size());
  std::vector<bool> taken(old.size(), false);

  // Keyed children first: the first old child with the same key. Of another
  // kind it cannot be updated and is built anew.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const ui::Element& element = *elements[i];
    if (element.key.empty()) continue;
    for (std::size_t j = 0; j < old.size(); ++j) {
      // A key match of another kind still marks the old child taken, so that child is dropped
      // rather than reused by an unkeyed element.
      if (taken[j] || *old[j].key != element.key) continue;
      taken[j] = true;
      if (old[j].kind == element.node.index()) matches[i] = j;
      break;
    }
  }
  // Unkeyed children take the old unkeyed children of their kind in order.
  std::map<std::size_t, std::size_t> next_of_kind;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const ui::Element& element = *elements[i];
    if (!element.key.empty()) continue;
    const std::size_t kind = element.node.index();
    // Each search for a kind starts after the last old child taken for it, which keeps matches in
    // order: old [Text, Button, Text] and new [Text, Text] pair with 0 and 2.
    for (std::size_t j = next_of_kind[kind]; j < old.size(); ++j) {
      if (taken[j] || !old[j].key->empty() || old[j].kind != kind) continue;
      taken[j] = true;
      matches[i] = j;
      next_of_kind[kind] = j + 1;
      break;
    }
  }
  return matches;
}

std::vector<const ui::Element*> children_of(const ui::Element& element) {
  const auto pointers = [](const std::vector<ui::Element>& elements) {
    std::vector<const ui::Element*> out;
    out.reserve(elements.size());
    for (const ui::Element& child : elements) out.push_back(&child);
    return out;
  };
  return std::visit(ui::Overloaded{
                        [&](const ui::Column& column) { return pointers(column.children); },
                        [&](const ui::Row& row) { return pointers(row.children); },
                        [](const ui::Container& container) {
                          return std::vector<const ui::Element*>{&container.content.get()};
                        },
                        [](const ui::Scrollable& scrollable) {
                          return std::vector<const ui::Element*>{&scrollable.content.get()};
                        },
                        [](const auto&) { return std::vector<const ui::Element*>{}; },
                    },
                    element.node);
}

void take_handlers(Handlers& handlers, const ui::Element& element) {
  if (const auto* input = element.as<ui::TextInput>()) {
    handlers.on_input = input->on_input;
    handlers.on_submit = input->on_submit;
  } else if (const auto* button = element.as<ui::Button>()) {
    handlers.on_press = button->on_press;
  }
}

}  // namespace detail

std::optional<std::size_t> focus_target(std::size_t count, std::optional<std::size_t> current,
                                        bool forward) {
  if (count == 0) return std::nullopt;
  // A current index out of range counts as no focus. Going backward adds count - 1 instead of
  // subtracting, so the unsigned index never wraps below zero: count 3 from 0 gives 2.
  if (!current || *current >= count) return forward ? 0 : count - 1;
  return (*current + (forward ? 1 : count - 1)) % count;
}

}  // namespace nimbrel::installer::runtime
