/*
 * Builds and drives native Win32 controls for the installer's element tree. create makes one child
 * window per element kind that needs one and ties it to its node through GWLP_USERDATA; update
 * copies an element's values into the node's widget and control; render reconciles and then lays
 * out. Layout measures natural widths and width-dependent heights from cached text extents, splits
 * a row's width between fixed and flexible children, moves controls with SetWindowPos, and then
 * orders siblings for Tab and screen readers. Messages reach handle through the top window's
 * property, the two own window classes and the edit subclasses, and clicks, Enter and edits go out
 * as ui messages through a shared sender. Dropped controls are hidden and detached at once but
 * destroyed only in destroy_dropped, and fonts and brushes are cached by size and colour.
 */
#include "win32_render.hpp"

#include <commctrl.h>
#include <oleacc.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>

#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"

namespace nimbrel::installer::runtime {
namespace {

// UI Automation's LiveSetting property, set through the annotation service
// so that a status line is a polite live region (the value of "Polite").
// {C12BCD8E-2A8E-4950-8AE7-3625111D58EB}; MinGW's headers lack it.
constexpr GUID kLiveSettingProperty = {
    0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr int kLivePolite = 1;
// IID_IAccPropServices, {6E26E776-04F0-495D-80E4-3330352E3169}: MinGW's
// import libraries define it twice.
constexpr GUID kAccPropServicesId = {
    0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
// Subclass ids for SetWindowSubclass. A text input carries both, and each subclass removes itself
// with its own id at WM_NCDESTROY.
constexpr UINT_PTR kEditSubclass = 1;
constexpr UINT_PTR kFieldSubclass = 2;
// Frame widths at 96 DPI, counted once on each side of a button or bordered field in natural_width
// and height_at.
constexpr float kButtonFrame = 3;
constexpr float kEditFrame = 2;
// Room above and below an input's line inside its padding, which makes it
// as tall as the Qt window's line edit (its margin and its style's frame).
constexpr float kEditLineMargin = 2;
// At 96 DPI. Inputs are flexible inside a row, so this width feeds only the sums and maxima of
// their ancestors' natural widths.
constexpr float kInputNaturalWidth = 150;
// A bar's fixed height at 96 DPI, whatever its width.
constexpr float kProgressBarHeight = 18;
// A bar's fraction in whole steps, fine enough for any width on screen.
constexpr int kProgressSteps = 1000;
// Interval passed to PBM_SETMARQUEE when a bar switches to marquee.
constexpr UINT kMarqueeMilliseconds = 30;
// Pixels at 96 DPI for one scroll-bar line; a whole wheel notch scrolls three of them.
constexpr int kWheelLine = 20;
// When the extent cache reaches this size it is emptied as a whole, not trimmed.
constexpr std::size_t kRememberedExtents = 512;

// The brush cache keys on this COLORREF, so two Rgb values with equal channels share one brush.
COLORREF colour(ui::Rgb rgb) {
  return RGB(rgb.r, rgb.g, rgb.b);
}

// The buffer is one longer than the reported length to hold the terminator. It is then cut to what
// GetWindowTextW copied, so a text that got shorter between the two calls still comes out right.
std::wstring window_text(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Writes only when the text differs, so an update that changes nothing sends the control no new
// text and no change notification.
void set_window_text(HWND hwnd, const std::wstring& text) {
  if (window_text(hwnd) != text) SetWindowTextW(hwnd, text.c_str());
}

// Where an edit control's cursor is. The control reports its selection
// without its direction; the cursor is taken to be at its end.
CursorPlace place_of(HWND edit) {
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  // Example: a selection from 3 to 7 gives position 7, selection_start 3 and length 4; no
  // selection at 5 gives position 5, with the selection fields left at their defaults.
  if (start == end) return CursorPlace{.position = static_cast<int>(end)};
  return CursorPlace{.position = static_cast<int>(end),
                     .selection_start = static_cast<int>(start),
                     .selection_length = static_cast<int>(end - start)};
}

void put_place(HWND edit, const CursorPlace& wanted) {
  // Clamped to the control's current length, so a place taken before a longer text never points
  // past the shorter text now shown.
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

bool is_kind(const Win32Node& node, std::size_t kind) {
  return node.kind == kind;
}

// Every control of the subtree, parents before their children.
void collect_controls(const Win32Node& node, std::vector<HWND>& out) {
  // Nodes without a control, such as rows and columns, add nothing but their children are still
  // visited.
  if (node.toolkit.hwnd != nullptr) out.push_back(node.toolkit.hwnd);
  for (const auto& child : node.children) collect_controls(*child, out);
}

// The renderer is found on the top-level window, so any control, including one inside a scroll
// area, reaches it. The result is null before the constructor sets the property and after the
// destructor removes it.
Win32Renderer* renderer_of(HWND hwnd) {
  return static_cast<Win32Renderer*>(GetPropW(GetAncestor(hwnd, GA_ROOT), L"NimbrelRenderer"));
}

// Window procedure for the scroll area and QR code classes. Whatever handle declines (nullopt)
// falls through to default processing.
LRESULT CALLBACK own_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (Win32Renderer* renderer = renderer_of(hwnd)) {
    if (std::optional<LRESULT> result = renderer->handle(hwnd, message, wparam, lparam)) {
      return *result;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Text inputs: Enter sends the input's submit message, and the place before
// each keyboard or clipboard action is remembered, so that a refused edit
// can put it back.
LRESULT CALLBACK edit_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                           DWORD_PTR) {
  Win32Node* node = Win32Renderer::node_of(hwnd);
  // node_of is null once drop has detached the control, and such a control then behaves as a plain
  // edit.
  if (node == nullptr || !node->input_edits) return DefSubclassProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETDLGCODE:
      // Enter belongs to the input, not to the dialog keys.
      if (wparam == VK_RETURN) return DLGC_WANTALLKEYS;
      break;
    case WM_KEYDOWN:
      // Enter is swallowed whether or not the input has a submit handler. With a handler it is
      // passed to handle straight away, so the submit message is sent before this keydown returns.
      if (wparam == VK_RETURN) {
        if (node->handlers->on_submit) {
          if (Win32Renderer* renderer = renderer_of(hwnd)) {
            renderer->handle(hwnd, WM_APP, VK_RETURN, 0);
          }
        }
        return 0;
      }
      // Taken before the default procedure applies the key, so the place is the one from before
      // the edit.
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
      // Each of these can change the text, so the place is recorded before default handling
      // applies it.
      node->input_edits->moved(place_of(hwnd));
      break;
    case WM_NCDESTROY:
      // WM_NCDESTROY is the window's last message, so the subclass is removed here.
      RemoveWindowSubclass(hwnd, edit_proc, kEditSubclass);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

// Measured in the control's own DC with its current font selected, then the DC's previous font is
// put back.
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
  // Example: a client area 30 pixels tall and a line of 17 leave 13 spare; the top moves down 6
  // and the bottom up 7, so an odd pixel goes below the line.
  const int spare = client.bottom - client.top - line_height(edit);
  if (spare <= 0) return;
  client.top += spare / 2;
  client.bottom -= spare - spare / 2;
}

HBRUSH field_brush(HWND edit, HDC dc) {
  const bool read_only = (GetWindowLongPtrW(edit, GWL_STYLE) & ES_READONLY) != 0;
  // Read-only and disabled edits are coloured through WM_CTLCOLORSTATIC, enabled ones through
  // WM_CTLCOLOREDIT, so the bands match whatever the parent answers for the control itself. With
  // no brush in the answer, the window colour is used.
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
  // Client coordinates are turned into window coordinates: the client origin on screen minus the
  // window's top-left corner.
  OffsetRect(&client, origin.x - window.left, origin.y - window.top);
  RECT inside{0, 0, window.right - window.left, window.bottom - window.top};
  if ((GetWindowLongPtrW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0) {
    // Kept inside the 3D edge, so the edge the default procedure drew stays visible.
    InflateRect(&inside, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
  }
  const HDC dc = GetWindowDC(edit);
  // The client area is left out, so the edit's own text is never painted over.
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
  const std::wstring text = window_text(edit);
  // end is bounded by the text just read, so the indexes below never run past it.
  end = std::min<DWORD>(end, static_cast<DWORD>(text.size()));
  if (start >= end) return;
  const HDC dc = GetDC(edit);
  const HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  // Where the first character is, scrolled or not; the rest is measured
  // from there in the control's font.
  const auto first = static_cast<short>(LOWORD(SendMessageW(edit, EM_POSFROMCHAR, 0, 0)));
  // The x where character index begins is the width of the first index characters in the control's
  // font, added to the first character's x.
  const auto x_at = [&](DWORD index) {
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(index), &extent);
    return first + extent.cx;
  };
  RECT format{};
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  // Cut to the formatting rectangle, so a part scrolled out of view is not drawn over the padding.
  RECT selected{std::max<LONG>(format.left, x_at(start)), format.top,
                std::min<LONG>(format.right, x_at(end)), format.top + metrics.tmHeight};
  if (selected.left < selected.right) {
    // The caret is hidden while drawing so the new pixels do not mix with it.
    HideCaret(edit);
    SetTextColor(dc, colour(widget.foreground));
    SetBkColor(dc, colour(widget.selection));
    // ETO_OPAQUE fills the clipped rectangle with the selection colour; the selected characters
    // are drawn from where they start, clipped to that rectangle.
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
      // The default procedure first takes the edge off the client area, and only then is the area
      // cut down to the line. With wparam set the new rectangle is rgrc[0]; otherwise lparam
      // points at the rectangle itself.
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      centre_line(hwnd, wparam ? reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam)->rgrc[0]
                               : *reinterpret_cast<RECT*>(lparam));
      return result;
    }
    case WM_NCPAINT: {
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      // Painted after the default edge, into the bands that centre_line cut off.
      paint_bands(hwnd);
      return result;
    }
    case WM_NCHITTEST: {
      const LRESULT hit = DefSubclassProc(hwnd, message, wparam, lparam);
      // A click in the bands reports as border or nowhere; it is reported as client instead, so
      // the edit takes the click and the focus.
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
      // Before layout has given the field a size its rectangle is empty, and the frame is
      // recalculated when the size arrives.
      if (!IsRectEmpty(&frame)) {
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return result;
    }
    case WM_PAINT: {
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      const Win32Node* node = Win32Renderer::node_of(hwnd);
      // Only copyable texts get their own selection colours; inputs keep the system highlight.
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

// The element kinds that take the spare width of a row.
bool flexible(const Win32Node& node) {
  // These share a row's spare width equally in row_widths; any other kind gets its natural width.
  return node.kind == kind_of<ui::TextInput>() || node.kind == kind_of<ui::SelectableText>() ||
         node.kind == kind_of<ui::Column>() || node.kind == kind_of<ui::Row>() ||
         node.kind == kind_of<ui::Container>() || node.kind == kind_of<ui::Scrollable>() ||
         (node.kind == kind_of<ui::Space>() && node.toolkit.fills_width);
}

}  // namespace

// Names and live regions for screen readers, through the system's
// annotation service: a control's name is what it asks for or shows, and a
// status line is a polite live region.
struct Win32Renderer::Accessibility {
  // Null when CoCreateInstance fails, and then each method below does nothing.
  IAccPropServices* service = nullptr;

  Accessibility() {
    if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                kAccPropServicesId, reinterpret_cast<void**>(&service)))) {
      service = nullptr;
    }
  }
  ~Accessibility() {
    if (service != nullptr) service->Release();
  }
  void name(HWND hwnd, const std::wstring& text) {
    if (service != nullptr) {
      // Sets the name a screen reader gives the control's client object.
      service->SetHwndPropStr(hwnd, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_NAME, text.c_str());
    }
  }
  void live(HWND hwnd) {
    if (service == nullptr) return;
    // Set by hand rather than by VariantInit: the program then needs no
    // automation DLL loaded before its first frame.
    VARIANT polite{};
    polite.vt = VT_I4;
    polite.lVal = kLivePolite;
    service->SetHwndProp(hwnd, OBJID_CLIENT, CHILDID_SELF, kLiveSettingProperty, polite);
  }
  // Called just before a dropped control is destroyed; clears both properties this struct sets.
  void forget(HWND hwnd) {
    if (service == nullptr) return;
    MSAAPROPID props[] = {PROPID_ACC_NAME, kLiveSettingProperty};
    service->ClearHwndProps(hwnd, OBJID_CLIENT, CHILDID_SELF, props, 2);
  }
};

void Win32Renderer::register_classes(HINSTANCE instance) {
  // Runs once per process; later renderers reuse the classes.
  static bool registered = false;
  if (registered) return;
  registered = true;
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  for (const wchar_t* name : {kScrollAreaClass, kQrCodeClass}) {
    // Both classes share own_window_proc and have no background brush, so erasing is left to
    // handle's WM_ERASEBKGND.
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = own_window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = name;
    RegisterClassExW(&window_class);
  }
}

Win32Renderer::Win32Renderer(HWND window, ui::Palette palette,
                             std::function<void(ui::Message)> send)
    : window_(window),
      palette_(palette),
      send_(std::make_shared<std::function<void(ui::Message)>>(std::move(send))),
      accessibility_(std::make_unique<Accessibility>()) {
  register_classes(GetModuleHandleW(nullptr));
  // Lets renderer_of find this renderer from any control in the window.
  SetPropW(window_, L"NimbrelRenderer", this);
  // Raised to at least 96, because GetDpiForWindow returns 0 on failure and everything is scaled
  // by dpi_ / 96.
  dpi_ = std::max<UINT>(GetDpiForWindow(window_), 96);
  background_brush_ = CreateSolidBrush(colour(palette_.background_base));
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  // The system's message font face when it can be read, otherwise the fixed fallback face.
  face_ = SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)
              ? metrics.lfMessageFont.lfFaceName
              : L"Segoe UI";
}

Win32Renderer::~Win32Renderer() {
  // Removed first, so messages sent while the dropped controls are destroyed no longer reach this
  // renderer.
  RemovePropW(window_, L"NimbrelRenderer");
  destroy_dropped();
  for (auto& [size, handle] : fonts_) DeleteObject(handle);
  DeleteObject(background_brush_);
  // The background brush lives outside the brushes_ map, so it is deleted by itself, once.
  for (auto& [rgb, handle] : brushes_) DeleteObject(handle);
}

Win32Node* Win32Renderer::node_of(HWND hwnd) {
  // The node pointer that create stored and drop clears; null for controls this renderer did not
  // make or has detached.
  return reinterpret_cast<Win32Node*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

int Win32Renderer::scaled(float length) const {
  // Example: 150 at 144 DPI gives 225; halves are rounded away from zero by lround.
  return static_cast<int>(std::lround(length * static_cast<float>(dpi_) / 96.0f));
}

HFONT Win32Renderer::font(float size) {
  const int pixels = scaled(size);
  // Keyed by pixel height, so sizes that round to the same pixels share one font.
  auto [at, inserted] = fonts_.try_emplace(pixels, nullptr);
  if (inserted) {
    // A negative height asks for that character height in pixels, not the cell height. Example:
    // size 12 at 120 DPI is 15 pixels, created as -15.
    at->second = CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, face_.c_str());
  }
  return at->second;
}

HBRUSH Win32Renderer::brush(ui::Rgb rgb) {
  const COLORREF wanted = colour(rgb);
  // The base background colour always gets the dedicated brush; other colours are cached and kept
  // until the destructor. Callers never delete what this returns.
  if (wanted == colour(palette_.background_base)) return background_brush_;
  auto [at, inserted] = brushes_.try_emplace(wanted, nullptr);
  if (inserted) at->second = CreateSolidBrush(wanted);
  return at->second;
}

void Win32Renderer::render(std::unique_ptr<Win32Node>& root, const ui::Element& element) {
  reconcile(*this, root, element);
  // Layout follows every reconcile, so new and changed nodes get positions before the next paint.
  layout(*root);
}

void Win32Renderer::create(Win32Node& node, const ui::Element& element, Win32Node* parent) {
  Win32Widget& widget = node.toolkit;
  // Descendants of a scroll area are children of the area's window; all other controls are
  // children of the top window.
  widget.host = parent != nullptr ? parent->toolkit.host : window_;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const auto make = [&](DWORD ex_style, const wchar_t* window_class, const wchar_t* text,
                        DWORD style) {
    // Controls start at 0,0 with no size; layout gives them their place.
    return CreateWindowExW(ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                           widget.host, nullptr, instance, nullptr);
  };
  std::visit(ui::Overloaded{
                 [&](const ui::Text&) {
                   // Texts come from users and servers: no '&' is a mnemonic.
                   widget.hwnd = make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX);
                 },
                 [&](const ui::TextInput&) {
                   widget.hwnd = make(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL);
                   SetWindowSubclass(widget.hwnd, edit_proc, kEditSubclass, 0);
                   SetWindowSubclass(widget.hwnd, field_proc, kFieldSubclass, 0);
                 },
                 [&](const ui::SelectableText&) {
                   widget.hwnd = make(0, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY);
                   SetWindowSubclass(widget.hwnd, field_proc, kFieldSubclass, 0);
                 },
                 [&](const ui::Button&) {
                   widget.hwnd = make(0, L"BUTTON", L"", WS_TABSTOP | BS_PUSHBUTTON);
                 },
                 [&](const ui::QrCode&) { widget.hwnd = make(0, kQrCodeClass, L"QR code", 0); },
                 [&](const ui::ProgressBar&) { widget.hwnd = make(0, PROGRESS_CLASSW, L"", 0); },
                 [&](const ui::Scrollable&) {
                   // WS_EX_CONTROLPARENT lets Tab enter the area's children, and WS_CLIPCHILDREN
                   // keeps the area's painting off them.
                   widget.hwnd = make(WS_EX_CONTROLPARENT, kScrollAreaClass, L"",
                                      WS_VSCROLL | WS_CLIPCHILDREN);
                   widget.host = widget.hwnd;
                 },
                 [](const auto&) {},
             },
             element.node);
  if (widget.hwnd != nullptr) {
    // Ties the control to its node for node_of; the node must stay put while the control holds
    // this pointer, which drop ends by clearing it.
    SetWindowLongPtrW(widget.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&node));
  }
}

void Win32Renderer::update(Win32Node& node, const ui::Element& element) {
  Win32Widget& widget = node.toolkit;
  // Reset on every update, so a kind that sets no colours gets the base ones.
  widget.background = palette_.background_base;
  widget.foreground = palette_.background_base_text;
  std::visit(
      ui::Overloaded{
          [&](const ui::Column& column) {
            widget.spacing = column.spacing;
            widget.padding = column.padding;
          },
          [&](const ui::Row& row) {
            widget.spacing = row.spacing;
            widget.padding = row.padding;
          },
          [&](const ui::Container& container) { widget.padding = container.padding; },
          [&](const ui::Space& space) { widget.fills_width = space.width == ui::Length::Fill; },
          [&](const ui::Text& text) {
            widget.text_size = text.size;
            widget.foreground = palette_.text(text.color);
            // The name is the window text, and it is also what layout measures.
            widget.name = common::to_wide(text.content);
            set_window_text(widget.hwnd, widget.name);
            SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)),
                         TRUE);
            // The live setting is applied on each update that has announce set; nothing here
            // clears it.
            if (text.announce) accessibility_->live(widget.hwnd);
            InvalidateRect(widget.hwnd, nullptr, TRUE);
          },
          [&](const ui::TextInput& input) { show_text_input(node, input); },
          [&](const ui::SelectableText& selectable) { show_selectable_text(node, selectable); },
          [&](const ui::Button& button) {
            widget.text_size = button.text_size;
            widget.padding = button.padding;
            // A button's name is its label, the window text.
            widget.name = common::to_wide(button.label);
            set_window_text(widget.hwnd, widget.name);
            SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)),
                         TRUE);
            // A button without on_press is disabled, so it can neither be clicked nor take the
            // focus.
            EnableWindow(widget.hwnd, button.on_press.has_value());
          },
          [&](const ui::QrCode& qr) {
            // An unchanged code and cell size cause no repaint.
            if (widget.qr_code == qr.code && widget.qr_cell == qr.cell_size) return;
            widget.qr_code = qr.code;
            widget.qr_cell = qr.cell_size;
            widget.name = L"QR code";
            InvalidateRect(widget.hwnd, nullptr, FALSE);
          },
          [&](const ui::ProgressBar& bar) { show_progress_bar(node, bar); },
          [](const ui::Scrollable&) {},
      },
      element.node);
  if (const auto* row = element.as<ui::Row>()) {
    // Recomputed for each row from its children: set when any child is a Space that fills the
    // width.
    widget.fills_width = std::ranges::any_of(row->children, [](const ui::Element& child) {
      const auto* space = child.as<ui::Space>();
      return space != nullptr && space->width == ui::Length::Fill;
    });
  }
}

