// Progress bars: the common controls' bar, filled to the fraction, or its
// marquee when nobody can tell how far.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>

#include "nimbrel/common/wide_text.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime {
namespace {

constexpr float kProgressBarHeight = 18;
// A bar's fraction in whole steps, fine enough for any width on screen.
constexpr int kProgressSteps = 1000;
constexpr UINT kMarqueeMilliseconds = 30;

}  // namespace

void Win32Renderer::create(Win32Node& node, const ui::ProgressBar& /*bar*/) {
  make_control(node, 0, PROGRESS_CLASSW, 0);
}

void Win32Renderer::update(Win32Node& node, const ui::ProgressBar& bar) {
  Win32Widget& widget = node.toolkit;
  const HWND control = widget.hwnd;
  // A bar that cannot tell how far is the control's marquee, which moves
  // by itself; the style is switched, as the control wants, before use.
  const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE);
  const bool marquee = (style & PBS_MARQUEE) != 0;
  if (bar.fraction) {
    if (marquee) {
      SendMessageW(control, PBM_SETMARQUEE, FALSE, 0);
      SetWindowLongPtrW(control, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    }
    SendMessageW(control, PBM_SETRANGE32, 0, kProgressSteps);
    const float fraction = std::clamp(*bar.fraction, 0.0f, 1.0f);
    SendMessageW(control, PBM_SETPOS, static_cast<WPARAM>(fraction * kProgressSteps), 0);
  } else if (!marquee) {
    SetWindowLongPtrW(control, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(control, PBM_SETMARQUEE, TRUE, kMarqueeMilliseconds);
  }
  const std::wstring name = common::to_wide(bar.name);
  if (widget.name != name) {
    widget.name = name;
    name_control(control, name);
  }
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::ProgressBar>, const Placed& placed,
                          int scrolled) {
  move_control(node.toolkit.hwnd, placed.rect, scrolled);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& /*node*/, KindOf<ui::ProgressBar>,
                                             UINT /*message*/, WPARAM /*wparam*/,
                                             LPARAM /*lparam*/) {
  return std::nullopt;
}

Extent Win32Renderer::frame(KindOf<ui::ProgressBar>) const {
  // A bar has no content: its frame is its height.
  return {0, scaled(kProgressBarHeight)};
}

}  // namespace nimbrel::installer::runtime
