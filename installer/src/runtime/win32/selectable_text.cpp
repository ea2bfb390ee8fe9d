// Copyable texts: a read-only EDIT control without a border, in the
// colours of its style, that reads as a line of text.
#include "nimbrel/common/wide_text.hpp"
#include "win32/controls.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime {

void Win32Renderer::create(Win32Node& node, const ui::SelectableText& /*text*/) {
  make_control(node, 0, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY);
}

void Win32Renderer::update(Win32Node& node, const ui::SelectableText& selectable) {
  Win32Widget& widget = node.toolkit;
  widget.padding = selectable.padding;
  widget.foreground = palette_.role(selectable.style.value);
  widget.background = palette_.role(selectable.style.background);
  widget.name = common::to_wide(selectable.text);
  setting_text_ = true;
  win32::set_window_text(widget.hwnd, widget.name);
  setting_text_ = false;
  SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  name_control(widget.hwnd, widget.name);
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::SelectableText>, const Placed& placed,
                          int scrolled) {
  // An edit control has no room above and below its text: the padding
  // lies around the field, which reads as a line of text.
  const Rect& rect = placed.rect;
  const ui::Padding& padding = node.toolkit.padding;
  move_control(node.toolkit.hwnd,
               Rect{rect.x + scaled(padding.left), rect.y + scaled(padding.top),
                    rect.width - scaled(padding.left) - scaled(padding.right),
                    rect.height - scaled(padding.top) - scaled(padding.bottom)},
               scrolled);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& /*node*/, KindOf<ui::SelectableText>,
                                             UINT /*message*/, WPARAM /*wparam*/,
                                             LPARAM /*lparam*/) {
  return std::nullopt;
}

Extent Win32Renderer::frame(KindOf<ui::SelectableText>) const {
  // Drawn without a border.
  return {0, 0};
}

}  // namespace nimbrel::installer::runtime