void Win32Renderer::show_progress_bar(Win32Node& node, const ui::ProgressBar& bar) {
  Win32Widget& widget = node.toolkit;
  const HWND control = widget.hwnd;
  widget.bar_width = bar.width;
  // A bar that cannot tell how far is the control's marquee, which moves
  // by itself; the style is switched, as the control wants, before use.
  const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE);
  const bool marquee = (style & PBS_MARQUEE) != 0;
  if (bar.fraction) {
    if (marquee) {
      SendMessageW(control, PBM_SETMARQUEE, FALSE, 0);
      SetWindowLongPtrW(control, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    }
    // Example: a fraction of 0.42 becomes position 420 in the range 0 to 1000; values outside 0 to
    // 1 are clamped first.
    SendMessageW(control, PBM_SETRANGE32, 0, kProgressSteps);
    const float fraction = std::clamp(*bar.fraction, 0.0f, 1.0f);
    SendMessageW(control, PBM_SETPOS, static_cast<WPARAM>(fraction * kProgressSteps), 0);
  } else if (!marquee) {
    SetWindowLongPtrW(control, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(control, PBM_SETMARQUEE, TRUE, kMarqueeMilliseconds);
  }
  const std::wstring name = common::to_wide(bar.name);
  // The accessible name is set only when it changes.
  if (widget.name != name) {
    widget.name = name;
    accessibility_->name(control, name);
  }
}

void Win32Renderer::show_selectable_text(Win32Node& node, const ui::SelectableText& selectable) {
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
  // setting_text_ keeps the change notification from this write from being handled as a user's
  // edit.
  setting_text_ = true;
  set_window_text(edit, widget.name);
  setting_text_ = false;
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
               MAKELPARAM(scaled(widget.padding.left), scaled(widget.padding.right)));
  // The system's edge when the style asks for a border, as the Qt window
  // shows its line edit's frame.
  const LONG_PTR ex_style = GetWindowLongPtrW(edit, GWL_EXSTYLE);
  const bool bordered = style.border_width > 0;
  // The edge is toggled only when it differs from the style's wish. SWP_FRAMECHANGED then makes
  // WM_NCCALCSIZE run again, so centre_line centres the line inside the new frame.
  if (((ex_style & WS_EX_CLIENTEDGE) != 0) != bordered) {
    SetWindowLongPtrW(edit, GWL_EXSTYLE,
                      bordered ? ex_style | WS_EX_CLIENTEDGE
                               : ex_style & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE));
    SetWindowPos(edit, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  accessibility_->name(edit, widget.name);
}

void Win32Renderer::show_text_input(Win32Node& node, const ui::TextInput& input) {
  Win32Widget& widget = node.toolkit;
  const HWND edit = widget.hwnd;
  widget.padding = input.padding;
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
  SendMessageW(edit, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
               MAKELPARAM(scaled(input.padding.left), scaled(input.padding.right)));
  // Without an on_input handler the input is read-only.
  SendMessageW(edit, EM_SETREADONLY, input.on_input ? FALSE : TRUE, 0);
  // A screen reader names the input by what it asks for.
  const std::wstring placeholder = common::to_wide(input.placeholder);
  if (widget.name != placeholder) {
    widget.name = placeholder;
    // Shown in the focused input too, as the Qt renderer does: the first
    // field has the focus from the start, and the placeholder is its label.
    SendMessageW(edit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(placeholder.c_str()));
    accessibility_->name(edit, placeholder);
  }
  // An edit that update refused (or changed) shows what the state holds.
  if (const std::optional<CursorPlace> place =
          node.input_edits->show(common::to_utf8(window_text(edit)), place_of(edit), input.value)) {
    // Suppresses EN_CHANGE handling, so the state's own value is not sent back as an edit.
    setting_text_ = true;
    SetWindowTextW(edit, common::to_wide(input.value).c_str());
    setting_text_ = false;
    // Put back after the text, since SetWindowTextW moves the cursor.
    put_place(edit, *place);
  }
}

void Win32Renderer::place(Win32Node& /*parent*/, Win32Node& /*child*/, std::size_t /*index*/) {
  // Controls go where the layout pass puts them; their order among their
  // siblings (Tab's and a screen reader's order) is set there too.
}

void Win32Renderer::drop(std::unique_ptr<Win32Node> node, Win32Node* /*parent*/) {
  // Parents come before their children in this list, and destroy_dropped walks it backwards.
  std::vector<HWND> controls;
  collect_controls(*node, controls);
  const HWND focus = GetFocus();
  for (HWND hwnd : controls) {
    // No message reaches the node from here on.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    // Focus leaves a hidden control for the top window, so keys do not go on reaching it.
    if (hwnd == focus) SetFocus(window_);
    ShowWindow(hwnd, SW_HIDE);
    // Destruction waits for destroy_dropped, because the drop may run inside one of these
    // controls' own notifications.
    dropped_.push_back(hwnd);
  }
}

void Win32Renderer::announce(Win32Node& node) {
  // Queued until take_announcements, which hands over the whole list and leaves it empty.
  announcements_.push_back(node.toolkit.hwnd);
}

std::vector<HWND> Win32Renderer::take_announcements() {
  return std::exchange(announcements_, {});
}

void Win32Renderer::destroy_dropped() {
  // Children before their parents, which would take them along.
  for (auto at = dropped_.rbegin(); at != dropped_.rend(); ++at) {
    // Controls already gone, for example taken along by a parent destroyed earlier, are skipped.
    if (!IsWindow(*at)) continue;
    accessibility_->forget(*at);
    DestroyWindow(*at);
  }
  dropped_.clear();
}

void Win32Renderer::move_focus(const Win32Node& root, bool forward) {
  std::vector<const Win32Node*> inputs;
  collect_inputs(root, inputs);
  std::optional<std::size_t> current;
  const HWND focus = GetFocus();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // current stays empty when the focus is on none of the inputs.
    if (inputs[i]->toolkit.hwnd == focus) current = i;
  }
  if (const std::optional<std::size_t> target = focus_target(inputs.size(), current, forward)) {
    SetFocus(inputs[*target]->toolkit.hwnd);
  }
}

