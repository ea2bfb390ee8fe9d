// What inputs and copyable texts share: an EDIT control whose line sits
// in the middle of the element's padding, as in the Qt window, where a
// click in the padding is a click in the field, and whose selection a
// copyable text draws in its style's colours.
#include "win32/field.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <string>

#include "win32/controls.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime::win32 {
namespace {

constexpr UINT_PTR kFieldSubclass = 2;

int line_height(HWND edit) {
  const HDC dc = GetDC(edit);
  const HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(edit, dc);
  return metrics.tmHeight;
}

// A single-line edit draws its line at the top of its client area. The
// client area is cut down to the line, centred in the box inside the edge,
// so that the line sits in the middle of the element's padding as it does
// in the Qt window; the bands above and below are painted as the field.
void centre_line(HWND edit, RECT& client) {
  const int spare = client.bottom - client.top - line_height(edit);
  if (spare <= 0) return;
  client.top += spare / 2;
  client.bottom -= spare - spare / 2;
}

HBRUSH field_brush(HWND edit, HDC dc) {
  const bool read_only = (GetWindowLongPtrW(edit, GWL_STYLE) & ES_READONLY) != 0;
  const UINT message = read_only || !IsWindowEnabled(edit) ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
  const auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
      GetParent(edit), message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(edit)));
  return brush != nullptr ? brush : GetSysColorBrush(COLOR_WINDOW);
}

// The bands between the edge and the centred client area.
void paint_bands(HWND edit) {
  RECT window{};
  GetWindowRect(edit, &window);
  POINT origin{0, 0};
  ClientToScreen(edit, &origin);
  RECT client{};
  GetClientRect(edit, &client);
  OffsetRect(&client, origin.x - window.left, origin.y - window.top);
  RECT inside{0, 0, window.right - window.left, window.bottom - window.top};
  if ((GetWindowLongPtrW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0) {
    InflateRect(&inside, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
  }
  const HDC dc = GetWindowDC(edit);
  ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
  FillRect(dc, &inside, field_brush(edit, dc));
  ReleaseDC(edit, dc);
}

// The edit control draws a selection in the system's highlight colours;
// a copyable text's selection is drawn over it in its own.
void paint_selection(HWND edit, const Win32Widget& widget) {
  if (GetFocus() != edit) return;  // the control hides its selection then
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const std::wstring text = win32::window_text(edit);
  end = std::min<DWORD>(end, static_cast<DWORD>(text.size()));
  if (start >= end) return;
  const HDC dc = GetDC(edit);
  const HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  // Where the first character is, scrolled or not; the rest is measured
  // from there in the control's font.
  const auto first = static_cast<short>(LOWORD(SendMessageW(edit, EM_POSFROMCHAR, 0, 0)));
  const auto x_at = [&](DWORD index) {
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(index), &extent);
    return first + extent.cx;
  };
  RECT format{};
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  RECT selected{std::max<LONG>(format.left, x_at(start)), format.top,
                std::min<LONG>(format.right, x_at(end)), format.top + metrics.tmHeight};
  if (selected.left < selected.right) {
    HideCaret(edit);
    SetTextColor(dc, win32::colour(widget.foreground));
    SetBkColor(dc, win32::colour(widget.selection));
    ExtTextOutW(dc, x_at(start), format.top, ETO_OPAQUE | ETO_CLIPPED, &selected,
                text.c_str() + start, static_cast<UINT>(end - start), nullptr);
    ShowCaret(edit);
  }
  SelectObject(dc, previous);
  ReleaseDC(edit, dc);
}

// Inputs and copyable texts: the line in the middle of the padding, a
// click in the padding is a click in the field, and a copyable text's
// selection in its own colours.
LRESULT CALLBACK field_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                            DWORD_PTR) {
  switch (message) {
    case WM_NCCALCSIZE: {
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      centre_line(hwnd, wparam ? reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam)->rgrc[0]
                               : *reinterpret_cast<RECT*>(lparam));
      return result;
    }
    case WM_NCPAINT: {
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      paint_bands(hwnd);
      return result;
    }
    case WM_NCHITTEST: {
      const LRESULT hit = DefSubclassProc(hwnd, message, wparam, lparam);
      return hit == HTBORDER || hit == HTNOWHERE ? HTCLIENT : hit;
    }
    case WM_SETFONT: {
      // The same font again changes nothing (and keeps the margins).
      if (reinterpret_cast<HFONT>(wparam) ==
          reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0))) {
        return 0;
      }
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      // Another line height: the client area is centred again (a new
      // field is, when the layout gives it its size).
      RECT frame{};
      GetWindowRect(hwnd, &frame);
      if (!IsRectEmpty(&frame)) {
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return result;
    }
    case WM_PAINT: {
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      const Win32Node* node = Win32Renderer::node_of(hwnd);
      if (node != nullptr && node->kind == kind_of<ui::SelectableText>()) {
        paint_selection(hwnd, node->toolkit);
      }
      return result;
    }
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, field_proc, kFieldSubclass);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace

void make_field(HWND edit) {
  SetWindowSubclass(edit, field_proc, kFieldSubclass, 0);
}

void redraw_moved_field(HWND edit, const RECT& was) {
  RECT now{};
  GetWindowRect(edit, &now);
  MapWindowPoints(HWND_DESKTOP, GetParent(edit), reinterpret_cast<POINT*>(&now), 2);
  // A moved edit repaints its client area but not all of its edge, whose
  // old pixels the move carried along: the whole field is painted anew.
  if (!EqualRect(&was, &now)) {
    RedrawWindow(edit, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE);
  }
}

RECT placed_rect(HWND edit) {
  RECT rect{};
  GetWindowRect(edit, &rect);
  MapWindowPoints(HWND_DESKTOP, GetParent(edit), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

}  // namespace nimbrel::installer::runtime::win32
