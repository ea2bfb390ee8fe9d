#include "win32/render.hpp"

#include <commctrl.h>
#include <oleacc.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>

#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/installer/ui/overloaded.hpp"
#include "win32/window_messages.hpp"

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
constexpr UINT_PTR kEditSubclass = 1;
// What the controls draw around their content, at each side.
constexpr float kButtonFrame = 3;
constexpr float kEditFrame = 2;
constexpr float kProgressBarHeight = 18;
// A bar's fraction in whole steps, fine enough for any width on screen.
constexpr int kProgressSteps = 1000;
constexpr UINT kMarqueeMilliseconds = 30;
constexpr int kWheelLine = 20;

COLORREF colour(ui::Rgb rgb) {
  return RGB(rgb.r, rgb.g, rgb.b);
}

std::wstring window_text(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

void set_window_text(HWND hwnd, const std::wstring& text) {
  if (window_text(hwnd) != text) SetWindowTextW(hwnd, text.c_str());
}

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

bool is_kind(const Win32Node& node, std::size_t kind) {
  return node.kind == kind;
}

// Every control of the subtree, parents before their children.
void collect_controls(const Win32Node& node, std::vector<HWND>& out) {
  if (node.toolkit.hwnd != nullptr) out.push_back(node.toolkit.hwnd);
  for (const auto& child : node.children) collect_controls(*child, out);
}

Win32Renderer* renderer_of(HWND hwnd) {
  return static_cast<Win32Renderer*>(GetPropW(GetAncestor(hwnd, GA_ROOT), L"NimbrelRenderer"));
}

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
  if (node == nullptr || !node->input_edits) return DefSubclassProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETDLGCODE:
      // Enter belongs to the input, not to the dialog keys.
      if (wparam == VK_RETURN) return DLGC_WANTALLKEYS;
      break;
    case WM_KEYDOWN:
      if (wparam == VK_RETURN) {
        if (node->handlers->on_submit) {
          if (Win32Renderer* renderer = renderer_of(hwnd)) {
            renderer->handle(hwnd, window_message::kSubmitInput, VK_RETURN, 0);
          }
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

// Names and live regions for screen readers, through the system's
// annotation service: a control's name is what it asks for or shows, and a
// status line is a polite live region.
struct Win32Renderer::Accessibility {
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
      service->SetHwndPropStr(hwnd, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_NAME, text.c_str());
    }
  }
  void live(HWND hwnd) {
    if (service == nullptr) return;
    VARIANT polite;
    VariantInit(&polite);
    polite.vt = VT_I4;
    polite.lVal = kLivePolite;
    service->SetHwndProp(hwnd, OBJID_CLIENT, CHILDID_SELF, kLiveSettingProperty, polite);
  }
  void forget(HWND hwnd) {
    if (service == nullptr) return;
    MSAAPROPID props[] = {PROPID_ACC_NAME, kLiveSettingProperty};
    service->ClearHwndProps(hwnd, OBJID_CLIENT, CHILDID_SELF, props, 2);
  }
};

void Win32Renderer::register_classes(HINSTANCE instance) {
  static bool registered = false;
  if (registered) return;
  registered = true;
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  for (const wchar_t* name : {kScrollAreaClass, kQrCodeClass}) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = own_window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = name;
    RegisterClassExW(&window_class);
  }
}

// The system's measures: texts in the renderer's fonts as DrawText lays them
// out, the controls' frames and the scroll bar at the window's DPI.
struct Win32Renderer::Win32Measure final : public Measure {
  Win32Renderer& renderer;
  explicit Win32Measure(Win32Renderer& owner) : renderer(owner) {}

  Extent text(std::string_view text, float size, std::optional<int> wrap_width) const override {
    if (text.empty()) return {};
    const std::wstring wide = common::to_wide(text);
    const HDC dc = GetDC(renderer.window_);
    const HGDIOBJ previous = SelectObject(dc, renderer.font(size));
    RECT rect{0, 0, wrap_width ? std::max(0, *wrap_width) : 0, 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
    if (wrap_width) format |= DT_WORDBREAK;
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect, format);
    SelectObject(dc, previous);
    ReleaseDC(renderer.window_, dc);
    return {rect.right - rect.left, rect.bottom - rect.top};
  }
  Extent frame(Control control) const override {
    switch (control) {
      case Control::Button:
        return {2 * scaled(kButtonFrame), 2 * scaled(kButtonFrame)};
      case Control::TextInput:
        return {2 * scaled(kEditFrame), 2 * scaled(kEditFrame)};
      case Control::SelectableText:
        // Drawn without a border; its padding lies around the field.
        return {0, 0};
      case Control::ProgressBar:
        return {0, scaled(kProgressBarHeight)};
    }
    return {};
  }
  int scroll_bar_width(bool /*overflowing*/) const override {
    // The bar is always shown, disabled when nothing scrolls.
    return GetSystemMetricsForDpi(SM_CXVSCROLL, renderer.dpi_);
  }
  int scaled(float length) const override { return renderer.scaled(length); }
};

