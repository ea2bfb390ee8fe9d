// Copyable texts: a read-only EDIT control in the colours of its style,
// with the system's edge when the style has a border, that reads as a line
// of text.
#include "nimbrel/common/wide_text.hpp"
#include "win32/controls.hpp"
#include "win32/field.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime {

void Win32Renderer::create(Win32Node& node, const ui::SelectableText& /*text*/) {
  win32::make_field(make_control(node, 0, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY));
}

void Win32Renderer::update(Win32Node& node, const ui::SelectableText& selectable) {
  Win32Widget& widget = node.toolkit;
  const HWND edit = widget.hwnd;
  const ui::SelectableTextStyle& style = selectable.style;
  widget.padding = selectable.padding;
  widget.foreground = palette_.role(style.value);
  widget.background = palette_.role(style.background);
  const ui::Rgb selection = palette_.role(style.selection);
  if (widget.selection != selection) {
    widget.selection = selection;
    InvalidateRect(edit, nullptr, TRUE);
  }
  widget.name = common::to_wide(selectable.text);
  setting_text_ = true;
  win32::set_window_text(edit, widget.name);
  setting_text_ = false;
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
               MAKELPARAM(scaled(widget.padding.left), scaled(widget.padding.right)));
  // The system's edge when the style asks for a border, as the Qt window
  // shows its line edit's frame.
  const LONG_PTR ex_style = GetWindowLongPtrW(edit, GWL_EXSTYLE);
  const bool bordered = style.border_width > 0;
  if (((ex_style & WS_EX_CLIENTEDGE) != 0) != bordered) {
    SetWindowLongPtrW(edit, GWL_EXSTYLE,
                      bordered ? ex_style | WS_EX_CLIENTEDGE
                               : ex_style & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE));
    SetWindowPos(edit, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  name_control(edit, widget.name);
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::SelectableText>, const Placed& placed,
                          int scrolled) {
  // The field spans its padding, which its line sits in the middle of.
  const RECT was = win32::placed_rect(node.toolkit.hwnd);
  move_control(node.toolkit.hwnd, placed.rect, scrolled);
  win32::redraw_moved_field(node.toolkit.hwnd, was);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& /*node*/, KindOf<ui::SelectableText>,
                                             UINT /*message*/, WPARAM /*wparam*/,
                                             LPARAM /*lparam*/) {
  return std::nullopt;
}

Extent Win32Renderer::frame(KindOf<ui::SelectableText>) const {
  // Without a border (the layout frames a bordered one as an input).
  return {0, 0};
}

}  // namespace nimbrel::installer::runtime
