#include "render.hpp"

#include <QBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <map>

namespace nimbrel::installer::runtime {
namespace {

using ui::Padding;

template <typename T, typename Variant>
struct IndexIn;
template <typename T, typename... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t index = 0;
    ((std::is_same_v<T, Ts> ? false : (++index, true)) && ...);
    return index;
  }();
};

template <typename T>
constexpr std::size_t kind_of() {
  return IndexIn<T, ui::Element::Node>::value;
}

QString qt_text(const std::string& text) {
  return QString::fromStdString(text);
}

// Every padding of the view becomes these margins: of a layout, of a text
// field's text, of a button's label.
QMargins margins_of(const Padding& padding) {
  return QMargins(static_cast<int>(padding.left), static_cast<int>(padding.top),
                  static_cast<int>(padding.right), static_cast<int>(padding.bottom));
}

// A push button whose size is its label plus the element's padding. Done
// with the size hint rather than a style sheet: the first style sheet in a
// program costs a large share of its start-up time.
class PaddedButton final : public QPushButton {
 public:
  void set_padding(const QMargins& margins) {
    if (margins == padding_) return;
    padding_ = margins;
    updateGeometry();
  }
  QSize sizeHint() const override {
    const QSize label = fontMetrics().size(Qt::TextShowMnemonic, text());
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    return label + QSize(padding_.left() + padding_.right() + 2 * frame,
                         padding_.top() + padding_.bottom() + 2 * frame);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  QMargins padding_;
};

QColor qt_colour(ui::Rgb rgb) {
  return QColor(rgb.r, rgb.g, rgb.b);
}

void set_pixel_size(QWidget* widget, float size) {
  QFont font = widget->font();
  const int pixels = static_cast<int>(size);
  if (font.pixelSize() != pixels) {
    font.setPixelSize(pixels);
    widget->setFont(font);
  }
}

void set_accessible_name(QWidget* widget, const QString& name) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

CursorPlace place_of(const QLineEdit* edit) {
  return CursorPlace{edit->cursorPosition(), edit->selectionStart(), edit->selectionLength()};
}

// Puts the cursor and selection back, clamped to the text now shown.
void put_place(QLineEdit* edit, const CursorPlace& place) {
  const int size = static_cast<int>(edit->text().size());
  const int start = place.selection_start;
  if (start >= 0 && place.selection_length > 0 && start < size) {
    const int end = std::min(start + place.selection_length, size);
    // Keep the cursor at the end it was on.
    if (place.position == start) {
      edit->setSelection(end, start - end);
    } else {
      edit->setSelection(start, end - start);
    }
  } else {
    edit->setCursorPosition(std::min(place.position, size));
  }
}

// Replaces the text while keeping where the user was: the cursor and the
// selection stay, clamped to the new text.
void set_text_keeping_cursor(QLineEdit* edit, const QString& text) {
  const CursorPlace place = place_of(edit);
  edit->setText(text);
  put_place(edit, place);
}

QPixmap qr_pixmap(const ui::QrCodeData& code, float cell_size) {
  const int cell = std::max(1, static_cast<int>(cell_size));
  QImage image(code.size * cell, code.size * cell, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.module(x, y)) continue;
      for (int dy = 0; dy < cell; ++dy) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y * cell + dy));
        std::fill(line + x * cell, line + (x + 1) * cell, qRgb(0, 0, 0));
      }
    }
  }
  return QPixmap::fromImage(image);
}

// Takes the widget off the screen. Deleted later: the widget may be the one
// whose signal is being handled.
void retire(std::unique_ptr<Node> node, QBoxLayout* layout) {
  if (!node) return;
  if (layout != nullptr) layout->removeWidget(node->widget);
  node->widget->hide();
  node->widget->deleteLater();
}

bool fills_width(const ui::Row& row) {
  return std::ranges::any_of(row.children, [](const ui::Element& child) {
    const auto* space = child.as<ui::Space>();
    return space != nullptr && space->width == ui::Length::Fill;
  });
}

std::vector<const ui::Element*> pointers_to(const std::vector<ui::Element>& elements) {
  std::vector<const ui::Element*> pointers;
  pointers.reserve(elements.size());
  for (const ui::Element& element : elements) pointers.push_back(&element);
  return pointers;
}