void Win32Renderer::set_dpi(UINT dpi, Win32Node* root) {
  if (dpi == dpi_) return;
  dpi_ = dpi;
  // Cached extents are emptied because they were measured in the old fonts.
  extents_.clear();
  // The controls take the new fonts before the old ones go.
  std::map<int, HFONT> old = std::exchange(fonts_, {});
  if (root != nullptr) {
    const std::function<void(Win32Node&)> refresh = [&](Win32Node& node) {
      const Win32Widget& widget = node.toolkit;
      if (widget.hwnd != nullptr && !is_kind(node, kind_of<ui::QrCode>()) &&
          !is_kind(node, kind_of<ui::Scrollable>())) {
        // QR codes and scroll areas show no text and get no font.
        SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)),
                     TRUE);
      }
      if (is_kind(node, kind_of<ui::TextInput>()) || is_kind(node, kind_of<ui::SelectableText>())) {
        // Margins are given in pixels, so they are scaled again for the new DPI.
        SendMessageW(widget.hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                     MAKELPARAM(scaled(widget.padding.left), scaled(widget.padding.right)));
      }
      for (auto& child : node.children) refresh(*child);
    };
    refresh(*root);
  }
  // The old fonts are deleted only now, after every control has been given a new one.
  for (auto& [size, handle] : old) DeleteObject(handle);
  if (root != nullptr) layout(*root);
}

