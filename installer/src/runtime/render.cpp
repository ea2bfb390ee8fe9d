#include "render.hpp"

#include <QBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace nimbrel::installer::runtime {
namespace {

using ui::Padding;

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

// Puts the cursor and selection at `place`, clamped to the text shown.
void put_place(QLineEdit* edit, const CursorPlace& wanted) {
  const CursorPlace place = clamp_place(wanted, static_cast<int>(edit->text().size()));
  if (place.selection_start < 0) {
    edit->setCursorPosition(place.position);
  } else if (place.position == place.selection_start) {
    // Keep the cursor at the end it was on.
    edit->setSelection(place.selection_start + place.selection_length, -place.selection_length);
  } else {
    edit->setSelection(place.selection_start, place.selection_length);
  }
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

bool fills_width(const ui::Row& row) {
  return std::ranges::any_of(row.children, [](const ui::Element& child) {
    const auto* space = child.as<ui::Space>();
    return space != nullptr && space->width == ui::Length::Fill;
  });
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

// A bar's fraction in whole steps, fine enough for any width on screen.
constexpr int kProgressSteps = 1000;
int progress_steps(float fraction) {
  return static_cast<int>(std::clamp(fraction, 0.0f, 1.0f) * kProgressSteps);
}

}  // namespace

Renderer::Renderer(ui::Palette palette, std::function<void(Message)> send)
    : palette_(palette), send_(std::make_shared<std::function<void(Message)>>(std::move(send))) {}

void Renderer::render(std::unique_ptr<Node>& root, const Element& element, QBoxLayout* layout) {
  root_layout_ = layout;
  reconcile(*this, root, element);
  QWidget* widget = root->toolkit.widget;
  if (layout->indexOf(widget) != 0) {
    layout->removeWidget(widget);
    layout->insertWidget(0, widget);
  }
}

void Renderer::create(Node& node, const Element& element, Node* /*parent*/) {
  std::visit([&](const auto& value) { create(node, value); }, element.node);
}

void Renderer::update(Node& node, const Element& element) {
  std::visit([&](const auto& value) { update(node, value); }, element.node);
}

void Renderer::place(Node& parent, Node& child, std::size_t index) {
  QWidget* widget = child.toolkit.widget;
  if (auto* area = qobject_cast<QScrollArea*>(parent.toolkit.widget)) {
    if (area->widget() != widget) {
      // The earlier content, if any, is dropped already.
      area->takeWidget();
      area->setWidget(widget);
    }
    return;
  }
  // Moving a widget within its parent keeps its focus and its contents.
  QBoxLayout* layout = parent.toolkit.layout;
  const int at = static_cast<int>(index);
  if (layout->indexOf(widget) != at) {
    layout->removeWidget(widget);
    layout->insertWidget(at, widget);
  }
}

// Takes the widget off the screen. Deleted later: the widget may be the one
// whose signal is being handled.
void Renderer::drop(std::unique_ptr<Node> node, Node* parent) {
  QBoxLayout* layout = parent == nullptr ? root_layout_ : parent->toolkit.layout;
  if (layout != nullptr) layout->removeWidget(node->toolkit.widget);
  node->toolkit.widget->hide();
  node->toolkit.widget->deleteLater();
}

void Renderer::announce(Node& node) {
  announcements_.emplace_back(static_cast<QLabel*>(node.toolkit.widget));
}

void Renderer::create(Node& node, const ui::Column& /*column*/) {
  node.toolkit.widget = new QWidget;
  node.toolkit.layout = new QVBoxLayout(node.toolkit.widget);
  // Columns are as tall as their children and sit at the top; spare height
  // stays empty below instead of spreading the children apart.
  node.toolkit.layout->setAlignment(Qt::AlignTop);
}

void Renderer::update(Node& node, const ui::Column& column) {
  node.toolkit.layout->setSpacing(static_cast<int>(column.spacing));
  node.toolkit.layout->setContentsMargins(margins_of(column.padding));
}

void Renderer::create(Node& node, const ui::Row& /*row*/) {
  node.toolkit.widget = new QWidget;
  node.toolkit.layout = new QHBoxLayout(node.toolkit.widget);
}

void Renderer::update(Node& node, const ui::Row& row) {
  node.toolkit.layout->setSpacing(static_cast<int>(row.spacing));
  node.toolkit.layout->setContentsMargins(margins_of(row.padding));
  // Without a space to take the spare width, the row is as wide as its
  // children and they keep their natural widths at its left.
  const Qt::Alignment alignment = fills_width(row) ? Qt::Alignment() : Qt::AlignLeft;
  if (node.toolkit.layout->alignment() != alignment) node.toolkit.layout->setAlignment(alignment);
}

void Renderer::create(Node& node, const ui::Container& /*container*/) {
  node.toolkit.widget = new QWidget;
  node.toolkit.layout = new QVBoxLayout(node.toolkit.widget);
}

void Renderer::update(Node& node, const ui::Container& container) {
  node.toolkit.layout->setContentsMargins(margins_of(container.padding));
}

void Renderer::create(Node& node, const ui::Text& /*text*/) {
  auto* label = new QLabel;
  // Texts come from users and servers: never interpret them as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  node.toolkit.widget = label;
}

void Renderer::update(Node& node, const ui::Text& text) {
  auto* label = static_cast<QLabel*>(node.toolkit.widget);
  const QString content = qt_text(text.content);
  if (label->text() != content) label->setText(content);
  set_pixel_size(label, text.size);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, qt_colour(palette_.text(text.color)));
  label->setPalette(palette);
}

void Renderer::create(Node& node, const ui::TextInput& /*input*/) {
  auto* edit = new QLineEdit;
  node.toolkit.widget = edit;
  node.input_edits = std::make_shared<InputEdits>();
  const std::weak_ptr<InputEdits> edits = node.input_edits;
  const auto send = sender_for(node, send_);
  // An edit's own cursor move is signalled after the edit, so during the
  // edit `settled` still holds where the user was.
  const auto remember_place = [edit, edits] {
    if (auto live = edits.lock()) live->moved(place_of(edit));
  };
  QObject::connect(edit, &QLineEdit::cursorPositionChanged, edit, remember_place);
  QObject::connect(edit, &QLineEdit::selectionChanged, edit, remember_place);
  QObject::connect(edit, &QLineEdit::textEdited, edit, [send, edits](const QString& text) {
    if (auto live = edits.lock()) live->edit_started();
    send([&](Handlers& h) -> std::optional<Message> {
      if (!h.on_input) return std::nullopt;
      return h.on_input(text.toStdString());
    });
    if (auto live = edits.lock()) live->edit_answered();
  });
  QObject::connect(edit, &QLineEdit::returnPressed, edit,
                   [send] { send([](Handlers& h) { return h.on_submit; }); });
}

void Renderer::update(Node& node, const ui::TextInput& input) {
  auto* edit = static_cast<QLineEdit*>(node.toolkit.widget);
  edit->setReadOnly(!input.on_input);
  const QString placeholder = qt_text(input.placeholder);
  if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
  // A screen reader names the input by what it asks for.
  set_accessible_name(edit, placeholder);
  // An edit that update refused (or changed) shows what the state holds.
  const QString value = qt_text(input.value);
  if (const std::optional<CursorPlace> place =
          node.input_edits->show(edit->text().toStdString(), place_of(edit), input.value)) {
    edit->setText(value);
    put_place(edit, *place);
  }
  edit->setTextMargins(margins_of(input.padding));
}

void Renderer::create(Node& node, const ui::Button& /*button*/) {
  auto* button = new PaddedButton;
  const auto send = sender_for(node, send_);
  QObject::connect(button, &QPushButton::clicked, button,
                   [send] { send([](Handlers& h) { return h.on_press; }); });
  node.toolkit.widget = button;
}

void Renderer::update(Node& node, const ui::Button& button) {
  auto* push = static_cast<PaddedButton*>(node.toolkit.widget);
  const QString label = qt_text(button.label);
  if (push->text() != label) push->setText(label);
  set_accessible_name(push, label);
  set_pixel_size(push, button.text_size);
  push->setEnabled(button.on_press.has_value());
  push->set_padding(margins_of(button.padding));
}

void Renderer::create(Node& node, const ui::Space& /*space*/) {
  node.toolkit.widget = new QWidget;
  node.toolkit.widget->setMinimumSize(0, 0);
}

void Renderer::update(Node& node, const ui::Space& space) {
  node.toolkit.widget->setSizePolicy(
      space.width == ui::Length::Fill ? QSizePolicy::Expanding : QSizePolicy::Minimum,
      space.height == ui::Length::Fill ? QSizePolicy::Expanding : QSizePolicy::Minimum);
}

void Renderer::create(Node& node, const ui::Scrollable& /*scrollable*/) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFrameShape(QFrame::NoFrame);
  node.toolkit.widget = area;
}

