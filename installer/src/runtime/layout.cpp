/*
 * Decides a rectangle for every element of a view tree in three passes that call one another:
 * natural widths from the leaves up, heights at a given width, and placement from the root down.
 * Each pass dispatches on the element's kind through std::visit to an overload per kind. Placement
 * asks height_at for each child at the width its parent will give it, so row_widths and
 * column_child_width feed both height and place_node and the two agree. View lengths always go
 * through Measure::scaled, and only Measure's results are screen pixels.
 */
#include "layout.hpp"

#include <algorithm>

#include "nimbrel/installer/ui/overloaded.hpp"

namespace nimbrel::installer::runtime {
namespace {

// An input's width when nothing gives it more: about ten characters.
constexpr float kInputNaturalWidth = 150;

// Each side is scaled on its own, as inside() offsets by the scaled left and top, so the sum
// matches those offsets.
int horizontal(const ui::Padding& padding, const Measure& measure) {
  return measure.scaled(padding.left) + measure.scaled(padding.right);
}

int vertical(const ui::Padding& padding, const Measure& measure) {
  return measure.scaled(padding.top) + measure.scaled(padding.bottom);
}

// The inner size is clamped at 0, so padding wider than the rectangle never gives a negative size:
// width 10 with padding 8 and 8 gives 0.
Rect inside(const Rect& rect, const ui::Padding& padding, const Measure& measure) {
  return Rect{rect.x + measure.scaled(padding.left), rect.y + measure.scaled(padding.top),
              std::max(0, rect.width - horizontal(padding, measure)),
              std::max(0, rect.height - vertical(padding, measure))};
}

// A sample measured unwrapped, so an empty label or input still gets one line's height.
int line_height(float size, const Measure& measure) {
  return measure.text("Ag", size, std::nullopt).height;
}

// n children have n - 1 gaps, and 0 or 1 child none: 4 children with spacing 8 at scale 1 give 24.
int gaps(std::size_t count, float spacing, const Measure& measure) {
  return count > 1 ? static_cast<int>(count - 1) * measure.scaled(spacing) : 0;
}

// The cell is at least one pixel, so a tiny cell size never makes the code vanish: 25 modules at 4
// give 100.
int qr_side(const ui::QrCode& qr, const Measure& measure) {
  return qr.code.size * std::max(1, measure.scaled(qr.cell_size));
}

// ---- Natural widths, one per kind -------------------------------------------

int natural(const ui::Text& text, const Measure& measure) {
  // Unwrapped, so this is the longest line's width.
  return measure.text(text.content, text.size, std::nullopt).width;
}

int natural(const ui::Button& button, const Measure& measure) {
  return measure.text(button.label, button.text_size, std::nullopt).width +
         horizontal(button.padding, measure) + measure.frame(Control::Button).width;
}

// An input's content never widens it.
int natural(const ui::TextInput& /*input*/, const Measure& measure) {
  return measure.scaled(kInputNaturalWidth);
}

// A copyable text with a border is framed as an input.
Extent selectable_frame(const ui::SelectableText& text, const Measure& measure) {
  // The frame follows the border, as the Qt renderer turns the line edit's frame on only for a
  // border.
  return measure.frame(text.style.border_width > 0 ? Control::TextInput : Control::SelectableText);
}

int natural(const ui::SelectableText& text, const Measure& measure) {
  return measure.text(text.text, ui::kDefaultTextSize, std::nullopt).width +
         horizontal(text.padding, measure) + selectable_frame(text, measure).width;
}

int natural(const ui::ProgressBar& bar, const Measure& measure) {
  return measure.scaled(bar.width);
}

int natural(const ui::QrCode& qr, const Measure& measure) {
  return qr_side(qr, measure);
}

int natural(const ui::Space& /*space*/, const Measure& /*measure*/) {
  return 0;
}

// Spacing runs vertically in a column, so only the widest child and the padding count.
int natural(const ui::Column& column, const Measure& measure) {
  int widest = 0;
  for (const ui::Element& child : column.children) {
    widest = std::max(widest, natural_width(child, measure));
  }
  return widest + horizontal(column.padding, measure);
}

// Children 100 and 50, spacing 10 and padding 5 each side give 100 + 50 + 10 + 10 = 170.
int natural(const ui::Row& row, const Measure& measure) {
  int sum = 0;
  for (const ui::Element& child : row.children) sum += natural_width(child, measure);
  return sum + gaps(row.children.size(), row.spacing, measure) + horizontal(row.padding, measure);
}

int natural(const ui::Container& container, const Measure& measure) {
  return natural_width(container.content.get(), measure) + horizontal(container.padding, measure);
}

// No scroll bar width is added: the bar appears only when the area turns out too short.
int natural(const ui::Scrollable& scrollable, const Measure& measure) {
  return natural_width(scrollable.content.get(), measure);
}

// ---- How children share a row ------------------------------------------------

// Whether the element takes a share of a row's spare width rather than
// keeping its own.
bool shares_spare_width(const ui::Element& element) {
  // A Space shares only when its width is Fill; all other kinds are fixed per kind below.
  return std::visit(ui::Overloaded{
                        [](const ui::Space& space) { return space.width == ui::Length::Fill; },
                        [](const ui::Text&) { return false; },
                        [](const ui::Button&) { return false; },
                        [](const ui::QrCode&) { return false; },
                        [](const ui::ProgressBar&) { return false; },
                        [](const ui::TextInput&) { return true; },
                        [](const ui::SelectableText&) { return true; },
                        [](const ui::Column&) { return true; },
                        [](const ui::Row&) { return true; },
                        [](const ui::Container&) { return true; },
                        [](const ui::Scrollable&) { return true; },
                    },
                    element.node);
}

// Whether the element keeps its own width in a column rather than spanning it.
bool keeps_width_in_column(const ui::Element& element) {
  // All other kinds span the column's inner width.
  return element.as<ui::Button>() != nullptr || element.as<ui::QrCode>() != nullptr ||
         element.as<ui::ProgressBar>() != nullptr;
}

// The widths of a row's children when the row is `width` wide.
std::vector<int> row_widths(const ui::Row& row, int width, const Measure& measure) {
  const std::vector<ui::Element>& children = row.children;
  // May be negative when padding and gaps exceed the row's width; the spare below is then negative
  // too.
  const int inner =
      width - horizontal(row.padding, measure) - gaps(children.size(), row.spacing, measure);
  std::vector<int> widths(children.size(), 0);
  int kept = 0;
  int sharing = 0;
  int texts = 0;
  // First pass: what keeps its width gets its natural width and is summed; sharers stay 0 and are
  // only counted, and Text widths are also summed apart.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (shares_spare_width(children[i])) {
      ++sharing;
      continue;
    }
    widths[i] = natural_width(children[i], measure);
    kept += widths[i];
    if (children[i].as<ui::Text>() != nullptr) texts += widths[i];
  }
  const int spare = inner - kept;
  // Each text gives up a part of the shortfall in proportion to its width, computed in long long
  // against overflow. Inner 200 with texts 150 and 100 and a button 50: spare -100, texts 250, so
  // 150 - 60 = 90 and 100 - 40 = 60, total 200. Truncation can leave a pixel over, and other kinds
  // never shrink.
  if (spare < 0 && texts > 0) {
    // Too narrow: the texts give up room and wrap.
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].as<ui::Text>() == nullptr) continue;
      widths[i] = std::max(
          0, widths[i] + static_cast<int>(static_cast<long long>(spare) * widths[i] / texts));
    }
  }
  if (sharing > 0) {
    // An even share of the non-negative spare, so sharers get 0 in a too-narrow row. The
    // division's remainder stays empty at the right: 100 over 3 sharers gives 33 each and one
    // pixel unused.
    const int share = std::max(0, spare) / sharing;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (shares_spare_width(children[i])) widths[i] = share;
    }
  }
  return widths;
}

