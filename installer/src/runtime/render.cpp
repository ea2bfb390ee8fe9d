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

namespace nimbrel::installer::ui {
namespace {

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
  return IndexIn<T, Element::Node>::value;
}

QString qt_text(const std::string& text) {
  return QString::fromStdString(text);
}

// A push button whose size is its label plus the element's padding. Done
// with the size hint rather than a style sheet: the first style sheet in a
// program costs a large share of its start-up time.
class PaddedButton final : public QPushButton {
 public:
  void set_padding(const Padding& padding) {
    const QMargins margins(static_cast<int>(padding.left), static_cast<int>(padding.top),
                           static_cast<int>(padding.right), static_cast<int>(padding.bottom));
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

QColor qt_colour(Rgb rgb) {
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

void set_margins(QBoxLayout* layout, const Padding& padding) {
  layout->setContentsMargins(static_cast<int>(padding.left), static_cast<int>(padding.top),
                             static_cast<int>(padding.right), static_cast<int>(padding.bottom));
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

QPixmap qr_pixmap(const QrCodeData& code, float cell_size) {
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

void retire(std::unique_ptr<Node> node) {
  if (!node) return;
  node->widget->hide();
  // Later: the widget may be the one whose signal is being handled.
  node->widget->deleteLater();
}

void collect_inputs(const Node& node, QWidget* window, std::vector<QLineEdit*>& out) {
  if (node.kind == kind_of<TextInput>()) {
    auto* edit = static_cast<QLineEdit*>(node.widget);
    if (!edit->isReadOnly() && edit->isEnabled() && edit->isVisibleTo(window)) {
      out.push_back(edit);
    }
  }
  for (const auto& child : node.children) collect_inputs(*child, window, out);
}

}  // namespace

Renderer::Renderer(Palette palette, std::function<void(Message)> send)
    : palette_(palette), send_(std::make_shared<std::function<void(Message)>>(std::move(send))) {}

void Renderer::reconcile(std::unique_ptr<Node>& slot, const Element& element, QBoxLayout* layout,
                         int index) {
  if (slot && slot->kind == element.node.index()) {
    apply(*slot, element);
    return;
  }
  std::unique_ptr<Node> fresh = build(element);
  if (slot) {
    layout->replaceWidget(slot->widget, fresh->widget);
  } else {
    layout->insertWidget(index, fresh->widget);
  }
  retire(std::exchange(slot, std::move(fresh)));
}

std::unique_ptr<Node> Renderer::build(const Element& element) {
  auto node = std::make_unique<Node>();
  node->kind = element.node.index();
  const std::weak_ptr<Handlers> handlers = node->handlers;
  const std::weak_ptr<std::function<void(Message)>> send = send_;
  // Signals find the handlers of the latest view, and send nothing once the
  // node or the renderer is gone.
  const auto send_from = [handlers, send](auto pick) {
    auto live_handlers = handlers.lock();
    auto live_send = send.lock();
    if (!live_handlers || !live_send) return;
    if (std::optional<Message> message = pick(*live_handlers)) (*live_send)(std::move(*message));
  };

  if (element.as<Column>() || element.as<Row>() || element.as<Container>()) {
    node->widget = new QWidget;
    node->layout = element.as<Row>() ? static_cast<QBoxLayout*>(new QHBoxLayout(node->widget))
                                     : new QVBoxLayout(node->widget);
    // Columns are as tall as their children and sit at the top; spare
    // height stays empty below instead of spreading the children apart.
    if (element.as<Column>()) node->layout->setAlignment(Qt::AlignTop);
  } else if (element.as<Text>()) {
    auto* label = new QLabel;
    // Texts come from users and servers: never interpret them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    node->widget = label;
  } else if (element.as<TextInput>()) {
    auto* edit = new QLineEdit;
    node->input_edits = std::make_shared<InputEdits>();
    const std::weak_ptr<InputEdits> edits = node->input_edits;
    // An edit's own cursor move is signalled after the edit, so during the
    // edit `settled` still holds where the user was.
    const auto remember_place = [edit, edits] {
      if (auto live = edits.lock()) live->settled = place_of(edit);
    };
    QObject::connect(edit, &QLineEdit::cursorPositionChanged, edit, remember_place);
    QObject::connect(edit, &QLineEdit::selectionChanged, edit, remember_place);
    QObject::connect(edit, &QLineEdit::textEdited, edit, [send_from, edits](const QString& text) {
      if (auto live = edits.lock()) live->before_edit = live->settled;
      send_from([&](Handlers& h) -> std::optional<Message> {
        if (!h.on_input) return std::nullopt;
        return h.on_input(text.toStdString());
      });
      if (auto live = edits.lock()) live->before_edit.reset();
    });
    QObject::connect(edit, &QLineEdit::returnPressed, edit,
                     [send_from] { send_from([](Handlers& h) { return h.on_submit; }); });
    node->widget = edit;
  } else if (element.as<Button>()) {
    auto* button = new PaddedButton;
    QObject::connect(button, &QPushButton::clicked, button,
                     [send_from] { send_from([](Handlers& h) { return h.on_press; }); });
    node->widget = button;
  } else if (element.as<Space>()) {
    node->widget = new QWidget;
    node->widget->setMinimumSize(0, 0);
  } else if (element.as<Scrollable>()) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    node->widget = area;
  } else if (element.as<QrCode>()) {
    node->widget = new QLabel;
  } else if (element.as<SelectableText>()) {
    auto* edit = new QLineEdit;
    edit->setReadOnly(true);
    node->widget = edit;
  }
  apply(*node, element);
  return node;
}

void Renderer::apply(Node& node, const Element& element) {
  if (const auto* column = element.as<Column>()) {
    node.layout->setSpacing(static_cast<int>(column->spacing));
    set_margins(node.layout, column->padding);
    reconcile_children(node, column->children);
  } else if (const auto* row = element.as<Row>()) {
    node.layout->setSpacing(static_cast<int>(row->spacing));
    set_margins(node.layout, row->padding);
    reconcile_children(node, row->children);
  } else if (const auto* container = element.as<Container>()) {
    set_margins(node.layout, container->padding);
    reconcile_single(node, container->content.get());
  } else if (const auto* text = element.as<Text>()) {
    auto* label = static_cast<QLabel*>(node.widget);
    const QString content = qt_text(text->content);
    if (label->text() != content) label->setText(content);
    set_pixel_size(label, text->size);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, qt_colour(palette_.text(text->color)));
    label->setPalette(palette);
  } else if (const auto* input = element.as<TextInput>()) {
    auto* edit = static_cast<QLineEdit*>(node.widget);
    node.handlers->on_input = input->on_input;
    node.handlers->on_submit = input->on_submit;
    edit->setReadOnly(!input->on_input);
    const QString placeholder = qt_text(input->placeholder);
    if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
    // An edit that update refused (or changed) shows what the state holds.
    const QString value = qt_text(input->value);
    InputEdits& edits = *node.input_edits;
    if (edit->text() != value) {
      if (edits.before_edit && input->value == edits.shown) {
        // Refused: the text and the cursor as they were before the edit.
        edit->setText(value);
        put_place(edit, *edits.before_edit);
      } else {
        set_text_keeping_cursor(edit, value);
      }
    }
    edits.shown = input->value;
    edit->setTextMargins(
        static_cast<int>(input->padding.left), static_cast<int>(input->padding.top),
        static_cast<int>(input->padding.right), static_cast<int>(input->padding.bottom));
  } else if (const auto* button = element.as<Button>()) {
    auto* push = static_cast<PaddedButton*>(node.widget);
    node.handlers->on_press = button->on_press;
    const QString label = qt_text(button->label);
    if (push->text() != label) push->setText(label);
    set_pixel_size(push, button->text_size);
    push->setEnabled(button->on_press.has_value());
    push->set_padding(button->padding);
  } else if (const auto* space = element.as<Space>()) {
    node.widget->setSizePolicy(
        space->width == Length::Fill ? QSizePolicy::Expanding : QSizePolicy::Minimum,
        space->height == Length::Fill ? QSizePolicy::Expanding : QSizePolicy::Minimum);
  } else if (const auto* scrollable = element.as<Scrollable>()) {
    auto* area = static_cast<QScrollArea*>(node.widget);
    const Element& child = scrollable->content.get();
    if (!node.children.empty() && node.children[0]->kind == child.node.index()) {
      apply(*node.children[0], child);
    } else {
      std::unique_ptr<Node> fresh = build(child);
      if (QWidget* old = area->takeWidget()) old->deleteLater();
      area->setWidget(fresh->widget);
      node.children.clear();
      node.children.push_back(std::move(fresh));
    }
  } else if (const auto* qr = element.as<QrCode>()) {
    if (node.qr_code != qr->code || node.qr_cell != qr->cell_size) {
      auto* label = static_cast<QLabel*>(node.widget);
      label->setPixmap(qr_pixmap(qr->code, qr->cell_size));
      label->setFixedSize(label->pixmap().size());
      node.qr_code = qr->code;
      node.qr_cell = qr->cell_size;
    }
  } else if (const auto* selectable = element.as<SelectableText>()) {
    auto* edit = static_cast<QLineEdit*>(node.widget);
    const QString value = qt_text(selectable->text);
    if (edit->text() != value) edit->setText(value);
    // Palette and margins instead of a style sheet (see PaddedButton).
    const SelectableTextStyle& style = selectable->style;
    QPalette palette = edit->palette();
    for (const QPalette::ColorGroup group :
         {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      palette.setColor(group, QPalette::Base, qt_colour(palette_.role(style.background)));
      palette.setColor(group, QPalette::Text, qt_colour(palette_.role(style.value)));
      palette.setColor(group, QPalette::PlaceholderText,
                       qt_colour(palette_.role(style.placeholder)));
      palette.setColor(group, QPalette::Highlight, qt_colour(palette_.role(style.selection)));
      palette.setColor(group, QPalette::HighlightedText, qt_colour(palette_.role(style.value)));
    }
    edit->setPalette(palette);
    // No border is drawn at width 0; the radius has nothing to round then.
    edit->setFrame(style.border_width > 0);
    edit->setTextMargins(
        static_cast<int>(selectable->padding.left), static_cast<int>(selectable->padding.top),
        static_cast<int>(selectable->padding.right), static_cast<int>(selectable->padding.bottom));
  }
}

void Renderer::reconcile_children(Node& node, const std::vector<Element>& children) {
  node.children.resize(std::max(node.children.size(), children.size()));
  for (std::size_t i = 0; i < children.size(); ++i) {
    reconcile(node.children[i], children[i], node.layout, static_cast<int>(i));
  }
  while (node.children.size() > children.size()) {
    std::unique_ptr<Node> gone = std::move(node.children.back());
    node.children.pop_back();
    if (gone) {
      node.layout->removeWidget(gone->widget);
      retire(std::move(gone));
    }
  }
}

void Renderer::reconcile_single(Node& node, const Element& child) {
  if (node.children.empty()) node.children.emplace_back();
  reconcile(node.children[0], child, node.layout, 0);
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

}  // namespace nimbrel::installer::ui