void collect_inputs(const Node& node, QWidget* window, std::vector<QLineEdit*>& out) {
  if (node.kind == kind_of<ui::TextInput>()) {
    auto* edit = static_cast<QLineEdit*>(node.widget);
    if (!edit->isReadOnly() && edit->isEnabled() && edit->isVisibleTo(window)) {
      out.push_back(edit);
    }
  }
  for (const auto& child : node.children) collect_inputs(*child, window, out);
}

// Signals find the handlers of the latest view, and send nothing once the
// node or the renderer is gone.
auto sender_for(const Node& node, const std::shared_ptr<std::function<void(Message)>>& send) {
  const std::weak_ptr<Handlers> handlers = node.handlers;
  const std::weak_ptr<std::function<void(Message)>> weak_send = send;
  return [handlers, weak_send](auto pick) {
    auto live_handlers = handlers.lock();
    auto live_send = weak_send.lock();
    if (!live_handlers || !live_send) return;
    if (std::optional<Message> message = pick(*live_handlers)) (*live_send)(std::move(*message));
  };
}

}  // namespace

Renderer::Renderer(ui::Palette palette, std::function<void(Message)> send)
    : palette_(palette), send_(std::make_shared<std::function<void(Message)>>(std::move(send))) {}

void Renderer::render(std::unique_ptr<Node>& root, const Element& element, QBoxLayout* layout) {
  std::vector<std::unique_ptr<Node>> old;
  if (root) old.push_back(std::move(root));
  std::vector<std::unique_ptr<Node>> nodes = reconcile(std::move(old), {&element}, layout);
  root = std::move(nodes.front());
  if (layout->indexOf(root->widget) != 0) {
    layout->removeWidget(root->widget);
    layout->insertWidget(0, root->widget);
  }
}

std::vector<std::unique_ptr<Node>> Renderer::reconcile(std::vector<std::unique_ptr<Node>> old,
                                                       const std::vector<const Element*>& elements,
                                                       QBoxLayout* layout) {
  std::vector<std::unique_ptr<Node>> matched(elements.size());
  std::vector<bool> taken(old.size(), false);

  // Keyed children first: the first old child with the same key. Of another
  // kind it cannot be updated and is built anew.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& element = *elements[i];
    if (element.key.empty()) continue;
    for (std::size_t j = 0; j < old.size(); ++j) {
      if (taken[j] || old[j]->key != element.key) continue;
      taken[j] = true;
      if (old[j]->kind == element.node.index()) matched[i] = std::move(old[j]);
      break;
    }
  }
  // Unkeyed children take the old unkeyed children of their kind in order.
  std::map<std::size_t, std::size_t> next_of_kind;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& element = *elements[i];
    if (!element.key.empty()) continue;
    const std::size_t kind = element.node.index();
    for (std::size_t j = next_of_kind[kind]; j < old.size(); ++j) {
      if (taken[j] || !old[j]->key.empty() || old[j]->kind != kind) continue;
      taken[j] = true;
      matched[i] = std::move(old[j]);
      next_of_kind[kind] = j + 1;
      break;
    }
  }
  for (std::unique_ptr<Node>& left : old) retire(std::move(left), layout);

  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (matched[i]) {
      apply(*matched[i], *elements[i]);
    } else {
      matched[i] = build(*elements[i]);
    }
  }
  return matched;
}

void Renderer::reconcile_children(Node& node, const std::vector<const Element*>& children) {
  node.children = reconcile(std::move(node.children), children, node.layout);
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    QWidget* widget = node.children[i]->widget;
    const int index = static_cast<int>(i);
    // Moving a widget within its parent keeps its focus and its contents.
    if (node.layout->indexOf(widget) != index) {
      node.layout->removeWidget(widget);
      node.layout->insertWidget(index, widget);
    }
  }
}

std::unique_ptr<Node> Renderer::build(const Element& element) {
  auto node = std::make_unique<Node>();
  node->kind = element.node.index();
  node->key = element.key;
  std::visit([&](const auto& value) { create(*node, value); }, element.node);
  apply(*node, element);
  return node;
}

void Renderer::apply(Node& node, const Element& element) {
  std::visit([&](const auto& value) { update(node, value); }, element.node);
}

void Renderer::create(Node& node, const ui::Column& /*column*/) {
  node.widget = new QWidget;
  node.layout = new QVBoxLayout(node.widget);
  // Columns are as tall as their children and sit at the top; spare height
  // stays empty below instead of spreading the children apart.
  node.layout->setAlignment(Qt::AlignTop);
}

