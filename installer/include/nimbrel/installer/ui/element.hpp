// The view's widget tree as plain data. The view builds it, tests read it,
// and only the runtime turns it into toolkit widgets. It knows no messages
// of the program: what a widget sends is an Action (action.hpp).
//
// Identity: the runtime matches each new child with the widget of the old
// child that has the same key (and kind); unkeyed children match old unkeyed
// children of their kind in order. Elements whose widgets hold what the user
// did (inputs with their focus, cursor and selection; blocks around them;
// the rows of a list) carry a key that is stable among their siblings, so
// that widget stays with them whatever appears, disappears or moves nearby.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/installer/ui/action.hpp"
#include "nimbrel/installer/ui/qr_code.hpp"
#include "nimbrel/installer/ui/theme.hpp"

namespace nimbrel::installer::ui {

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;

  static constexpr Padding all(float value) { return {value, value, value, value}; }
  static constexpr Padding symmetric(float vertical, float horizontal) {
    return {vertical, horizontal, vertical, horizontal};
  }
  friend bool operator==(const Padding&, const Padding&) = default;
};

// How much room an element takes along one axis.
enum class Length : std::uint8_t { Shrink, Fill };

inline constexpr float kDefaultTextSize = 16.0f;
inline constexpr Padding kDefaultButtonPadding = Padding::symmetric(5, 10);
inline constexpr Padding kDefaultTextInputPadding = Padding::all(5);

struct Element;

struct Column {
  std::vector<Element> children;
  float spacing = 0;
  Padding padding;
};

struct Row {
  std::vector<Element> children;
  float spacing = 0;
  Padding padding;
};

struct Text {
  std::string content;
  float size = kDefaultTextSize;
  TextColor color = TextColor::Default;
  // A status or error line: screen readers announce it when it appears or
  // its content changes.
  bool announce = false;
};

// A single-line input. It shows `value` and never changes it by itself: each
// edit sends on_input(whole new text), and the next view decides what shows.
struct TextInput {
  std::string placeholder;
  std::string value;
  std::function<Action(std::string)> on_input;
  std::optional<Action> on_submit;  // Enter
  Padding padding = kDefaultTextInputPadding;
};

struct Button {
  std::string label;
  float text_size = kDefaultTextSize;
  std::optional<Action> on_press;  // absent: the button does nothing
  Padding padding = kDefaultButtonPadding;
};

// Empty room; a horizontal space by default.
struct Space {
  Length width = Length::Fill;
  Length height = Length::Shrink;
};

// Holds exactly one element; copies deeply.
class ElementBox {
 public:
  ElementBox(Element element);  // NOLINT(google-explicit-constructor): reads like a value
  template <typename Node>
  requires(!std::is_same_v<std::decay_t<Node>, ElementBox> &&
           !std::is_same_v<std::decay_t<Node>, Element>)
      ElementBox(Node&& node)  // NOLINT(google-explicit-constructor)
      : ElementBox(Element(std::forward<Node>(node))) {}
  ElementBox(const ElementBox& other);
  ElementBox(ElementBox&&) noexcept = default;
  ElementBox& operator=(const ElementBox& other);
  ElementBox& operator=(ElementBox&&) noexcept = default;
  ~ElementBox();

  const Element& get() const { return *element_; }
  Element& get() { return *element_; }
  const Element* operator->() const { return element_.get(); }

 private:
  std::unique_ptr<Element> element_;
};

struct Container {
  ElementBox content;
  Padding padding;
};

// A vertically scrollable area with the toolkit's default scroll bar.
struct Scrollable {
  ElementBox content;
};

struct QrCode {
  QrCodeData code;
  float cell_size = 4;
};

// The palette roles a selectable text is drawn with, for every state.
struct SelectableTextStyle {
  PaletteRole background = PaletteRole::BackgroundBase;
  PaletteRole value = PaletteRole::BackgroundBaseText;
  PaletteRole placeholder = PaletteRole::BackgroundStrong;
  PaletteRole icon = PaletteRole::BackgroundWeakText;
  PaletteRole selection = PaletteRole::PrimaryWeak;
  float border_width = 0;
  float border_radius = 0;
  friend bool operator==(const SelectableTextStyle&, const SelectableTextStyle&) = default;
};

// A read-only single-line field: reads as text, can be selected and copied.
struct SelectableText {
  std::string text;
  Padding padding = Padding::all(5);
  SelectableTextStyle style;
};

// How far a long operation has come: a bar filled to `fraction` (0 to 1),
// or a busy bar that moves by itself when nobody can tell how far.
struct ProgressBar {
  std::optional<float> fraction;
  // What screen readers call it.
  std::string name;
  float width = 320;
};

struct Element {
  using Node = std::variant<Column, Row, Text, TextInput, Button, Space, Container, Scrollable,
                            QrCode, SelectableText, ProgressBar>;
  Node node;
  std::string key;  // empty: unkeyed

  // Implicit on purpose: a node reads as the element it makes.
  Element(Column value) : node(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Element(Row value) : node(std::move(value)) {}             // NOLINT(google-explicit-constructor)
  Element(Text value) : node(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Element(TextInput value) : node(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Element(Button value) : node(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Element(Space value) : node(std::move(value)) {}           // NOLINT(google-explicit-constructor)
  Element(Container value) : node(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Element(Scrollable value) : node(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Element(QrCode value) : node(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Element(SelectableText value) : node(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Element(ProgressBar value) : node(std::move(value)) {}     // NOLINT(google-explicit-constructor)

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

// The element with a key that identifies it among its siblings.
inline Element keyed(std::string key, Element element) {
  element.key = std::move(key);
  return element;
}

inline ElementBox::ElementBox(Element element)
    : element_(std::make_unique<Element>(std::move(element))) {}
inline ElementBox::ElementBox(const ElementBox& other)
    : element_(std::make_unique<Element>(*other.element_)) {}
inline ElementBox& ElementBox::operator=(const ElementBox& other) {
  if (this != &other) element_ = std::make_unique<Element>(*other.element_);
  return *this;
}
inline ElementBox::~ElementBox() = default;

}  // namespace nimbrel::installer::ui