int column_child_width(const ui::Element& child, int inner, const Measure& measure) {
  // A button of natural width 300 in an inner width of 200 gets 200.
  return keeps_width_in_column(child) ? std::min(inner, natural_width(child, measure)) : inner;
}

// ---- Heights, one per kind ---------------------------------------------------

int height(const ui::Text& text, int width, const Measure& measure) {
  // An empty text takes no height, even though a measured line would.
  if (text.content.empty()) return 0;
  // A width of 0 or less measures the text unwrapped rather than wrapping at nothing.
  return measure.text(text.content, text.size, width > 0 ? std::optional<int>(width) : std::nullopt)
      .height;
}

int height(const ui::Button& button, int /*width*/, const Measure& measure) {
  const int label = measure.text(button.label, button.text_size, std::nullopt).height;
  // At least one line tall even for an empty label; the width plays no part.
  return std::max(line_height(button.text_size, measure), label) +
         vertical(button.padding, measure) + measure.frame(Control::Button).height;
}

int height(const ui::TextInput& input, int /*width*/, const Measure& measure) {
  return line_height(ui::kDefaultTextSize, measure) + vertical(input.padding, measure) +
         measure.frame(Control::TextInput).height;
}

int height(const ui::SelectableText& text, int /*width*/, const Measure& measure) {
  return line_height(ui::kDefaultTextSize, measure) + vertical(text.padding, measure) +
         selectable_frame(text, measure).height;
}