void Renderer::update(Node& node, const ui::Column& column) {
  node.layout->setSpacing(static_cast<int>(column.spacing));
  node.layout->setContentsMargins(margins_of(column.padding));
  reconcile_children(node, pointers_to(column.children));
}

void Renderer::create(Node& node, const ui::Row& /*row*/) {
  node.widget = new QWidget;
  node.layout = new QHBoxLayout(node.widget);
}

void Renderer::update(Node& node, const ui::Row& row) {
  node.layout->setSpacing(static_cast<int>(row.spacing));
  node.layout->setContentsMargins(margins_of(row.padding));
  // Without a space to take the spare width, the row is as wide as its
  // children and they keep their natural widths at its left.
  const Qt::Alignment alignment = fills_width(row) ? Qt::Alignment() : Qt::AlignLeft;
  if (node.layout->alignment() != alignment) node.layout->setAlignment(alignment);
  reconcile_children(node, pointers_to(row.children));
}

void Renderer::create(Node& node, const ui::Container& /*container*/) {
  node.widget = new QWidget;
  node.layout = new QVBoxLayout(node.widget);
}

void Renderer::update(Node& node, const ui::Container& container) {
  node.layout->setContentsMargins(margins_of(container.padding));
  reconcile_children(node, {&container.content.get()});
}

void Renderer::create(Node& node, const ui::Text& /*text*/) {
  auto* label = new QLabel;
  // Texts come from users and servers: never interpret them as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  node.widget = label;
}

void Renderer::update(Node& node, const ui::Text& text) {
  auto* label = static_cast<QLabel*>(node.widget);
  const QString content = qt_text(text.content);
  if (label->text() != content) {
    label->setText(content);
    if (text.announce) announcements_.emplace_back(label);
  }
  set_pixel_size(label, text.size);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, qt_colour(palette_.text(text.color)));
  label->setPalette(palette);
}

void Renderer::create(Node& node, const ui::TextInput& /*input*/) {
  auto* edit = new QLineEdit;
  node.widget = edit;
  node.input_edits = std::make_shared<InputEdits>();
  const std::weak_ptr<InputEdits> edits = node.input_edits;
  const auto send = sender_for(node, send_);
  // An edit's own cursor move is signalled after the edit, so during the
  // edit `settled` still holds where the user was.
  const auto remember_place = [edit, edits] {
    if (auto live = edits.lock()) live->settled = place_of(edit);
  };
  QObject::connect(edit, &QLineEdit::cursorPositionChanged, edit, remember_place);
  QObject::connect(edit, &QLineEdit::selectionChanged, edit, remember_place);
  QObject::connect(edit, &QLineEdit::textEdited, edit, [send, edits](const QString& text) {
    if (auto live = edits.lock()) live->before_edit = live->settled;
    send([&](Handlers& h) -> std::optional<Message> {
      if (!h.on_input) return std::nullopt;
      return h.on_input(text.toStdString());
    });
    if (auto live = edits.lock()) live->before_edit.reset();
  });
  QObject::connect(edit, &QLineEdit::returnPressed, edit,
                   [send] { send([](Handlers& h) { return h.on_submit; }); });
}

void Renderer::update(Node& node, const ui::TextInput& input) {
  auto* edit = static_cast<QLineEdit*>(node.widget);
  node.handlers->on_input = input.on_input;
  node.handlers->on_submit = input.on_submit;
  edit->setReadOnly(!input.on_input);
  const QString placeholder = qt_text(input.placeholder);
  if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
  // A screen reader names the input by what it asks for.
  set_accessible_name(edit, placeholder);
  // An edit that update refused (or changed) shows what the state holds.
  const QString value = qt_text(input.value);
  InputEdits& edits = *node.input_edits;
  if (edit->text() != value) {
    if (edits.before_edit && input.value == edits.shown) {
      // Refused: the text and the cursor as they were before the edit.
      edit->setText(value);
      put_place(edit, *edits.before_edit);
    } else {
      set_text_keeping_cursor(edit, value);
    }
  }
  edits.shown = input.value;
  edit->setTextMargins(margins_of(input.padding));
}

void Renderer::create(Node& node, const ui::Button& /*button*/) {
  auto* button = new PaddedButton;
  const auto send = sender_for(node, send_);
  QObject::connect(button, &QPushButton::clicked, button,
                   [send] { send([](Handlers& h) { return h.on_press; }); });
  node.widget = button;
}

