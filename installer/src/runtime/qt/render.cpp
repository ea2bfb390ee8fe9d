#include "qt/render.hpp"

#include <QApplication>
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
#include <climits>

namespace nimbrel::installer::runtime {
namespace {

using ui::Padding;

QString qt_text(const std::string& text) {
  return QString::fromStdString(text);
}

// A text field's padding becomes the margins of its text.
QMargins margins_of(const Padding& padding) {
  return QMargins(static_cast<int>(padding.left), static_cast<int>(padding.top),
                  static_cast<int>(padding.right), static_cast<int>(padding.bottom));
}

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

// Signals find the handlers of the latest view, and send nothing once the
// node or the renderer is gone.
auto sender_for(const Node& node, const std::shared_ptr<std::function<void(Action)>>& send) {
  const std::weak_ptr<Handlers> handlers = node.handlers;
  const std::weak_ptr<std::function<void(Action)>> weak_send = send;
  return [handlers, weak_send](auto pick) {
    auto live_handlers = handlers.lock();
    auto live_send = weak_send.lock();
    if (!live_handlers || !live_send) return;
    if (std::optional<Action> action = pick(*live_handlers)) (*live_send)(std::move(*action));
  };
}

// A bar's fraction in whole steps, fine enough for any width on screen.
constexpr int kProgressSteps = 1000;
int progress_steps(float fraction) {
  return static_cast<int>(std::clamp(fraction, 0.0f, 1.0f) * kProgressSteps);
}

}  // namespace

// Qt's own measures: the font at each size, and what its style draws
// around a button, a line edit (with and without a frame) and a bar.
struct Renderer::QtMeasure final : public Measure {
  // Never shown: widgets of each kind whose sizes tell what Qt's style
  // draws around their content.
  QWidget holder;
  QLineEdit* framed_edit;
  QLineEdit* plain_edit;
  QProgressBar* bar;
  QPushButton* button;

  QtMeasure()
      : framed_edit(new QLineEdit(&holder)),
        plain_edit(new QLineEdit(&holder)),
        bar(new QProgressBar(&holder)),
        button(new QPushButton(&holder)) {
    for (QWidget* probe : std::initializer_list<QWidget*>{framed_edit, plain_edit, bar, button}) {
      probe->hide();
      probe->setFont(font(ui::kDefaultTextSize));
    }
    framed_edit->setTextMargins(0, 0, 0, 0);
    plain_edit->setFrame(false);
    plain_edit->setTextMargins(0, 0, 0, 0);
  }

  static QFont font(float size) {
    QFont font = QApplication::font();
    font.setPixelSize(static_cast<int>(size));
    return font;
  }

  Extent text(std::string_view text, float size, std::optional<int> wrap_width) const override {
    const QFontMetrics metrics(font(size));
    const QString content = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // As a label measures itself for a width.
    const QSize extent =
        wrap_width
            ? metrics
                  .boundingRect(QRect(0, 0, *wrap_width, INT_MAX / 2),
                                Qt::AlignLeft | Qt::TextWordWrap | Qt::TextExpandTabs, content)
                  .size()
            : metrics.size(Qt::TextExpandTabs, content);
    return {extent.width(), extent.height()};
  }

  Extent frame(Control control) const override {
    const int font_height = QFontMetrics(font(ui::kDefaultTextSize)).height();
    switch (control) {
      case Control::Button: {
        const int frame =
            button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
        return {2 * frame, 2 * frame};
      }
      case Control::TextInput:
        return edit_frame(*framed_edit, font_height);
      case Control::SelectableText:
        return edit_frame(*plain_edit, font_height);
      case Control::ProgressBar:
        return {0, bar->sizeHint().height()};
    }
    return {};
  }

  // A line edit's size beyond its line of text, at the default size.
  static Extent edit_frame(const QLineEdit& edit, int font_height) {
    const int frame = edit.hasFrame()
                          ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &edit)
                          : 0;
    return {2 * frame, edit.sizeHint().height() - font_height};
  }

  int scroll_bar_width(bool overflowing) const override {
    // Qt shows a scroll area's bar only when its content overflows.
    return overflowing ? QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0;
  }

  int scaled(float length) const override { return static_cast<int>(std::lround(length)); }
};

Renderer::Renderer(ui::Palette palette, std::function<void(Action)> send)
    : palette_(palette),
      send_(std::make_shared<std::function<void(Action)>>(std::move(send))),
      measure_(std::make_unique<QtMeasure>()) {}

Renderer::~Renderer() = default;

void Renderer::render(std::unique_ptr<Node>& root, Element element, QWidget* host) {
  host_ = host;
  view_ = std::move(element);
  reconcile(*this, root, view_);
  lay_out(*root);
}

void Renderer::lay_out(Node& root) {
  if (host_ == nullptr) return;
  const Placed placed = runtime::lay_out(view_, Extent{host_->width(), host_->height()}, *measure_);
  apply(root, placed, Rect{});
}

