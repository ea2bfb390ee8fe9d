// Texts: a STATIC control in the text's size and colour.
#include "nimbrel/common/wide_text.hpp"
#include "win32/controls.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime {

void Win32Renderer::create(Win32Node& node, const ui::Text& /*text*/) {
  // Texts come from users and servers: no '&' is a mnemonic.
  make_control(node, 0, L"STATIC", SS_LEFT | SS_NOPREFIX);
}

void Win32Renderer::update(Win32Node& node, const ui::Text& text) {
  Win32Widget& widget = node.toolkit;
  widget.text_size = text.size;
  widget.foreground = palette_.text(text.color);
  widget.name = common::to_wide(text.content);
  win32::set_window_text(widget.hwnd, widget.name);
  SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  if (text.announce) mark_live(widget.hwnd);
  InvalidateRect(widget.hwnd, nullptr, TRUE);
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::Text>, const Placed& placed, int scrolled) {
  move_control(node.toolkit.hwnd, placed.rect, scrolled);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& /*node*/, KindOf<ui::Text>,
                                             UINT /*message*/, WPARAM /*wparam*/,
                                             LPARAM /*lparam*/) {
  return std::nullopt;
}

}  // namespace nimbrel::installer::runtime