// A bar has no content, so its height is its frame.
int height(const ui::ProgressBar& /*bar*/, int /*width*/, const Measure& measure) {
  return measure.frame(Control::ProgressBar).height;
}

int height(const ui::QrCode& qr, int /*width*/, const Measure& measure) {
  return qr_side(qr, measure);
}

int height(const ui::Space& /*space*/, int /*width*/, const Measure& /*measure*/) {
  return 0;
}

int height(const ui::Column& column, int width, const Measure& measure) {
  const int inner = width - horizontal(column.padding, measure);
  int sum = 0;
  for (const ui::Element& child : column.children) {
    // Each child's height is taken at the same width place_node gives it.
    sum += height_at(child, column_child_width(child, inner, measure), measure);
  }
  return sum + gaps(column.children.size(), column.spacing, measure) +
         vertical(column.padding, measure);
}

int height(const ui::Row& row, int width, const Measure& measure) {
  const std::vector<int> widths = row_widths(row, width, measure);
  int tallest = 0;
  for (std::size_t i = 0; i < row.children.size(); ++i) {
    tallest = std::max(tallest, height_at(row.children[i], widths[i], measure));
  }
  // Gaps run horizontally, so only the tallest child and the padding count.
  return tallest + vertical(row.padding, measure);
}

int height(const ui::Container& container, int width, const Measure& measure) {
  return height_at(container.content.get(), width - horizontal(container.padding, measure),
                   measure) +
         vertical(container.padding, measure);
}

int height(const ui::Scrollable& scrollable, int width, const Measure& measure) {
  // The full height of the content at the area's full width: the area asks to be as tall as what
  // it holds.
  return height_at(scrollable.content.get(), width, measure);
}

// ---- Placing, one per kind ---------------------------------------------------

Placed place(const ui::Element& element, const Rect& rect, const Measure& measure);

// A control takes the whole of its rectangle.
Placed leaf(const Rect& rect) {
  // No children and a content_height of 0.
  return Placed{.rect = rect};
}
Placed place_node(const ui::Text&, const Rect& rect, const Measure&) {
  return leaf(rect);
}
Placed place_node(const ui::TextInput&, const Rect& rect, const Measure&) {
  return leaf(rect);
}
Placed place_node(const ui::Button&, const Rect& rect, const Measure&) {
  return leaf(rect);
}
Placed place_node(const ui::Space&, const Rect& rect, const Measure&) {
  return leaf(rect);
}
Placed place_node(const ui::QrCode&, const Rect& rect, const Measure&) {
  return leaf(rect);
}
Placed place_node(const ui::SelectableText&, const Rect& rect, const Measure&) {
  return leaf(rect);
}
Placed place_node(const ui::ProgressBar&, const Rect& rect, const Measure&) {
  return leaf(rect);
}

