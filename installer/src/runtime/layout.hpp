// Where every element of a view tree goes, decided once for every renderer.
// No toolkit here: a renderer tells the layout how its toolkit measures
// (a text's extent, a control's own frame, the scroll bar, the scale) and
// applies the rectangles it gets back, in their order.
//
// The rules, the same for every window:
// - A column stacks its children top to bottom, `spacing` apart, inside its
//   padding. They span its inner width, except buttons, QR codes and
//   progress bars, which keep their own width at the left. Spare height
//   stays empty below.
// - A row puts its children left to right, `spacing` apart, inside its
//   padding, each centred in the row's height. Texts, buttons, QR codes and
//   bars keep their own width; the boxes, inputs, copyable texts and Fill
//   spaces share what is left evenly. When the row is too narrow for what
//   keeps its width, the texts give up room in proportion and wrap.
// - A container puts its content inside its padding, at its full size.
// - A scroll area shows its content at its own width, less the scroll bar
//   when one is shown, at least as tall as the area.
// - A text wraps at the width it is given; a button is its label plus its
//   padding and frame; an input is a line of text plus its padding and
//   frame; a copyable text is the same without an input's frame (with it
//   when its style has a border); a QR code
//   is its cells; a space takes no room of its own.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "nimbrel/installer/ui/element.hpp"

namespace nimbrel::installer::runtime {

struct Extent {
  int width = 0;
  int height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The controls whose toolkit draws something around their content.
enum class Control { Button, TextInput, SelectableText, ProgressBar };

// How a toolkit measures. Lengths of the view (paddings, spacings, sizes)
// are in pixels at a scale of 1.0; what the measure returns is on screen.
class Measure {
 public:
  // The extent of `text` in a font of `size`, wrapped at `wrap_width`;
  // unwrapped (each line as long as it is) without one.
  virtual Extent text(std::string_view text, float size, std::optional<int> wrap_width) const = 0;
  // What the control adds around its content and padding, both sides
  // together. A progress bar has no content: its frame is its height.
  virtual Extent frame(Control control) const = 0;
  // The width a scroll area gives its bar, when its content is taller than
  // it (`overflowing`) or not.
  virtual int scroll_bar_width(bool overflowing) const = 0;
  // A length of the view on screen.
  virtual int scaled(float length) const = 0;

 protected:
  ~Measure() = default;
};

// One element's place, with its children's in the element's order: that
// order is also the order of its controls among their siblings (Tab's and a
// screen reader's). Places are in the coordinates of the nearest scroll
// area's content, or of the window for what lies outside any.
struct Placed {
  Rect rect;
  // Scroll areas: the height of their content (the content's rectangle is
  // at least as tall as the area).
  int content_height = 0;
  std::vector<Placed> children;
};

// Lays `root` out in a window of `size`.
Placed lay_out(const ui::Element& root, Extent size, const Measure& measure);

// The width `element` takes when nothing squeezes it, and its height at
// `width`.
int natural_width(const ui::Element& element, const Measure& measure);
int height_at(const ui::Element& element, int width, const Measure& measure);

}  // namespace nimbrel::installer::runtime
