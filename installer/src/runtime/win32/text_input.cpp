// Text inputs: an EDIT control that sends the whole new text on every
// edit and its submit message on Enter, and keeps the cursor where the user
// had it when the program refuses an edit.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include "nimbrel/common/wide_text.hpp"
#include "win32/controls.hpp"
#include "win32/field.hpp"
#include "win32/render.hpp"
#include "win32/window_messages.hpp"

namespace nimbrel::installer::runtime {
namespace {

constexpr UINT_PTR kEditSubclass = 1;
// What the edit control draws around its line and padding, at each side.
constexpr float kEditFrame = 2;
// Room above and below an input's line inside its padding, which makes it
// as tall as the Qt window's line edit (its margin and its style's frame).
constexpr float kEditLineMargin = 2;

// Where an edit control's cursor is. The control reports its selection
// without its direction; the cursor is taken to be at its end.
CursorPlace place_of(HWND edit) {
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  if (start == end) return CursorPlace{.position = static_cast<int>(end)};
  return CursorPlace{.position = static_cast<int>(end),
                     .selection_start = static_cast<int>(start),
                     .selection_length = static_cast<int>(end - start)};
}

void put_place(HWND edit, const CursorPlace& wanted) {
  const CursorPlace place = clamp_place(wanted, GetWindowTextLengthW(edit));
  if (place.selection_start < 0) {
    SendMessageW(edit, EM_SETSEL, place.position, place.position);
  } else {
    const int start = place.selection_start;
    const int end = start + place.selection_length;
    // The anchor first, the cursor second: it stays at the end it was on.
    if (place.position == start) {
      SendMessageW(edit, EM_SETSEL, end, start);
    } else {
      SendMessageW(edit, EM_SETSEL, start, end);
    }
  }
}

// Text inputs: Enter sends the input's submit message, and the place before
// each keyboard or clipboard action is remembered, so that a refused edit
// can put it back.
LRESULT CALLBACK edit_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                           DWORD_PTR) {
  Win32Node* node = Win32Renderer::node_of(hwnd);
  if (node == nullptr || !node->input_edits) return DefSubclassProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETDLGCODE:
      // Enter belongs to the input, not to the dialog keys.
      if (wparam == VK_RETURN) return DLGC_WANTALLKEYS;
      break;
    case WM_KEYDOWN:
      if (wparam == VK_RETURN) {
        // To the renderer, through the window that holds the input.
        if (node->handlers->on_submit) {
          SendMessageW(GetParent(hwnd), window_message::kSubmitInput, VK_RETURN,
                       reinterpret_cast<LPARAM>(hwnd));
        }
        return 0;
      }
      node->input_edits->moved(place_of(hwnd));
      break;
    case WM_CHAR:
      if (wparam == L'\r' || wparam == L'\n') return 0;  // no beep
      node->input_edits->moved(place_of(hwnd));
      break;
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
    case WM_UNDO:
    case EM_UNDO:
    case EM_REPLACESEL:
    case WM_IME_CHAR:
    case WM_IME_COMPOSITION:
      node->input_edits->moved(place_of(hwnd));
      break;
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, edit_proc, kEditSubclass);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace

void Win32Renderer::create(Win32Node& node, const ui::TextInput& /*input*/) {
  const HWND edit = make_control(node, WS_EX_CLIENTEDGE, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL);
  SetWindowSubclass(edit, edit_proc, kEditSubclass, 0);
  win32::make_field(edit);
}

void Win32Renderer::update(Win32Node& node, const ui::TextInput& input) {
  Win32Widget& widget = node.toolkit;
  const HWND edit = widget.hwnd;
  widget.padding = input.padding;
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
               MAKELPARAM(scaled(input.padding.left), scaled(input.padding.right)));
  SendMessageW(edit, EM_SETREADONLY, input.on_input ? FALSE : TRUE, 0);
  // A screen reader names the input by what it asks for.
  const std::wstring placeholder = common::to_wide(input.placeholder);
  if (widget.name != placeholder) {
    widget.name = placeholder;
    // Shown in the focused input too, as the Qt renderer does: the first
    // field has the focus from the start, and the placeholder is its label.
    SendMessageW(edit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(placeholder.c_str()));
    name_control(edit, placeholder);
  }
  // An edit that update refused (or changed) shows what the state holds.
  if (const std::optional<CursorPlace> place = node.input_edits->show(
          common::to_utf8(win32::window_text(edit)), place_of(edit), input.value)) {
    setting_text_ = true;
    SetWindowTextW(edit, common::to_wide(input.value).c_str());
    setting_text_ = false;
    put_place(edit, *place);
  }
}

void Win32Renderer::place(Win32Node& node, KindOf<ui::TextInput>, const Placed& placed,
                          int scrolled) {
  const RECT was = win32::placed_rect(node.toolkit.hwnd);
  move_control(node.toolkit.hwnd, placed.rect, scrolled);
  win32::redraw_moved_field(node.toolkit.hwnd, was);
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& node, KindOf<ui::TextInput>, UINT message,
                                             WPARAM wparam, LPARAM /*lparam*/) {
  if (message == window_message::kSubmitInput) {
    send(node.handlers->on_submit);
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == EN_CHANGE && !setting_text_ &&
      node.handlers->on_input) {
    on_edit_changed(node);
    return 0;
  }
  return std::nullopt;
}

void Win32Renderer::on_edit_changed(Win32Node& node) {
  const HWND edit = node.toolkit.hwnd;
  const std::shared_ptr<InputEdits> edits = node.input_edits;
  const std::shared_ptr<Handlers> handlers = node.handlers;
  const auto live_send = send_;
  ui::Action message = handlers->on_input(common::to_utf8(win32::window_text(edit)));
  edits->edit_started();
  (*live_send)(std::move(message));
  edits->edit_answered();
}

Extent Win32Renderer::frame(KindOf<ui::TextInput>) const {
  return {2 * scaled(kEditFrame), 2 * scaled(kEditFrame) + 2 * scaled(kEditLineMargin)};
}

}  // namespace nimbrel::installer::runtime
