// The window on Windows: the message loop, the effects, and the renderer's
// controls in one top-level window.
#include "nimbrel/installer/runtime/win32/window.hpp"

#include <objbase.h>

#include <chrono>
#include <optional>
#include <utility>

#include "message_loop.hpp"
#include "nimbrel/common/wide_text.hpp"
#include "win32/render.hpp"
#include "win32/window_messages.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Effect;
using ui::Message;

constexpr wchar_t kWindowClass[] = L"NimbrelInstallerWindow";
constexpr wchar_t kWindowProperty[] = L"NimbrelWindow";
using window_message::kAnnounce;
using window_message::kDestroyDropped;
using window_message::kMailArrived;
// The timer that comes back for progress messages the mailbox held back.
constexpr UINT_PTR kDeliveryTimer = 1;

// What the window procedure hands the window's messages to.
class MessageTarget {
 public:
  virtual LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) = 0;

 protected:
  ~MessageTarget() = default;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (auto* target = static_cast<MessageTarget*>(GetPropW(hwnd, kWindowProperty))) {
    return target->handle(message, wparam, lparam);
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_window_class(HINSTANCE instance) {
  static bool registered = false;
  if (registered) return;
  registered = true;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The program's icon (resource 1), when the executable has one.
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);
}

}  // namespace

struct Win32Window::Impl final : MessageTarget {
  Effect start;
  ui::Palette palette;
  bool com_initialised = false;
  HWND hwnd = nullptr;
  std::unique_ptr<Win32Renderer> renderer;
  std::unique_ptr<Win32Node> root;
  std::wstring title;
  // The control that had the keyboard focus when the window was last
  // deactivated: activation gives it back, as a dialog does.
  HWND focus_on_activation = nullptr;
  // The client size of the last WM_SIZE: showing the window reports the
  // same size again, which needs no second layout pass.
  LPARAM client_size = -1;
  // Made once the window exists, which its mailbox wakes.
  std::optional<MessageLoop> loop;