void Renderer::update(Node& node, const ui::Button& button) {
  auto* push = static_cast<PaddedButton*>(node.widget);
  node.handlers->on_press = button.on_press;
  const QString label = qt_text(button.label);
  if (push->text() != label) push->setText(label);
  set_accessible_name(push, label);
  set_pixel_size(push, button.text_size);
  push->setEnabled(button.on_press.has_value());
  push->set_padding(margins_of(button.padding));
}

void Renderer::create(Node& node, const ui::Space& /*space*/) {
  node.widget = new QWidget;
  node.widget->setMinimumSize(0, 0);
}

void Renderer::update(Node& node, const ui::Space& space) {
  node.widget->setSizePolicy(
      space.width == ui::Length::Fill ? QSizePolicy::Expanding : QSizePolicy::Minimum,
      space.height == ui::Length::Fill ? QSizePolicy::Expanding : QSizePolicy::Minimum);
}

void Renderer::create(Node& node, const ui::Scrollable& /*scrollable*/) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFrameShape(QFrame::NoFrame);
  node.widget = area;
}

void Renderer::update(Node& node, const ui::Scrollable& scrollable) {
  auto* area = static_cast<QScrollArea*>(node.widget);
  node.children = reconcile(std::move(node.children), {&scrollable.content.get()}, nullptr);
  QWidget* content = node.children.front()->widget;
  if (area->widget() != content) {
    // The earlier content, if any, is retired already.
    area->takeWidget();
    area->setWidget(content);
  }
}

void Renderer::create(Node& node, const ui::QrCode& /*qr*/) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setAccessibleName(QStringLiteral("QR code"));
  node.widget = label;
}

void Renderer::update(Node& node, const ui::QrCode& qr) {
  if (node.qr_code == qr.code && node.qr_cell == qr.cell_size) return;
  auto* label = static_cast<QLabel*>(node.widget);
  label->setPixmap(qr_pixmap(qr.code, qr.cell_size));
  label->setFixedSize(label->pixmap().size());
  node.qr_code = qr.code;
  node.qr_cell = qr.cell_size;
}

void Renderer::create(Node& node, const ui::SelectableText& /*text*/) {
  auto* edit = new QLineEdit;
  edit->setReadOnly(true);
  node.widget = edit;
}

void Renderer::update(Node& node, const ui::SelectableText& selectable) {
  auto* edit = static_cast<QLineEdit*>(node.widget);
  const QString value = qt_text(selectable.text);
  if (edit->text() != value) edit->setText(value);
  set_accessible_name(edit, value);
  // Palette and margins instead of a style sheet (see PaddedButton).
  const ui::SelectableTextStyle& style = selectable.style;
  QPalette palette = edit->palette();
  for (const QPalette::ColorGroup group :
       {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, qt_colour(palette_.role(style.background)));
    palette.setColor(group, QPalette::Text, qt_colour(palette_.role(style.value)));
    palette.setColor(group, QPalette::PlaceholderText, qt_colour(palette_.role(style.placeholder)));
    palette.setColor(group, QPalette::Highlight, qt_colour(palette_.role(style.selection)));
    palette.setColor(group, QPalette::HighlightedText, qt_colour(palette_.role(style.value)));
  }
  edit->setPalette(palette);
  // No border is drawn at width 0; the radius has nothing to round then.
  edit->setFrame(style.border_width > 0);
  edit->setTextMargins(margins_of(selectable.padding));
}

void Renderer::move_focus(const Node& root, QWidget* window, bool forward) {
  std::vector<QLineEdit*> inputs;
  collect_inputs(root, window, inputs);
  if (inputs.empty()) return;
  const auto count = static_cast<std::ptrdiff_t>(inputs.size());
  const auto at = std::find(inputs.begin(), inputs.end(), window->focusWidget());
  std::ptrdiff_t target = 0;
  if (at == inputs.end()) {
    target = forward ? 0 : count - 1;
  } else {
    const std::ptrdiff_t current = at - inputs.begin();
    target = (current + (forward ? 1 : count - 1)) % count;
  }
  // Not a tab reason: Qt would select the whole text on a tab focus.
  inputs[static_cast<std::size_t>(target)]->setFocus(Qt::OtherFocusReason);
}

std::vector<QPointer<QLabel>> Renderer::take_announcements() {
  return std::exchange(announcements_, {});
}

}  // namespace nimbrel::installer::runtime
