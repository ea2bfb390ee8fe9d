// How a new view tree meets the widgets on screen, decided once for every
// renderer. No toolkit here: a renderer implements WidgetOps (make, show and
// drop its own widgets) and reconcile() tells it what to do; where each
// widget goes, and its order among its siblings, is the layout's
// (layout.hpp).
//
// Each child of the new tree is matched with the old child of the same key
// and kind; unkeyed children take the old unkeyed children of their kind in
// order. A matched node keeps its widget, which is updated in place; only
// what has no match is built anew, and old nodes left without a match are
// dropped before anything is built. So a text input keeps its focus, cursor
// and selection, and a scroll area its position, whatever appears or
// disappears around them. The nodes' children are in the new tree's order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/installer/ui/element.hpp"

namespace nimbrel::installer::runtime {

// What a widget's actions send. Shared with the toolkit's callbacks so that
// a dropped node can go away while its widget waits for deletion.
struct Handlers {
  std::function<ui::Action(std::string)> on_input;
  std::optional<ui::Action> on_submit;
  std::optional<ui::Action> on_press;
};

// Where the cursor of a text input is, and what is selected, in the
// toolkit's text units.
struct CursorPlace {
  int position = 0;
  int selection_start = -1;  // -1: nothing selected
  int selection_length = 0;
  friend bool operator==(const CursorPlace&, const CursorPlace&) = default;
};

// The place within a text of `size` units: the selection cut at its end (and
// dropped when it starts beyond it), the cursor no further than the end.
CursorPlace clamp_place(const CursorPlace& place, int size);

// A text input's memory across edits. An edit moves the cursor before the
// program has answered it; when the program refuses the edit, the cursor and
// selection go back to where the user had them, not to where the edit left
// them. The renderer reports moves and edits; show() decides.
class InputEdits {
 public:
  // The user moved the cursor or the selection (not during an edit).
  void moved(const CursorPlace& place) { settled_ = place; }
  // An edit is about to be sent to the program, and has been answered.
  void edit_started() { before_edit_ = settled_; }
  void edit_answered() { before_edit_.reset(); }

  // The view wants `value` in the input, which holds `holding` with its
  // cursor at `current`. Nothing when it holds that text already; otherwise
  // the text is to be replaced and the cursor put at the place returned
  // (clamp it to the new text): back before the edit when the program
  // refused it, where it is otherwise.
  std::optional<CursorPlace> show(const std::string& holding, const CursorPlace& current,
                                  const std::string& value);

 private:
  CursorPlace settled_;                     // after the last edit or move
  std::optional<CursorPlace> before_edit_;  // while an edit is being answered
  std::string shown_;                       // the state's text last shown
};

// One rendered element. `Widget` is the renderer's own record of its widget.
template <typename Widget>
struct TreeNode {
  std::size_t kind = 0;  // the index of the element's alternative
  std::string key;
  Widget toolkit{};
  std::vector<std::unique_ptr<TreeNode>> children;
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::shared_ptr<InputEdits> input_edits;  // text inputs only
  std::string text;                         // texts only: the content last shown
};

// What a renderer does with its widgets; reconcile() decides when.
template <typename Widget>
class WidgetOps {
 public:
  using Node = TreeNode<Widget>;

  // Makes the widget of a new node (kind and key set) in the widget of
  // `parent`, the node it belongs to (nullptr for the root). A node never
  // moves to another parent.
  virtual void create(Node& node, const ui::Element& element, Node* parent) = 0;
  // Shows the element's own properties on the node's widget; its handlers
  // are set already, its children are reconciled after this.
  virtual void update(Node& node, const ui::Element& element) = 0;
  // Takes the node's widget and its children's off the screen for good.
  // `parent` is the node it was placed in, nullptr for the root.
  virtual void drop(std::unique_ptr<Node> node, Node* parent) = 0;
  // A status line that appeared or whose text changed, for screen readers.
  virtual void announce(Node& node) = 0;

