// Buttons: a push button that sends its message when clicked, or when
// Enter is pressed on it (the dialog keys report that as IDOK).
#include <algorithm>

#include "nimbrel/common/wide_text.hpp"
#include "win32/controls.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime {
namespace {

// What the button draws around its label and padding, at each side.
constexpr float kButtonFrame = 3;

}  // namespace

void Win32Renderer::create(Win32Node& node, const ui::Button& /*button*/) {
  make_control(node, 0, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON);
}

void Win32Renderer::update(Win32Node& node, const ui::Button& button) {
  Win32Widget& widget = node.toolkit;
  widget.text_size = button.text_size;
  // A button's name is its label, the window text.
  widget.name = common::to_wide(button.label);
  win32::set_window_text(widget.hwnd, widget.name);
  SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  EnableWindow(widget.hwnd, button.on_press.has_value());
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::Button>, const Placed& placed, int scrolled) {
  move_control(node.toolkit.hwnd, placed.rect, scrolled);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& node, KindOf<ui::Button>, UINT message,
                                             WPARAM wparam, LPARAM lparam) {
  if (message != WM_COMMAND) return std::nullopt;
  const bool clicked = lparam != 0 && HIWORD(wparam) == BN_CLICKED;
  const bool entered = lparam == 0 && LOWORD(wparam) == IDOK;
  if (!clicked && !entered) return std::nullopt;
  send(node.handlers->on_press);
  return 0;
}

Extent Win32Renderer::frame(KindOf<ui::Button>) const {
  return {2 * scaled(kButtonFrame), 2 * scaled(kButtonFrame)};
}

}  // namespace nimbrel::installer::runtime
