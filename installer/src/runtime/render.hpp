// Turning view trees into Qt widgets. Each rendered element keeps a node
// that remembers its widget; a new tree is reconciled with the nodes
// position by position, so an element of the same kind at the same place
// updates its widget in place (a text input keeps focus, cursor and
// selection) and only the rest is rebuilt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/theme.hpp"

class QBoxLayout;
class QWidget;

namespace nimbrel::installer::ui {

// What a widget's signals send. Shared with the signal connections so that a
// replaced node can go away while its widget waits for deletion.
struct Handlers {
  std::function<Message(std::string)> on_input;
  std::optional<Message> on_submit;
  std::optional<Message> on_press;
};

// Where the cursor of a text input is, and what is selected.
struct CursorPlace {
  int position = 0;
  int selection_start = -1;  // -1: nothing selected
  int selection_length = 0;
};

// A text input's memory across edits. An edit moves the cursor before the
// program has answered it; when the program refuses the edit, the cursor and
// selection go back to where the user had them, not to where the edit left them.
struct InputEdits {
  CursorPlace settled;                     // after the last edit or move
  std::optional<CursorPlace> before_edit;  // while an edit is being answered
  std::string shown;                       // the state's text last shown
};

struct Node {
  std::size_t kind = 0;  // the index of the element's alternative
  QWidget* widget = nullptr;
  QBoxLayout* layout = nullptr;  // columns, rows and containers
  std::vector<std::unique_ptr<Node>> children;
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::shared_ptr<InputEdits> input_edits;  // text inputs only
  QrCodeData qr_code;                       // what the QR pixmap shows
  float qr_cell = 0;
};

class Renderer {
 public:
  Renderer(Palette palette, std::function<void(Message)> send);

  // Makes the widget in `slot` show `element`; the widget sits at `index`
  // of `layout`.
  void reconcile(std::unique_ptr<Node>& slot, const Element& element, QBoxLayout* layout,
                 int index);

  // Moves the keyboard focus to the next (or previous) editable text input
  // in tree order, wrapping at the ends; from no focused input to the first
  // (or last).
  void move_focus(const Node& root, QWidget* window, bool forward);

 private:
  std::unique_ptr<Node> build(const Element& element);
  void apply(Node& node, const Element& element);
  void reconcile_children(Node& node, const std::vector<Element>& children);
  void reconcile_single(Node& node, const Element& child);

  Palette palette_;
  std::shared_ptr<std::function<void(Message)>> send_;
};

}  // namespace nimbrel::installer::ui