 protected:
  ~WidgetOps() = default;
};

// The alternative index of element type T.
template <typename T>
constexpr std::size_t kind_of() {
  return []<typename... Ts>(std::variant<Ts...>*) {
    std::size_t index = 0;
    ((std::is_same_v<T, Ts> ? false : (++index, true)) && ...);
    return index;
  }(static_cast<ui::Element::Node*>(nullptr));
}

namespace detail {

struct Identity {
  std::size_t kind;
  const std::string* key;
};

// For each new element, the index of the old child it keeps, if any.
std::vector<std::optional<std::size_t>> match_children(
    const std::vector<Identity>& old, const std::vector<const ui::Element*>& elements);

// The element's children in order: a box's children, a container's or scroll
// area's content, nothing for the others.
std::vector<const ui::Element*> children_of(const ui::Element& element);

// The actions the element's widget sends.
void take_handlers(Handlers& handlers, const ui::Element& element);

template <typename Widget>
class Reconciler {
 public:
  using Node = TreeNode<Widget>;
  explicit Reconciler(WidgetOps<Widget>& ops) : ops_(ops) {}

  // The nodes for `elements` in their order, with `old` (the parent's
  // children before) reused where they match.
  std::vector<std::unique_ptr<Node>> children(Node* parent, std::vector<std::unique_ptr<Node>> old,
                                              const std::vector<const ui::Element*>& elements) {
    std::vector<Identity> identities;
    identities.reserve(old.size());
    for (const auto& node : old) identities.push_back(Identity{node->kind, &node->key});
    const std::vector<std::optional<std::size_t>> matches = match_children(identities, elements);

    std::vector<std::unique_ptr<Node>> matched(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (matches[i]) matched[i] = std::move(old[*matches[i]]);
    }
    for (std::unique_ptr<Node>& left : old) {
      if (left) ops_.drop(std::move(left), parent);
    }

    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (matched[i]) {
        show(*matched[i], *elements[i]);
      } else {
        matched[i] = build(*elements[i], parent);
      }
    }

    return matched;
  }

 private:
  std::unique_ptr<Node> build(const ui::Element& element, Node* parent) {
    auto node = std::make_unique<Node>();
    node->kind = element.node.index();
    node->key = element.key;
    if (node->kind == kind_of<ui::TextInput>()) node->input_edits = std::make_shared<InputEdits>();
    ops_.create(*node, element, parent);
    show(*node, element);
    return node;
  }

  void show(Node& node, const ui::Element& element) {
    take_handlers(*node.handlers, element);
    ops_.update(node, element);
    if (const auto* text = element.as<ui::Text>(); text != nullptr && text->content != node.text) {
      node.text = text->content;
      // A line emptied has nothing to read out.
      if (text->announce && !node.text.empty()) ops_.announce(node);
    }
    std::vector<const ui::Element*> children = children_of(element);
    if (!children.empty() || !node.children.empty()) {
      node.children = this->children(&node, std::move(node.children), children);
    }
  }

  WidgetOps<Widget>& ops_;
};

}  // namespace detail

// Makes `root` show `element`: the old tree reused where it matches, built
// where it does not.
template <typename Widget>
void reconcile(WidgetOps<Widget>& ops, std::unique_ptr<TreeNode<Widget>>& root,
               const ui::Element& element) {
  std::vector<std::unique_ptr<TreeNode<Widget>>> old;
  if (root) old.push_back(std::move(root));
  root = std::move(
      detail::Reconciler<Widget>(ops).children(nullptr, std::move(old), {&element}).front());
}

// The editable text inputs in tree order: where Tab and Shift+Tab go.
template <typename Widget>
void collect_inputs(const TreeNode<Widget>& node, std::vector<const TreeNode<Widget>*>& out) {
  if (node.kind == kind_of<ui::TextInput>() && node.handlers->on_input) out.push_back(&node);
  for (auto& child : node.children) collect_inputs(*child, out);
}

// Which of `count` inputs gets the focus next: from `current` (none when
// the focus is in no input) to the next or previous one, wrapping at the
// ends; from none to the first or the last. Nothing when there is no input.
std::optional<std::size_t> focus_target(std::size_t count, std::optional<std::size_t> current,
                                        bool forward);

}  // namespace nimbrel::installer::runtime
