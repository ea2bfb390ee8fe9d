// Turning view trees into Qt widgets. The reconciler (reconcile.hpp) decides
// which widgets are kept, built and dropped, the layout (layout.hpp) where
// each goes; this file does it with Qt's widgets, measured with Qt's fonts
// and style. Boxes are plain widgets that hold their children's; no Qt
// layout places anything.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layout.hpp"
#include "nimbrel/installer/ui/element.hpp"
#include "nimbrel/installer/ui/theme.hpp"
#include "reconcile.hpp"

class QLabel;
class QWidget;

namespace nimbrel::installer::runtime {

using ui::Action;
using ui::Element;

// What the Qt renderer keeps of a node's widget.
struct QtWidget {
  QWidget* widget = nullptr;
  ui::QrCodeData qr_code;  // what the QR pixmap shows
  float qr_cell = 0;
};

using Node = TreeNode<QtWidget>;

class Renderer final : public WidgetOps<QtWidget> {
 public:
  Renderer(ui::Palette palette, std::function<void(Action)> send);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Makes the widgets in `root` show `element`, the root's widget a child of
  // `host` filling it, then lays them out.
  void render(std::unique_ptr<Node>& root, Element element, QWidget* host);
  // Places every widget for the host's size, as the last view has them.
  void lay_out(Node& root);

  // Moves the keyboard focus to the next (or previous) editable text input
  // in tree order, wrapping at the ends; from no focused input to the first
  // (or last).
  void move_focus(const Node& root, QWidget* window, bool forward);

  // The status lines that appeared or changed since the last call.
  std::vector<QPointer<QLabel>> take_announcements();

 private:
  void create(Node& node, const Element& element, Node* parent) override;
  void update(Node& node, const Element& element) override;
  void drop(std::unique_ptr<Node> node, Node* parent) override;
  void announce(Node& node) override;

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
  void create(Node& node, const ui::ProgressBar& bar);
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
  void update(Node& node, const ui::ProgressBar& bar);

  void apply(Node& node, const Placed& placed, const Rect& parent);
  void apply_children(Node& node, const Placed& placed);

  ui::Palette palette_;
  std::shared_ptr<std::function<void(Action)>> send_;
  std::vector<QPointer<QLabel>> announcements_;
  QWidget* host_ = nullptr;
  Element view_ = ui::Column{};  // the last view, laid out again when the host's size changes
  struct QtMeasure;
  std::unique_ptr<QtMeasure> measure_;
};

}  // namespace nimbrel::installer::runtime