// Positions are the layout's, relative to the parent's widget; the children
// come in the order of the tree, which is also the order a screen reader
// reads them in.
void Renderer::apply(Node& node, const Placed& placed, const Rect& parent) {
  QWidget* widget = node.toolkit.widget;
  const Rect& rect = placed.rect;
  if (node.kind == kind_of<ui::Scrollable>()) {
    widget->setGeometry(rect.x - parent.x, rect.y - parent.y, rect.width, rect.height);
    if (!node.children.empty() && !placed.children.empty()) {
      Node& content = *node.children.front();
      const Rect& inner = placed.children.front().rect;
      content.toolkit.widget->resize(inner.width, inner.height);
      apply_children(content, placed.children.front());
    }
    return;
  }
  const QRect geometry(rect.x - parent.x, rect.y - parent.y, rect.width, rect.height);
  if (widget->geometry() != geometry) widget->setGeometry(geometry);
  apply_children(node, placed);
}

void Renderer::apply_children(Node& node, const Placed& placed) {
  const std::size_t count = std::min(node.children.size(), placed.children.size());
  for (std::size_t i = 0; i < count; ++i) apply(*node.children[i], placed.children[i], placed.rect);
  // Qt keeps a widget's children in the order they were made; the tree's
  // order is what Tab and a screen reader follow.
  QWidget* previous = nullptr;
  bool in_order = true;
  for (std::size_t i = 0; i < count && in_order; ++i) {
    QWidget* child = node.children[i]->toolkit.widget;
    const QObjectList& siblings = node.toolkit.widget->children();
    if (previous != nullptr && siblings.indexOf(child) < siblings.indexOf(previous)) {
      in_order = false;
    }
    previous = child;
  }
  if (!in_order) {
    for (std::size_t i = 0; i < count; ++i) node.children[i]->toolkit.widget->raise();
  }
}

void Renderer::create(Node& node, const Element& element, Node* parent) {
  std::visit([&](const auto& value) { create(node, value); }, element.node);
  QWidget* widget = node.toolkit.widget;
  if (parent == nullptr) {
    widget->setParent(host_);
  } else if (auto* area = qobject_cast<QScrollArea*>(parent->toolkit.widget)) {
    // The earlier content, if any, is dropped already.
    area->takeWidget();
    area->setWidget(widget);
  } else {
    widget->setParent(parent->toolkit.widget);
  }
  widget->show();
}

void Renderer::update(Node& node, const Element& element) {
  std::visit([&](const auto& value) { update(node, value); }, element.node);
}

// Takes the widget off the screen. Deleted later: the widget may be the one
// whose signal is being handled.
void Renderer::drop(std::unique_ptr<Node> node, Node* parent) {
  if (parent != nullptr) {
    if (auto* area = qobject_cast<QScrollArea*>(parent->toolkit.widget)) area->takeWidget();
  }
  node->toolkit.widget->hide();
  node->toolkit.widget->deleteLater();
}

void Renderer::announce(Node& node) {
  announcements_.emplace_back(static_cast<QLabel*>(node.toolkit.widget));
}

// Boxes and spaces are plain widgets: the layout places what they hold.
void Renderer::create(Node& node, const ui::Column& /*column*/) {
  node.toolkit.widget = new QWidget;
}

void Renderer::update(Node& /*node*/, const ui::Column& /*column*/) {}

void Renderer::create(Node& node, const ui::Row& /*row*/) {
  node.toolkit.widget = new QWidget;
}

void Renderer::update(Node& /*node*/, const ui::Row& /*row*/) {}

void Renderer::create(Node& node, const ui::Container& /*container*/) {
  node.toolkit.widget = new QWidget;
}

void Renderer::update(Node& /*node*/, const ui::Container& /*container*/) {}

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
    send([&](Handlers& h) -> std::optional<Action> {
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
  auto* button = new QPushButton;
  const auto send = sender_for(node, send_);
  QObject::connect(button, &QPushButton::clicked, button,
                   [send] { send([](Handlers& h) { return h.on_press; }); });
  node.toolkit.widget = button;
}

void Renderer::update(Node& node, const ui::Button& button) {
  auto* push = static_cast<QPushButton*>(node.toolkit.widget);
  const QString label = qt_text(button.label);
  if (push->text() != label) push->setText(label);
  set_accessible_name(push, label);
  set_pixel_size(push, button.text_size);
  push->setEnabled(button.on_press.has_value());
}

void Renderer::create(Node& node, const ui::Space& /*space*/) {
  node.toolkit.widget = new QWidget;
}

void Renderer::update(Node& /*node*/, const ui::Space& /*space*/) {}

void Renderer::create(Node& node, const ui::Scrollable& /*scrollable*/) {
  auto* area = new QScrollArea;
  // The layout gives the content its size.
  area->setWidgetResizable(false);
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
  // Palette and margins instead of a style sheet: the first style sheet in
  // a program costs a large share of its start-up time.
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