// ---- Layout ------------------------------------------------------------------

SIZE Win32Renderer::text_extent(const Win32Node& node, const std::wstring& text, int width) {
  // Empty texts take no room at all, not even a line's height.
  if (text.empty()) return SIZE{0, 0};
  // A layout pass asks for the same texts at the same widths many times
  // over (a node's height is asked by each of its ancestors), and each
  // measure is a round of device context calls.
  const int pixels = scaled(node.toolkit.text_size);
  // A width of 0 or less means no wrapping: the text is measured as one line.
  const int wrap = std::max(width, 0);
  const auto known = extents_.find(std::tie(pixels, wrap, text));
  if (known != extents_.end()) return known->second;
  const HDC dc = GetDC(window_);
  const HGDIOBJ previous = SelectObject(dc, font(node.toolkit.text_size));
  RECT rect{0, 0, wrap, 0};
  // DT_CALCRECT measures without drawing, and DT_NOPREFIX counts '&' as a character, as
  // SS_NOPREFIX shows it.
  UINT format = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
  if (width > 0) format |= DT_WORDBREAK;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
  SelectObject(dc, previous);
  ReleaseDC(window_, dc);
  const SIZE extent{rect.right - rect.left, rect.bottom - rect.top};
  // Texts come and go with the screens: the memory is kept small.
  if (extents_.size() >= kRememberedExtents) extents_.clear();
  extents_.emplace(std::tuple(pixels, wrap, text), extent);
  return extent;
}

