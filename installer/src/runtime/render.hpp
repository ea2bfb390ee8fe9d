// Turning view trees into Qt widgets. Each rendered element keeps a node
// that remembers its widget. A new tree is reconciled with the nodes: each
// child is matched with the old child of the same key and kind (unkeyed ones
// with the old unkeyed children of their kind, in order), its widget is
// updated in place and moved to its new place, and only what has no match is
// built anew. So a text input keeps its focus, cursor and selection, and a
// scroll area its position, whatever appears or disappears around them.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/message.hpp"
#include "nimbrel/installer/ui/theme.hpp"

class QBoxLayout;
class QLabel;
class QWidget;

namespace nimbrel::installer::runtime {

using ui::Element;
using ui::Message;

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
  std::string key;
  QWidget* widget = nullptr;
  QBoxLayout* layout = nullptr;  // columns, rows and containers
  std::vector<std::unique_ptr<Node>> children;
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::shared_ptr<InputEdits> input_edits;  // text inputs only
  ui::QrCodeData qr_code;                   // what the QR pixmap shows
  float qr_cell = 0;
};

class Renderer {
 public:
  Renderer(ui::Palette palette, std::function<void(Message)> send);

  // Makes the widget in `root` show `element`; the root widget is the only
  // item of `layout`.
  void render(std::unique_ptr<Node>& root, const Element& element, QBoxLayout* layout);

  // Moves the keyboard focus to the next (or previous) editable text input
  // in tree order, wrapping at the ends; from no focused input to the first
  // (or last).
  void move_focus(const Node& root, QWidget* window, bool forward);

  // The status lines that appeared or changed since the last call.
  std::vector<QPointer<QLabel>> take_announcements();

 private:
  std::unique_ptr<Node> build(const Element& element);
  void apply(Node& node, const Element& element);

  // One pair per kind of element: make its widget, then show the element on it.
  void create(Node& node, const ui::Column& column);
  void create(Node& node, const ui::Row& row);
  void create(Node& node, const ui::Text& text);
  void create(Node& node, const ui::TextInput& input);
  void create(Node& node, const ui::Button& button);
  void create(Node& node, const ui::Space& space);
  void create(Node& node, const ui::Container& container);
  void create(Node& node, const ui::Scrollable& scrollable);
  void create(Node& node, const ui::QrCode& qr);
  void create(Node& node, const ui::SelectableText& text);
  void update(Node& node, const ui::Column& column);
  void update(Node& node, const ui::Row& row);
  void update(Node& node, const ui::Text& text);
  void update(Node& node, const ui::TextInput& input);
  void update(Node& node, const ui::Button& button);
  void update(Node& node, const ui::Space& space);
  void update(Node& node, const ui::Container& container);
  void update(Node& node, const ui::Scrollable& scrollable);
  void update(Node& node, const ui::QrCode& qr);
  void update(Node& node, const ui::SelectableText& text);

  // Reconciles a box's children, then orders its layout like them.
  void reconcile_children(Node& node, const std::vector<const Element*>& children);
  // The nodes for `elements` in their order: matched old nodes updated in
  // place, new ones built; old nodes without a match are retired.
  std::vector<std::unique_ptr<Node>> reconcile(std::vector<std::unique_ptr<Node>> old,
                                               const std::vector<const Element*>& elements,
                                               QBoxLayout* layout);

  ui::Palette palette_;
  std::shared_ptr<std::function<void(Message)>> send_;
  std::vector<QPointer<QLabel>> announcements_;
};

}  // namespace nimbrel::installer::runtime