void Renderer::update(Node& /*node*/, const ui::Scrollable& /*scrollable*/) {}

void Renderer::create(Node& node, const ui::QrCode& /*qr*/) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setAccessibleName(QStringLiteral("QR code"));
  node.toolkit.widget = label;
}

void Renderer::update(Node& node, const ui::QrCode& qr) {
  if (node.toolkit.qr_code == qr.code && node.toolkit.qr_cell == qr.cell_size) return;
  auto* label = static_cast<QLabel*>(node.toolkit.widget);
  label->setPixmap(qr_pixmap(qr.code, qr.cell_size));
  label->setFixedSize(label->pixmap().size());
  node.toolkit.qr_code = qr.code;
  node.toolkit.qr_cell = qr.cell_size;
}

void Renderer::create(Node& node, const ui::SelectableText& /*text*/) {
  auto* edit = new QLineEdit;
  edit->setReadOnly(true);
  node.toolkit.widget = edit;
}

void Renderer::update(Node& node, const ui::SelectableText& selectable) {
  auto* edit = static_cast<QLineEdit*>(node.toolkit.widget);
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

void Renderer::create(Node& node, const ui::ProgressBar& /*bar*/) {
  auto* bar = new QProgressBar;
  // The text beside the bar tells the numbers.
  bar->setTextVisible(false);
  node.toolkit.widget = bar;
}

void Renderer::update(Node& node, const ui::ProgressBar& progress) {
  auto* bar = static_cast<QProgressBar*>(node.toolkit.widget);
  if (progress.fraction) {
    bar->setRange(0, kProgressSteps);
    bar->setValue(progress_steps(*progress.fraction));
  } else {
    // An empty range is Qt's busy bar.
    bar->setRange(0, 0);
  }
  set_accessible_name(bar, qt_text(progress.name));
  bar->setFixedWidth(static_cast<int>(progress.width));
}

void Renderer::move_focus(const Node& root, QWidget* window, bool forward) {
  std::vector<const Node*> inputs;
  collect_inputs(root, inputs);
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]->toolkit.widget == window->focusWidget()) current = i;
  }
  if (const std::optional<std::size_t> target = focus_target(inputs.size(), current, forward)) {
    // Not a tab reason: Qt would select the whole text on a tab focus.
    inputs[*target]->toolkit.widget->setFocus(Qt::OtherFocusReason);
  }
}

std::vector<QPointer<QLabel>> Renderer::take_announcements() {
  return std::exchange(announcements_, {});
}

}  // namespace nimbrel::installer::runtime