int Win32Renderer::natural_width(const Win32Node& node) {
  const Win32Widget& widget = node.toolkit;
  const int pad = scaled(widget.padding.left) + scaled(widget.padding.right);
  const std::size_t kind = node.kind;
  if (kind == kind_of<ui::Text>()) return text_extent(node, widget.name, 0).cx;
  if (kind == kind_of<ui::Button>()) {
    // A button is its label plus padding plus a frame on each side.
    return text_extent(node, widget.name, 0).cx + pad + 2 * scaled(kButtonFrame);
  }
  if (kind == kind_of<ui::TextInput>()) return scaled(kInputNaturalWidth);
  if (kind == kind_of<ui::ProgressBar>()) return scaled(widget.bar_width);
  if (kind == kind_of<ui::SelectableText>()) {
    const bool bordered = (GetWindowLongPtrW(widget.hwnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
    return text_extent(node, widget.name, 0).cx + pad + (bordered ? 2 * scaled(kEditFrame) : 0);
  }
  if (kind == kind_of<ui::QrCode>()) {
    // Example: a code of 25 modules with 4-pixel cells at 96 DPI is 100 pixels; a cell is never
    // below 1 pixel.
    return widget.qr_code.size * std::max(1, scaled(widget.qr_cell));
  }
  if (kind == kind_of<ui::Space>()) return 0;
  int width = 0;
  const int gaps = node.children.empty() ? 0 : static_cast<int>(node.children.size()) - 1;
  for (const auto& child : node.children) {
    const int child_width = natural_width(*child);
    // A row adds its children's widths and gaps; every other container takes the widest child.
    width = kind == kind_of<ui::Row>() ? width + child_width : std::max(width, child_width);
  }
  if (kind == kind_of<ui::Row>()) width += gaps * scaled(widget.spacing);
  return width + pad;
}

// Example: width 300, no padding, spacing 10, children text 200, button 60 and a flexible input.
// Inner is 280, fixed 260, and the input gets the 20 spare. At width 200 the spare is -80: the
// text shrinks to 120, the button keeps 60 and the input gets 0.
std::vector<int> Win32Renderer::row_widths(const Win32Node& row, int width) {
  const Win32Widget& widget = row.toolkit;
  const std::size_t count = row.children.size();
  int inner = width - scaled(widget.padding.left) - scaled(widget.padding.right);
  if (count > 1) inner -= static_cast<int>(count - 1) * scaled(widget.spacing);
  std::vector<int> widths(count, 0);
  int fixed = 0;
  int flexibles = 0;
  int texts = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (flexible(*row.children[i])) {
      ++flexibles;
      continue;
    }
    widths[i] = natural_width(*row.children[i]);
    fixed += widths[i];
    if (row.children[i]->kind == kind_of<ui::Text>()) texts += widths[i];
  }
  const int spare = inner - fixed;
  if (spare < 0 && texts > 0) {
    // Too narrow: the texts give up room and wrap.
    for (std::size_t i = 0; i < count; ++i) {
      if (row.children[i]->kind != kind_of<ui::Text>()) continue;
      widths[i] = std::max(
          0, widths[i] + static_cast<int>(static_cast<long long>(spare) * widths[i] / texts));
    }
  }
  if (flexibles > 0) {
    // Spare pixels that do not divide evenly stay unused: 21 spare between two flexibles gives 10
    // each.
    const int share = std::max(0, spare) / flexibles;
    for (std::size_t i = 0; i < count; ++i) {
      if (flexible(*row.children[i])) widths[i] = share;
    }
  }
  return widths;
}

int Win32Renderer::height_at(const Win32Node& node, int width) {
  const Win32Widget& widget = node.toolkit;
  const int pad = scaled(widget.padding.top) + scaled(widget.padding.bottom);
  const std::size_t kind = node.kind;
  // Measured on "Ag", a line with both a tall letter and a descender, in the node's font.
  const auto line_height = [&] { return text_extent(node, L"Ag", 0).cy; };
  if (kind == kind_of<ui::Text>()) return text_extent(node, widget.name, width).cy;
  if (kind == kind_of<ui::Button>()) {
    return std::max<int>(line_height(), text_extent(node, widget.name, 0).cy) + pad +
           2 * scaled(kButtonFrame);
  }
  if (kind == kind_of<ui::TextInput>()) {
    // Example at 96 DPI: a 16-pixel line, padding 4 and 4, margins 2 and 2, and frames 2 and 2
    // give 32.
    return line_height() + pad + 2 * scaled(kEditLineMargin) + 2 * scaled(kEditFrame);
  }
  if (kind == kind_of<ui::ProgressBar>()) return scaled(kProgressBarHeight);
  if (kind == kind_of<ui::SelectableText>()) {
    const bool bordered = (GetWindowLongPtrW(widget.hwnd, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
    return line_height() + pad +
           (bordered ? 2 * scaled(kEditLineMargin) + 2 * scaled(kEditFrame) : 0);
  }
  // A QR code is square.
  if (kind == kind_of<ui::QrCode>()) return natural_width(node);
  if (kind == kind_of<ui::Space>()) return 0;
  const int inner = width - scaled(widget.padding.left) - scaled(widget.padding.right);
  if (kind == kind_of<ui::Row>()) {
    const std::vector<int> widths = row_widths(node, width);
    int tallest = 0;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      // Each child is measured at the width row_widths gives it, so a text squeezed there wraps
      // taller.
      tallest = std::max(tallest, height_at(*node.children[i], widths[i]));
    }
    return tallest + pad;
  }
  int height = 0;
  // Columns, containers and scroll areas stack their children at the inner width; only columns add
  // spacing between them.
  for (const auto& child : node.children) height += height_at(*child, inner);
  if (kind == kind_of<ui::Column>() && node.children.size() > 1) {
    height += static_cast<int>(node.children.size() - 1) * scaled(widget.spacing);
  }
  return height + pad;
}

void Win32Renderer::arrange(Win32Node& node, int x, int y, int width, int height) {
  Win32Widget& widget = node.toolkit;
  const int left = scaled(widget.padding.left);
  const int top = scaled(widget.padding.top);
  const int inner_width = width - left - scaled(widget.padding.right);
  const std::size_t kind = node.kind;
  const auto move = [](HWND hwnd, int at_x, int at_y, int w, int h) {
    SetWindowPos(hwnd, nullptr, at_x, at_y, std::max(0, w), std::max(0, h),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  };
  if (kind == kind_of<ui::Scrollable>()) {
    move(widget.hwnd, x, y, width, height);
    if (node.children.empty()) return;
    Win32Node& content = *node.children.front();
    RECT client{};
    GetClientRect(widget.hwnd, &client);
    // The page is the client height after the move.
    const int page = client.bottom;
    // The bar only when the content overflows, as in the Qt window; its
    // room is taken from the content's width, which may wrap it taller.
    const int at_full_width = height_at(content, width);
    const bool overflows = at_full_width > page;
    widget.content_height =
        overflows
            ? height_at(content, std::max(0, width - GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_)))
            : at_full_width;
    // Example: content 900 tall and a page of 400 keep scroll_y between 0 and 500.
    widget.scroll_y = std::clamp(widget.scroll_y, 0, std::max(0, widget.content_height - page));
    SCROLLINFO info{sizeof(SCROLLINFO),
                    SIF_ALL,
                    0,
                    std::max(0, widget.content_height - 1),
                    static_cast<UINT>(std::max(0, page)),
                    widget.scroll_y,
                    0};
    // Without SIF_DISABLENOSCROLL a page as large as the range hides it.
    SetScrollInfo(widget.hwnd, SB_VERT, &info, TRUE);
    // Read again because the bar just shown or hidden changes the client width.
    GetClientRect(widget.hwnd, &client);
    // The content is at least a page tall and starts scroll_y above the area's top.
    arrange(content, 0, -widget.scroll_y, client.right, std::max(widget.content_height, page));
    return;
  } else if (kind == kind_of<ui::TextInput>() || kind == kind_of<ui::SelectableText>()) {
    RECT was{};
    GetWindowRect(widget.hwnd, &was);
    // The old rectangle is mapped to the parent's coordinates, so it can be compared with the new
    // x and y.
    MapWindowPoints(HWND_DESKTOP, GetParent(widget.hwnd), reinterpret_cast<POINT*>(&was), 2);
    move(widget.hwnd, x, y, width, height);
    // A moved edit repaints its client area but not all of its edge, whose
    // old pixels the move carried along: the whole field is painted anew.
    if (was.left != x || was.top != y || was.right - was.left != width ||
        was.bottom - was.top != height) {
      RedrawWindow(widget.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE);
    }
  } else if (widget.hwnd != nullptr) {
    move(widget.hwnd, x, y, width, height);
  }

  if (kind == kind_of<ui::Column>()) {
    int at = y + top;
    for (auto& child : node.children) {
      const int child_height = height_at(*child, inner_width);
      // Buttons, QR codes and progress bars keep their own width; the rest
      // span the column.
      const bool own_width = child->kind == kind_of<ui::Button>() ||
                             child->kind == kind_of<ui::QrCode>() ||
                             child->kind == kind_of<ui::ProgressBar>();
      // Capped at the inner width, so a wide button never overflows the column.
      const int child_width =
          own_width ? std::min(inner_width, natural_width(*child)) : inner_width;
      arrange(*child, x + left, at, child_width, child_height);
      at += child_height + scaled(widget.spacing);
    }
  } else if (kind == kind_of<ui::Row>()) {
    const std::vector<int> widths = row_widths(node, width);
    const int inner_height = height - top - scaled(widget.padding.bottom);
    int at = x + left;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      Win32Node& child = *node.children[i];
      const int child_height = height_at(child, widths[i]);
      // Centred in the row's inner height. Example: inner 40 and a child 20 tall give an offset of
      // 10.
      arrange(child, at, y + top + std::max(0, (inner_height - child_height) / 2), widths[i],
              child_height);
      at += widths[i] + scaled(widget.spacing);
    }
  } else if (kind == kind_of<ui::Container>() && !node.children.empty()) {
    // A container fills its inner box with its first child only.
    arrange(*node.children.front(), x + left, y + top, inner_width,
            height - top - scaled(widget.padding.bottom));
  }
}

void Win32Renderer::layout(Win32Node& root) {
  RECT client{};
  GetClientRect(window_, &client);
  // The root fills the top window's whole client area.
  arrange(root, 0, 0, client.right, client.bottom);
  // Sibling controls in tree order: the order of Tab among them (for the
  // dialog keys) and of a screen reader's reading.
  std::vector<HWND> controls;
  collect_controls(root, controls);
  std::map<HWND, HWND> last_in_host;
  for (HWND hwnd : controls) {
    const HWND host = GetParent(hwnd);
    const auto previous = last_in_host.find(host);
    const HWND after = previous == last_in_host.end() ? HWND_TOP : previous->second;
    // The order is changed only when a control's predecessor differs, so a stable layout makes no
    // z-order calls.
    if (GetWindow(hwnd, GW_HWNDPREV) != (after == HWND_TOP ? nullptr : after)) {
      SetWindowPos(hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    last_in_host[host] = hwnd;
  }
}

void Win32Renderer::scroll_to(Win32Node& area, int y) {
  Win32Widget& widget = area.toolkit;
  RECT client{};
  GetClientRect(widget.hwnd, &client);
  // Example: content 900 in a 400-pixel page limits the target to 0 to 500.
  const int limit = std::max<int>(0, widget.content_height - client.bottom);
  const int target = std::clamp(y, 0, limit);
  // Nothing happens when the position is unchanged or the area is empty.
  if (target == widget.scroll_y || area.children.empty()) return;
  widget.scroll_y = target;
  SetScrollPos(widget.hwnd, SB_VERT, target, TRUE);
  // Scrolling moves the content's controls to their new positions instead of scrolling pixels,
  // then repaints the area.
  arrange(*area.children.front(), 0, -target, client.right,
          std::max(widget.content_height, static_cast<int>(client.bottom)));
  InvalidateRect(widget.hwnd, nullptr, TRUE);
}

// ---- Messages ------------------------------------------------------------------

std::optional<LRESULT> Win32Renderer::handle(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  const auto send = [&](std::optional<ui::Message> sent) {
    // A copy of the shared sender: the send may re-render and drop the node.
    const auto live_send = send_;
    // A nullopt message, an unset handler, sends nothing.
    if (sent) (*live_send)(std::move(*sent));
  };
  switch (message) {
    case WM_APP: {
      // Enter in a text input (from its subclass).
      if (Win32Node* node = node_of(window)) send(node->handlers->on_submit);
      return 0;
    }
    case WM_COMMAND: {
      const auto control = reinterpret_cast<HWND>(lparam);
      // With no control handle the command came from the dialog keys rather than from a control's
      // notification.
      if (control == nullptr) {
        // Enter on a focused button, as the dialog keys report it.
        if (LOWORD(wparam) != IDOK) return std::nullopt;
        Win32Node* node = node_of(GetFocus());
        if (node != nullptr && node->kind == kind_of<ui::Button>()) {
          send(node->handlers->on_press);
        }
        return 0;
      }
      Win32Node* node = node_of(control);
      if (node == nullptr) return std::nullopt;
      if (HIWORD(wparam) == BN_CLICKED && node->kind == kind_of<ui::Button>()) {
        send(node->handlers->on_press);
        return 0;
      }
      // Only inputs with a handler and an edit tracker report edits, and never while the renderer
      // writes the text itself.
      if (HIWORD(wparam) == EN_CHANGE && node->input_edits && !setting_text_ &&
          node->handlers->on_input) {
        on_edit_changed(*node);
        return 0;
      }
      return std::nullopt;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      // Controls without a node get the default colours.
      Win32Node* node = node_of(reinterpret_cast<HWND>(lparam));
      if (node == nullptr) return std::nullopt;
      const auto dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, colour(node->toolkit.foreground));
      SetBkColor(dc, colour(node->toolkit.background));
      // The brush comes from the renderer's cache and stays alive, as a colour message's answer
      // must.
      return reinterpret_cast<LRESULT>(brush(node->toolkit.background));
    }
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(window, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, background_brush_);
      // Returning 1 reports the background as erased.
      return 1;
    }
    case WM_PAINT: {
      Win32Node* node = node_of(window);
      if (node == nullptr || node->kind != kind_of<ui::QrCode>()) return std::nullopt;
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(window, &paint);
      RECT client{};
      GetClientRect(window, &client);
      // White under the whole code, then the dark modules over it.
      FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      const ui::QrCodeData& code = node->toolkit.qr_code;
      const int cell = std::max(1, scaled(node->toolkit.qr_cell));
      const auto dark = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
      for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size; ++x) {
          if (!code.module(x, y)) continue;
          // Example: cells of 4 pixels put module (2, 3) at 8 to 12 across and 12 to 16 down.
          const RECT module{x * cell, y * cell, (x + 1) * cell, (y + 1) * cell};
          FillRect(dc, &module, dark);
        }
      }
      EndPaint(window, &paint);
      return 0;
    }
    case WM_VSCROLL:
    case WM_MOUSEWHEEL: {
      Win32Node* node = node_of(window);
      if (node == nullptr || node->kind != kind_of<ui::Scrollable>()) return std::nullopt;
      SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, 0, 0, 0, 0, 0};
      GetScrollInfo(window, SB_VERT, &info);
      int target = node->toolkit.scroll_y;
      if (message == WM_MOUSEWHEEL) {
        // One notch (WHEEL_DELTA) forward scrolls 60 pixels up at 96 DPI; smaller deltas scroll in
        // proportion.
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
            // nMax may lie past the last page; scroll_to clamps it to the real limit.
            target = info.nMax;
            break;
          default:
            break;
        }
      }
      scroll_to(*node, target);
      return 0;
    }
    default:
      return std::nullopt;
  }
}

void Win32Renderer::on_edit_changed(Win32Node& node) {
  const HWND edit = node.toolkit.hwnd;
  // Held here, so the tracker, the handlers and the sender outlive the node if the send re-renders
  // and drops it.
  const std::shared_ptr<InputEdits> edits = node.input_edits;
  const std::shared_ptr<Handlers> handlers = node.handlers;
  const auto live_send = send_;
  // The message is built from the text the control shows after the edit.
  ui::Message message = handlers->on_input(common::to_utf8(window_text(edit)));
  // edit_started and edit_answered come just before and after the send, so any re-render the send
  // causes runs between them.
  edits->edit_started();
  (*live_send)(std::move(message));
  edits->edit_answered();
}

}  // namespace nimbrel::installer::runtime