// Children stack from the inner top, each at the inner left, so a child keeping its width sits at
// the left; spare height stays empty below the last one.
Placed place_node(const ui::Column& column, const Rect& rect, const Measure& measure) {
  Placed placed{.rect = rect};
  const Rect inner = inside(rect, column.padding, measure);
  int at = inner.y;
  for (const ui::Element& child : column.children) {
    const int width = column_child_width(child, inner.width, measure);
    const int child_height = height_at(child, width, measure);
    placed.children.push_back(place(child, Rect{inner.x, at, width, child_height}, measure));
    at += child_height + measure.scaled(column.spacing);
  }
  return placed;
}

Placed place_node(const ui::Row& row, const Rect& rect, const Measure& measure) {
  Placed placed{.rect = rect};
  const Rect inner = inside(rect, row.padding, measure);
  // The outer width, as height() passes it, so row_widths gives the same widths in both passes.
  const std::vector<int> widths = row_widths(row, rect.width, measure);
  int at = inner.x;
  for (std::size_t i = 0; i < row.children.size(); ++i) {
    const int child_height = height_at(row.children[i], widths[i], measure);
    // Centred in the inner height: inner 40 and child 20 give top + 10; a child taller than the
    // row starts at the top and reaches below it.
    const int top = inner.y + std::max(0, (inner.height - child_height) / 2);
    placed.children.push_back(
        place(row.children[i], Rect{at, top, widths[i], child_height}, measure));
    at += widths[i] + measure.scaled(row.spacing);
  }
  return placed;
}

Placed place_node(const ui::Container& container, const Rect& rect, const Measure& measure) {
  Placed placed{.rect = rect};
  placed.children.push_back(
      place(container.content.get(), inside(rect, container.padding, measure), measure));
  return placed;
}

// The content starts a coordinate system of its own, at the area's top left
// corner before any scrolling.
Placed place_node(const ui::Scrollable& scrollable, const Rect& rect, const Measure& measure) {
  // The content is first measured without a bar; when it overflows, it is measured again at the
  // width left beside the bar, as a narrower width can make wrapped text taller.
  const ui::Element& content = scrollable.content.get();
  int width = std::max(0, rect.width - measure.scroll_bar_width(false));
  int content_height = height_at(content, width, measure);
  if (content_height > rect.height) {
    width = std::max(0, rect.width - measure.scroll_bar_width(true));
    content_height = height_at(content, width, measure);
  }
  // content_height is the content's own height, while its rectangle below is at least the area's
  // height: content 200 in an area 300 high gets a rectangle 300 high.
  Placed placed{.rect = rect, .content_height = content_height};
  placed.children.push_back(
      place(content, Rect{0, 0, width, std::max(content_height, rect.height)}, measure));
  return placed;
}

Placed place(const ui::Element& element, const Rect& rect, const Measure& measure) {
  return std::visit([&](const auto& node) { return place_node(node, rect, measure); },
                    element.node);
}

}  // namespace

int natural_width(const ui::Element& element, const Measure& measure) {
  return std::visit([&](const auto& node) { return natural(node, measure); }, element.node);
}

int height_at(const ui::Element& element, int width, const Measure& measure) {
  return std::visit([&](const auto& node) { return height(node, width, measure); }, element.node);
}

// The root fills the window from its top left corner.
Placed lay_out(const ui::Element& root, Extent size, const Measure& measure) {
  return place(root, Rect{0, 0, size.width, size.height}, measure);
}

}  // namespace nimbrel::installer::runtime