Win32Renderer::Win32Renderer(HWND window, ui::Palette palette, std::function<void(ui::Action)> send)
    : window_(window),
      palette_(palette),
      send_(std::make_shared<std::function<void(ui::Action)>>(std::move(send))),
      measure_(std::make_unique<Win32Measure>(*this)),
      accessibility_(std::make_unique<Accessibility>()) {
  register_classes(GetModuleHandleW(nullptr));
  SetPropW(window_, L"NimbrelRenderer", this);
  dpi_ = std::max<UINT>(GetDpiForWindow(window_), 96);
  background_brush_ = CreateSolidBrush(colour(palette_.background_base));
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  face_ = SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)
              ? metrics.lfMessageFont.lfFaceName
              : L"Segoe UI";
}

Win32Renderer::~Win32Renderer() {
  RemovePropW(window_, L"NimbrelRenderer");
  destroy_dropped();
  for (auto& [size, handle] : fonts_) DeleteObject(handle);
  DeleteObject(background_brush_);
}

Win32Node* Win32Renderer::node_of(HWND hwnd) {
  return reinterpret_cast<Win32Node*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

int Win32Renderer::scaled(float length) const {
  return static_cast<int>(std::lround(length * static_cast<float>(dpi_) / 96.0f));
}

HFONT Win32Renderer::font(float size) {
  const int pixels = scaled(size);
  auto [at, inserted] = fonts_.try_emplace(pixels, nullptr);
  if (inserted) {
    at->second = CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, face_.c_str());
  }
  return at->second;
}

void Win32Renderer::render(std::unique_ptr<Win32Node>& root, ui::Element element) {
  view_ = std::move(element);
  reconcile(*this, root, view_);
  layout(*root);
}

void Win32Renderer::create(Win32Node& node, const ui::Element& element, Win32Node* parent) {
  Win32Widget& widget = node.toolkit;
  widget.host = parent != nullptr ? parent->toolkit.host : window_;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const auto make = [&](DWORD ex_style, const wchar_t* window_class, const wchar_t* text,
                        DWORD style) {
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
                 },
                 [&](const ui::SelectableText&) {
                   widget.hwnd = make(0, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY);
                 },
                 [&](const ui::Button&) {
                   widget.hwnd = make(0, L"BUTTON", L"", WS_TABSTOP | BS_PUSHBUTTON);
                 },
                 [&](const ui::QrCode&) { widget.hwnd = make(0, kQrCodeClass, L"QR code", 0); },
                 [&](const ui::ProgressBar&) { widget.hwnd = make(0, PROGRESS_CLASSW, L"", 0); },
                 [&](const ui::Scrollable&) {
                   widget.hwnd = make(WS_EX_CONTROLPARENT, kScrollAreaClass, L"",
                                      WS_VSCROLL | WS_CLIPCHILDREN);
                   widget.host = widget.hwnd;
                 },
                 [](const auto&) {},
             },
             element.node);
  if (widget.hwnd != nullptr) {
    SetWindowLongPtrW(widget.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&node));
  }
}