  Impl(Program program_in, std::shared_ptr<const ui::Services> services_in, Effect start_in,
       ui::Palette palette_in)
      : start(std::move(start_in)), palette(palette_in) {
    // The annotation service of the accessibility names is a COM object.
    com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    register_window_class(instance);
    // A top-level window without owner: it has its own taskbar entry.
    hwnd = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, kWindowClass, L"",
                           WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                           kWindowWidth, kWindowHeight, nullptr, nullptr, instance, nullptr);
    // No window (no desktop to show it on): the owner asks is_open() and
    // reports it; nothing else is made.
    if (hwnd == nullptr) return;
    SetPropW(hwnd, kWindowProperty, static_cast<MessageTarget*>(this));
    loop.emplace(std::move(program_in), std::move(services_in),
                 MessageLoop::Toolkit{
                     .render = [this] { render(); },
                     .move_focus = [this](bool forward) { renderer->move_focus(*root, forward); },
                     .wake = [window = hwnd] { PostMessageW(window, kMailArrived, 0, 0); },
                     .deliver_after =
                         [this](std::chrono::milliseconds delay) {
                           SetTimer(hwnd, kDeliveryTimer, static_cast<UINT>(delay.count()),
                                    nullptr);
                         }});
    renderer = std::make_unique<Win32Renderer>(
        hwnd, palette, [this](const ui::Action& action) { dispatch(action.message()); });
    resize_for_dpi(renderer->dpi());
    render();
  }

  ~Impl() {  // NOLINT: the property is removed before the window goes
    if (loop) loop->close();
    if (IsWindow(hwnd)) {
      RemovePropW(hwnd, kWindowProperty);
      root.reset();
      renderer.reset();
      DestroyWindow(hwnd);
    }
    if (com_initialised) CoUninitialize();
  }

  // The client area of 1024 × 768 at a scale factor of 1.0, at `dpi`.
  void resize_for_dpi(UINT dpi) {
    RECT frame{0, 0, MulDiv(kWindowWidth, static_cast<int>(dpi), 96),
               MulDiv(kWindowHeight, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE,
                             WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // Nothing is handled once the controls are gone.
  void dispatch(Message message) {
    if (renderer != nullptr) loop->dispatch(std::move(message));
  }

  void run(std::optional<Effect> first) {
    if (renderer != nullptr) loop->run(std::move(first));
  }

  void render() {
    renderer->render(root, loop->program().view());
    const std::wstring new_title = common::to_wide(loop->program().title());
    if (new_title != title) {
      title = new_title;
      SetWindowTextW(hwnd, title.c_str());
    }
    // Both after the controls' own notifications have returned, and the
    // announcements once the new controls are on screen.
    PostMessageW(hwnd, kDestroyDropped, 0, 0);
    PostMessageW(hwnd, kAnnounce, 0, 0);
  }

  void remember_focus() {
    const HWND focus = GetFocus();
    if (focus != nullptr && IsChild(hwnd, focus)) focus_on_activation = focus;
  }

  // False when there is no control to give the focus back to: none had it,
  // or it is no longer shown.
  bool restore_focus() {
    const HWND control = std::exchange(focus_on_activation, nullptr);
    if (control == nullptr || !IsWindow(control) || !IsChild(hwnd, control)) return false;
    if (Win32Renderer::node_of(control) == nullptr || !IsWindowVisible(control)) return false;
    SetFocus(control);
    return true;
  }

  // Status and error lines that appeared or changed, for screen readers:
  // each is a live region whose change is signalled.
  void announce() {
    for (HWND line : renderer->take_announcements()) {
      if (!IsWindow(line) || Win32Renderer::node_of(line) == nullptr) continue;
      if (!IsWindowVisible(line)) continue;
      NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, line, OBJID_CLIENT, CHILDID_SELF);
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override {
    switch (message) {
      case kMailArrived:
        if (renderer) loop->deliver();
        return 0;
      case WM_TIMER:
        if (wparam != kDeliveryTimer) break;
        // A window timer repeats; the loop asks again when it needs to.
        KillTimer(hwnd, kDeliveryTimer);
        if (renderer) loop->deliver();
        return 0;
      case kDestroyDropped:
        if (renderer) renderer->destroy_dropped();
        return 0;
      case kAnnounce:
        if (renderer) announce();
        return 0;
      case WM_SIZE:
        if (std::exchange(client_size, lparam) == lparam) return 0;
        if (renderer && root) renderer->layout(*root);
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wparam) == WA_INACTIVE) {
          remember_focus();
        } else if (HIWORD(wparam) == 0 && restore_focus()) {
          // Not minimised, and the focus is back where the user left it
          // (the default would focus the window itself).
          return 0;
        }
        break;
      case WM_DPICHANGED: {
        // Fonts and sizes for the new monitor, in the size it suggests.
        renderer->set_dpi(HIWORD(wparam), root.get());
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        loop->close();
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    if (renderer) {
      if (std::optional<LRESULT> result = renderer->handle(hwnd, message, wparam, lparam)) {
        return *result;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
};

Win32Window::Win32Window(Program program, std::shared_ptr<const ui::Services> services,
                         Effect start, ui::Palette palette)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(services), std::move(start),
                                   palette)) {}

Win32Window::~Win32Window() = default;

void Win32Window::show() {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT frame{};
  GetWindowRect(impl_->hwnd, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  SetWindowPos(impl_->hwnd, nullptr, work.left + std::max(0L, (work.right - work.left - width) / 2),
               work.top + std::max(0L, (work.bottom - work.top - height) / 2), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(impl_->hwnd, SW_SHOWNORMAL);
  UpdateWindow(impl_->hwnd);
  impl_->run(std::exchange(impl_->start, Effect::none()));
}

void Win32Window::dispatch(Message message) {
  impl_->dispatch(std::move(message));
}

void Win32Window::process(MSG& message) {
  const HWND window = impl_->hwnd;
  const bool ours = IsWindow(window) && (message.hwnd == window || IsChild(window, message.hwnd));
  if (ours && message.message == WM_KEYDOWN) {
    const bool tab = message.wParam == VK_TAB;
    const ui::KeyPress press{tab ? ui::KeyPress::Key::Tab : ui::KeyPress::Key::Other,
                             (GetKeyState(VK_SHIFT) & 0x8000) != 0};
    const auto& subscription = impl_->loop->program().subscription;
    if (subscription) {
      if (std::optional<Message> sent = subscription(press)) impl_->dispatch(std::move(*sent));
      // Tab belongs to the subscription only: the dialog keys would move
      // the focus a second time.
      if (tab) return;
    }
  }
  if (ours && IsDialogMessageW(window, &message)) return;
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

int Win32Window::run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) process(message);
  return static_cast<int>(message.wParam);
}

bool Win32Window::is_open() const {
  return IsWindow(impl_->hwnd) != FALSE;
}

HWND Win32Window::hwnd() const {
  return impl_->hwnd;
}

HWND Win32Window::find_control(std::string_view name) const {
  if (!impl_->root) return nullptr;
  const std::wstring wanted = common::to_wide(name);
  HWND found = nullptr;
  const std::function<void(const Win32Node&)> visit = [&](const Win32Node& node) {
    if (found == nullptr && node.toolkit.hwnd != nullptr && node.toolkit.name == wanted) {
      found = node.toolkit.hwnd;
    }
    for (const auto& child : node.children) visit(*child);
  };
  visit(*impl_->root);
  return found;
}

std::unique_ptr<Window> make_window(Program program, std::shared_ptr<const ui::Services> services,
                                    Effect start, ui::Palette palette) {
  return std::make_unique<Win32Window>(std::move(program), std::move(services), std::move(start),
                                       palette);
}

}  // namespace nimbrel::installer::runtime
