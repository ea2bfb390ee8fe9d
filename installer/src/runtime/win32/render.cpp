#include "win32/render.hpp"

#include <commctrl.h>
#include <oleacc.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "nimbrel/common/wide_text.hpp"
#include "win32/controls.hpp"
#include "win32/window_messages.hpp"

namespace nimbrel::installer::runtime {
namespace {

constexpr std::size_t kRememberedExtents = 512;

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

// The kind of element `kind` is, as a tag for the kinds' own functions.
template <template <typename> class Tag, typename Visit, std::size_t... Index>
std::optional<LRESULT> with_kind(std::size_t kind, Visit&& visit,
                                 std::index_sequence<Index...> /*kinds*/) {
  std::optional<LRESULT> result;
  ((kind == Index
        ? (result = visit(Tag<std::variant_alternative_t<Index, ui::Element::Node>>{}), true)
        : false) ||
   ...);
  return result;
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
    // Set by hand rather than by VariantInit: the program then needs no
    // automation DLL loaded before its first frame.
    VARIANT polite{};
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
  // Measured texts by font height in pixels, wrap width (-1: none) and text.
  mutable std::map<std::tuple<int, int, std::string>, Extent> extents;
  explicit Win32Measure(Win32Renderer& owner) : renderer(owner) {}

  Extent text(std::string_view text, float size, std::optional<int> wrap_width) const override {
    if (text.empty()) return {};
    // A layout pass asks for the same texts at the same widths many times
    // over (a node's height is asked by each of its ancestors), and each
    // measure is a round of device context calls.
    const int pixels = scaled(size);
    const int wrap = wrap_width ? std::max(0, *wrap_width) : -1;
    auto key = std::tuple(pixels, wrap, std::string(text));
    if (const auto known = extents.find(key); known != extents.end()) return known->second;
    const std::wstring wide = common::to_wide(text);
    const HDC dc = GetDC(renderer.window_);
    const HGDIOBJ previous = SelectObject(dc, renderer.font(size));
    RECT rect{0, 0, std::max(0, wrap), 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
    if (wrap_width) format |= DT_WORDBREAK;
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect, format);
    SelectObject(dc, previous);
    ReleaseDC(renderer.window_, dc);
    const Extent extent{rect.right - rect.left, rect.bottom - rect.top};
    // Texts come and go with the screens: the memory is kept small.
    if (extents.size() >= kRememberedExtents) extents.clear();
    extents.emplace(std::move(key), extent);
    return extent;
  }
  Extent frame(Control control) const override {
    switch (control) {
      case Control::Button:
        return renderer.frame(KindOf<ui::Button>{});
      case Control::TextInput:
        return renderer.frame(KindOf<ui::TextInput>{});
      case Control::SelectableText:
        return renderer.frame(KindOf<ui::SelectableText>{});
      case Control::ProgressBar:
        return renderer.frame(KindOf<ui::ProgressBar>{});
    }
    return {};
  }
  int scroll_bar_width(bool overflowing) const override {
    // The bar shows only when the content overflows, as in the Qt window.
    return overflowing ? GetSystemMetricsForDpi(SM_CXVSCROLL, renderer.dpi_) : 0;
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
  background_brush_ = CreateSolidBrush(win32::colour(palette_.background_base));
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
  for (auto& [rgb, handle] : brushes_) DeleteObject(handle);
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

HBRUSH Win32Renderer::brush(ui::Rgb rgb) {
  const COLORREF wanted = win32::colour(rgb);
  if (wanted == win32::colour(palette_.background_base)) return background_brush_;
  auto [at, inserted] = brushes_.try_emplace(wanted, nullptr);
  if (inserted) at->second = CreateSolidBrush(wanted);
  return at->second;
}

void Win32Renderer::render(std::unique_ptr<Win32Node>& root, ui::Element element) {
  view_ = std::move(element);
  reconcile(*this, root, view_);
  layout(*root);
}

HWND Win32Renderer::make_control(Win32Node& node, DWORD ex_style, const wchar_t* window_class,
                                 DWORD style) {
  Win32Widget& widget = node.toolkit;
  widget.hwnd = CreateWindowExW(ex_style, window_class, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0,
                                0, widget.host, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(widget.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&node));
  return widget.hwnd;
}

void Win32Renderer::move_control(HWND hwnd, const Rect& rect, int scrolled) {
  SetWindowPos(hwnd, nullptr, rect.x, rect.y - scrolled, std::max(0, rect.width),
               std::max(0, rect.height), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Renderer::create(Win32Node& node, const ui::Element& element, Win32Node* parent) {
  node.toolkit.host = parent != nullptr ? parent->toolkit.host : window_;
  std::visit([&](const auto& kind) { create(node, kind); }, element.node);
}

void Win32Renderer::update(Win32Node& node, const ui::Element& element) {
  node.toolkit.background = palette_.background_base;
  node.toolkit.foreground = palette_.background_base_text;
  std::visit([&](const auto& kind) { update(node, kind); }, element.node);
}

void Win32Renderer::name_control(HWND hwnd, const std::wstring& name) {
  accessibility_->name(hwnd, name);
}

void Win32Renderer::mark_live(HWND hwnd) {
  accessibility_->live(hwnd);
}

void Win32Renderer::send(const std::optional<ui::Action>& action) {
  // A copy of the shared sender: the send may re-render and drop the node.
  const auto live_send = send_;
  if (action) (*live_send)(*action);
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
  measure_->extents.clear();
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
      if (is_kind(node, kind_of<ui::TextInput>()) || is_kind(node, kind_of<ui::SelectableText>())) {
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
  with_kind<KindOf>(
      node.kind,
      [&](auto kind) -> std::optional<LRESULT> {
        place(node, kind, placed, scrolled);
        return std::nullopt;
      },
      std::make_index_sequence<std::variant_size_v<ui::Element::Node>>());
}

std::optional<LRESULT> Win32Renderer::report(Win32Node& node, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  return with_kind<KindOf>(
      node.kind, [&](auto kind) { return report(node, kind, message, wparam, lparam); },
      std::make_index_sequence<std::variant_size_v<ui::Element::Node>>());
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

// ---- Messages ------------------------------------------------------------------

std::optional<LRESULT> Win32Renderer::handle(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  switch (message) {
    case window_message::kSubmitInput: {
      // Enter in a text input, from its subclass.
      Win32Node* node = node_of(reinterpret_cast<HWND>(lparam));
      if (node == nullptr) return std::nullopt;
      return report(*node, message, wparam, lparam);
    }
    case WM_COMMAND: {
      const auto control = reinterpret_cast<HWND>(lparam);
      if (control == nullptr) {
        // Enter on the focused control, as the dialog keys report it.
        if (LOWORD(wparam) != IDOK) return std::nullopt;
        if (Win32Node* node = node_of(GetFocus())) report(*node, message, wparam, lparam);
        return 0;
      }
      Win32Node* node = node_of(control);
      if (node == nullptr) return std::nullopt;
      return report(*node, message, wparam, lparam);
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      Win32Node* node = node_of(reinterpret_cast<HWND>(lparam));
      if (node == nullptr) return std::nullopt;
      const auto dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, win32::colour(node->toolkit.foreground));
      SetBkColor(dc, win32::colour(node->toolkit.background));
      return reinterpret_cast<LRESULT>(brush(node->toolkit.background));
    }
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(window, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, background_brush_);
      return 1;
    }
    case WM_PAINT:
    case WM_VSCROLL:
    case WM_MOUSEWHEEL: {
      // The renderer's own windows: a QR code paints, a scroll area scrolls.
      Win32Node* node = node_of(window);
      if (node == nullptr) return std::nullopt;
      return report(*node, message, wparam, lparam);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace nimbrel::installer::runtime