void Win32Renderer::update(Win32Node& node, const ui::Element& element) {
  Win32Widget& widget = node.toolkit;
  widget.background = palette_.background_base;
  widget.foreground = palette_.background_base_text;
  std::visit(ui::Overloaded{
                 [](const ui::Column&) {},
                 [](const ui::Row&) {},
                 [](const ui::Container&) {},
                 [](const ui::Space&) {},
                 [&](const ui::Text& text) {
                   widget.text_size = text.size;
                   widget.foreground = palette_.text(text.color);
                   widget.name = common::to_wide(text.content);
                   set_window_text(widget.hwnd, widget.name);
                   SendMessageW(widget.hwnd, WM_SETFONT,
                                reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
                   if (text.announce) accessibility_->live(widget.hwnd);
                   InvalidateRect(widget.hwnd, nullptr, TRUE);
                 },
                 [&](const ui::TextInput& input) { show_text_input(node, input); },
                 [&](const ui::SelectableText& selectable) {
                   widget.padding = selectable.padding;
                   widget.foreground = palette_.role(selectable.style.value);
                   widget.background = palette_.role(selectable.style.background);
                   widget.name = common::to_wide(selectable.text);
                   setting_text_ = true;
                   set_window_text(widget.hwnd, widget.name);
                   setting_text_ = false;
                   SendMessageW(widget.hwnd, WM_SETFONT,
                                reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
                   accessibility_->name(widget.hwnd, widget.name);
                 },
                 [&](const ui::Button& button) {
                   widget.text_size = button.text_size;
                   // A button's name is its label, the window text.
                   widget.name = common::to_wide(button.label);
                   set_window_text(widget.hwnd, widget.name);
                   SendMessageW(widget.hwnd, WM_SETFONT,
                                reinterpret_cast<WPARAM>(font(widget.text_size)), TRUE);
                   EnableWindow(widget.hwnd, button.on_press.has_value());
                 },
                 [&](const ui::QrCode& qr) {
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
}

void Win32Renderer::show_progress_bar(Win32Node& node, const ui::ProgressBar& bar) {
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
    accessibility_->name(control, name);
  }
}

void Win32Renderer::show_text_input(Win32Node& node, const ui::TextInput& input) {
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
    accessibility_->name(edit, placeholder);
  }
  // An edit that update refused (or changed) shows what the state holds.
  if (const std::optional<CursorPlace> place =
          node.input_edits->show(common::to_utf8(window_text(edit)), place_of(edit), input.value)) {
    setting_text_ = true;
    SetWindowTextW(edit, common::to_wide(input.value).c_str());
    setting_text_ = false;
    put_place(edit, *place);
  }
}

void Win32Renderer::drop(std::unique_ptr<Win32Node> node, Win32Node* /*parent*/) {
  std::vector<HWND> controls;
  collect_controls(*node, controls);
  const HWND focus = GetFocus();
  for (HWND hwnd : controls) {
    // No message reaches the node from here on.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    if (hwnd == focus) SetFocus(window_);
    ShowWindow(hwnd, SW_HIDE);
    dropped_.push_back(hwnd);
  }
}

void Win32Renderer::announce(Win32Node& node) {
  announcements_.push_back(node.toolkit.hwnd);
}

std::vector<HWND> Win32Renderer::take_announcements() {
  return std::exchange(announcements_, {});
}

void Win32Renderer::destroy_dropped() {
  // Children before their parents, which would take them along.
  for (auto at = dropped_.rbegin(); at != dropped_.rend(); ++at) {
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
    if (inputs[i]->toolkit.hwnd == focus) current = i;
  }
  if (const std::optional<std::size_t> target = focus_target(inputs.size(), current, forward)) {
    SetFocus(inputs[*target]->toolkit.hwnd);
  }
}

void Win32Renderer::set_dpi(UINT dpi, Win32Node* root) {
  if (dpi == dpi_) return;
  dpi_ = dpi;
  // The controls take the new fonts before the old ones go.
  std::map<int, HFONT> old = std::exchange(fonts_, {});
  if (root != nullptr) {
    const std::function<void(Win32Node&)> refresh = [&](Win32Node& node) {
      const Win32Widget& widget = node.toolkit;
      if (widget.hwnd != nullptr && !is_kind(node, kind_of<ui::QrCode>()) &&
          !is_kind(node, kind_of<ui::Scrollable>())) {
        SendMessageW(widget.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font(widget.text_size)),
                     TRUE);
      }
      if (is_kind(node, kind_of<ui::TextInput>())) {
        SendMessageW(widget.hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                     MAKELPARAM(scaled(widget.padding.left), scaled(widget.padding.right)));
      }
      for (auto& child : node.children) refresh(*child);
    };
    refresh(*root);
  }
  for (auto& [size, handle] : old) DeleteObject(handle);
  if (root != nullptr) layout(*root);
}

// ---- Layout ------------------------------------------------------------------

void Win32Renderer::apply(Win32Node& node, const Placed& placed, int scrolled) {
  Win32Widget& widget = node.toolkit;
  const Rect& rect = placed.rect;
  const auto move = [](HWND hwnd, int x, int y, int width, int height) {
    SetWindowPos(hwnd, nullptr, x, y, std::max(0, width), std::max(0, height),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  };
  if (node.kind == kind_of<ui::SelectableText>()) {
    // An edit control has no room above and below its text: the padding
    // lies around the field, which reads as a line of text.
    const ui::Padding& padding = widget.padding;
    move(widget.hwnd, rect.x + scaled(padding.left), rect.y - scrolled + scaled(padding.top),
         rect.width - scaled(padding.left) - scaled(padding.right),
         rect.height - scaled(padding.top) - scaled(padding.bottom));
  } else if (node.kind == kind_of<ui::Scrollable>()) {
    move(widget.hwnd, rect.x, rect.y - scrolled, rect.width, rect.height);
    if (node.children.empty() || placed.children.empty()) return;
    widget.content = placed.children.front();
    widget.content_height = placed.content_height;
    RECT client{};
    GetClientRect(widget.hwnd, &client);
    const int page = client.bottom;
    widget.scroll_y = std::clamp(widget.scroll_y, 0, std::max(0, widget.content_height - page));
    SCROLLINFO info{sizeof(SCROLLINFO),
                    SIF_ALL | SIF_DISABLENOSCROLL,
                    0,
                    std::max(0, widget.content_height - 1),
                    static_cast<UINT>(std::max(0, page)),
                    widget.scroll_y,
                    0};
    SetScrollInfo(widget.hwnd, SB_VERT, &info, TRUE);
    apply(*node.children.front(), widget.content, widget.scroll_y);
    return;
  } else if (widget.hwnd != nullptr) {
    move(widget.hwnd, rect.x, rect.y - scrolled, rect.width, rect.height);
  }
  const std::size_t count = std::min(node.children.size(), placed.children.size());
  for (std::size_t i = 0; i < count; ++i) apply(*node.children[i], placed.children[i], scrolled);
}

void Win32Renderer::layout(Win32Node& root) {
  RECT client{};
  GetClientRect(window_, &client);
  apply(root, lay_out(view_, Extent{client.right, client.bottom}, *measure_), 0);
  // Sibling controls in tree order: the order of Tab among them (for the
  // dialog keys) and of a screen reader's reading.
  std::vector<HWND> controls;
  collect_controls(root, controls);
  std::map<HWND, HWND> last_in_host;
  for (HWND hwnd : controls) {
    const HWND host = GetParent(hwnd);
    const auto previous = last_in_host.find(host);
    const HWND after = previous == last_in_host.end() ? HWND_TOP : previous->second;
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
  const int limit = std::max<int>(0, widget.content_height - client.bottom);
  const int target = std::clamp(y, 0, limit);
  if (target == widget.scroll_y || area.children.empty()) return;
  widget.scroll_y = target;
  SetScrollPos(widget.hwnd, SB_VERT, target, TRUE);
  apply(*area.children.front(), widget.content, target);
  InvalidateRect(widget.hwnd, nullptr, TRUE);
}

// ---- Messages ------------------------------------------------------------------

std::optional<LRESULT> Win32Renderer::handle(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  const auto send = [&](std::optional<ui::Action> sent) {
    // A copy of the shared sender: the send may re-render and drop the node.
    const auto live_send = send_;
    if (sent) (*live_send)(std::move(*sent));
  };
  switch (message) {
    case window_message::kSubmitInput: {
      // Enter in a text input (from its subclass).
      if (Win32Node* node = node_of(window)) send(node->handlers->on_submit);
      return 0;
    }
    case WM_COMMAND: {
      const auto control = reinterpret_cast<HWND>(lparam);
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
      if (HIWORD(wparam) == EN_CHANGE && node->input_edits && !setting_text_ &&
          node->handlers->on_input) {
        on_edit_changed(*node);
        return 0;
      }
      return std::nullopt;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      Win32Node* node = node_of(reinterpret_cast<HWND>(lparam));
      if (node == nullptr) return std::nullopt;
      const auto dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, colour(node->toolkit.foreground));
      SetBkColor(dc, colour(node->toolkit.background));
      return reinterpret_cast<LRESULT>(background_brush_);
    }
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(window, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, background_brush_);
      return 1;
    }
    case WM_PAINT: {
      Win32Node* node = node_of(window);
      if (node == nullptr || node->kind != kind_of<ui::QrCode>()) return std::nullopt;
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(window, &paint);
      RECT client{};
      GetClientRect(window, &client);
      FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      const ui::QrCodeData& code = node->toolkit.qr_code;
      const int cell = std::max(1, scaled(node->toolkit.qr_cell));
      const auto dark = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
      for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size; ++x) {
          if (!code.module(x, y)) continue;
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
  const std::shared_ptr<InputEdits> edits = node.input_edits;
  const std::shared_ptr<Handlers> handlers = node.handlers;
  const auto live_send = send_;
  ui::Action message = handlers->on_input(common::to_utf8(window_text(edit)));
  edits->edit_started();
  (*live_send)(std::move(message));
  edits->edit_answered();
}

}  // namespace nimbrel::installer::runtime
