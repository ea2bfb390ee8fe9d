// Scroll areas: a window of the renderer's own with a vertical scroll bar,
// which the content's controls are children of; the wheel, the bar and its
// keys move the content.
#include <windowsx.h>

#include <algorithm>

#include "win32/render.hpp"

namespace nimbrel::installer::runtime {
namespace {

// One scroll line at a scale factor of 1.0, before `scaled` applies the DPI; a wheel notch moves
// three of them.
constexpr int kWheelLine = 20;

}  // namespace

void Win32Renderer::create(Win32Node& node, const ui::Scrollable& /*scrollable*/) {
  // The area's own window hosts the content's controls. WS_EX_CONTROLPARENT lets the dialog keys
  // reach those children, and WS_CLIPCHILDREN keeps the area's painting off them.
  node.toolkit.host =
      make_control(node, WS_EX_CONTROLPARENT, kScrollAreaClass, WS_VSCROLL | WS_CLIPCHILDREN);
}

// Nothing comes from the element, so the scroll position survives each render.
void Win32Renderer::update(Win32Node& /*node*/, const ui::Scrollable& /*scrollable*/) {}

void Win32Renderer::place(Win32Node& node, KindOf<ui::Scrollable>, const Placed& placed,
                          int scrolled) {
  Win32Widget& widget = node.toolkit;
  move_control(widget.hwnd, placed.rect, scrolled);
  // Without a placed child, the saved content, height and position stay as they were.
  if (node.children.empty() || placed.children.empty()) return;
  widget.content = placed.children.front();
  widget.content_height = placed.content_height;
  RECT client{};
  GetClientRect(widget.hwnd, &client);
  const int page = client.bottom;
  // The content may have shrunk. With a height of 1000 and a page of 400, a position of 700
  // becomes 600.
  widget.scroll_y = std::clamp(widget.scroll_y, 0, std::max(0, widget.content_height - page));
  SCROLLINFO info{sizeof(SCROLLINFO),
                  SIF_ALL,
                  0,
                  std::max(0, widget.content_height - 1),
                  static_cast<UINT>(std::max(0, page)),
                  widget.scroll_y,
                  0};
  // Without SIF_DISABLENOSCROLL a page as large as the range hides the
  // bar: it shows only when the content overflows, as the layout expects.
  SetScrollInfo(widget.hwnd, SB_VERT, &info, TRUE);
  // The content is laid out at `scroll_y` higher, so the top of the page shows that row of the
  // content.
  apply(*node.children.front(), widget.content, widget.scroll_y);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& node, KindOf<ui::Scrollable>, UINT message,
                                             WPARAM wparam, LPARAM /*lparam*/) {
  if (message != WM_VSCROLL && message != WM_MOUSEWHEEL) return std::nullopt;
  const HWND window = node.toolkit.hwnd;
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, 0, 0, 0, 0, 0};
  GetScrollInfo(window, SB_VERT, &info);
  int target = node.toolkit.scroll_y;
  if (message == WM_MOUSEWHEEL) {
    // A notch away from the user gives a positive delta (WHEEL_DELTA), so the position drops by
    // three lines.
    target -= GET_WHEEL_DELTA_WPARAM(wparam) * scaled(3 * kWheelLine) / WHEEL_DELTA;
  } else {
    switch (LOWORD(wparam)) {
      case SB_LINEUP:
        target -= scaled(kWheelLine);
        break;
      case SB_LINEDOWN:
        target += scaled(kWheelLine);
        break;
      case SB_PAGEUP:
        target -= static_cast<int>(info.nPage);
        break;
      case SB_PAGEDOWN:
        target += static_cast<int>(info.nPage);
        break;
      case SB_THUMBTRACK:
      case SB_THUMBPOSITION:
        target = info.nTrackPos;
        break;
      case SB_TOP:
        target = 0;
        break;
      case SB_BOTTOM:
        // `nMax` is the height minus one, which lies past the limit; `scroll_to` clamps it down.
        target = info.nMax;
        break;
      default:
        break;
    }
  }
  // Codes the switch ignores leave the target unchanged, and `scroll_to` then does nothing.
  scroll_to(node, target);
  return 0;
}

void Win32Renderer::scroll_to(Win32Node& area, int y) {
  Win32Widget& widget = area.toolkit;
  RECT client{};
  GetClientRect(widget.hwnd, &client);
  const int limit = std::max<int>(0, widget.content_height - client.bottom);
  const int target = std::clamp(y, 0, limit);
  if (target == widget.scroll_y || area.children.empty()) return;
  widget.scroll_y = target;
  SetScrollPos(widget.hwnd, SB_VERT, target, TRUE);
  apply(*area.children.front(), widget.content, target);
  // Repaints the area's background where the moved controls uncovered it.
  InvalidateRect(widget.hwnd, nullptr, TRUE);
}

}  // namespace nimbrel::installer::runtime
