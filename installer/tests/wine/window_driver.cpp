// Drives the installer's window from another process, the way a person at
// the keyboard and mouse would, through the window's own messages: typed
// characters go to an input as WM_CHAR (any character, not only what a
// keyboard layout of the X server can type), buttons are pressed with
// BM_CLICK. Test-only; the end-to-end walkthrough under Wine runs it.
//
//   window_driver.exe COMMAND ARGUMENTS... [COMMAND ARGUMENTS...]...
//
// Commands run in order; the first that fails prints why and what the window
// shows, and ends the program with 1. In TEXT, \n stands for a line break, as
// the printed texts write it.
//   wait-window                 the installer's window is shown
//   wait-title TEXT             the window's title is TEXT
//   type PLACEHOLDER TEXT       types TEXT into the empty input with that placeholder
//   click LABEL                 presses the one shown button with that label
//   click-in-row TEXT LABEL     presses the button beside the text TEXT
//   wait-text TEXT              a text (or input) showing exactly TEXT is shown
//   wait-no-text TEXT           ... is no longer shown
//   wait-button LABEL           a button with that label is shown
//   wait-no-button LABEL        ... is no longer shown
//   wait-button-in-row TEXT LABEL
//   wait-buttons LABEL,LABEL    the shown buttons are exactly these, in order
//   text-below TEXT             prints what the control under the text TEXT shows
//   texts                       prints every shown control: class, tab, text
//   window-rect                 prints where the window's content is on the screen: WxH+X+Y
//   free-port                   prints a TCP port of 127.0.0.1 that nothing listens on now
//   close                       closes the window and waits until it is gone
// Waits give up after NIMBREL_DRIVER_LIMIT_SECONDS (default 120): a bound
// for a hung program, not a measure of speed.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/common/wide_text.hpp"

namespace {

constexpr wchar_t kWindowClass[] = L"NimbrelInstallerWindow";
constexpr UINT kSendLimitMs = 10000;

void print(FILE* stream, const std::wstring& line) {
  const std::string bytes = nimbrel::common::to_utf8(line) + "\n";
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// Texts on one line: line breaks written as \n.
std::wstring one_line(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\n') {
      out += L"\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A text argument as the window shows it: \n is a line break.
std::wstring from_one_line(const std::wstring& text) {
  std::wstring out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == L'\\' && at + 1 < text.size() && text[at + 1] == L'n') {
      out += L'\n';
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

// A control as the person sees it.
struct Control {
  HWND hwnd = nullptr;
  std::wstring kind;  // STATIC, EDIT, BUTTON, ...
  std::wstring text;
  RECT rect{};  // on the screen
};

bool is_kind(const Control& control, const wchar_t* kind) {
  return CompareStringOrdinal(control.kind.c_str(), -1, kind, -1, TRUE) == CSTR_EQUAL;
}

// The text of a window of another process: WM_GETTEXT is carried across
// processes; GetWindowTextW would give only the caption kept by the system,
// not what was typed into an input.
std::wstring text_of(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendLimitMs, &length)) {
    return {};
  }
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_ABORTIFHUNG, kSendLimitMs, &copied);
  text.resize(std::min<std::size_t>(copied, length));
  // Controls end lines with \r\n; the texts compared use \n alone.
  std::erase(text, L'\r');
  return text;
}

// An input's placeholder. EM_GETCUEBANNER writes into a buffer of the
// window's own process, so the buffer is made there and read back.
std::wstring cue_banner_of(HWND edit) {
  DWORD pid = 0;
  GetWindowThreadProcessId(edit, &pid);
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) return {};
  constexpr std::size_t kChars = 512;
  void* remote = VirtualAllocEx(process, nullptr, kChars * sizeof(wchar_t),
                                MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  std::wstring banner;
  if (remote != nullptr) {
    DWORD_PTR ok = 0;
    if (SendMessageTimeoutW(edit, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(remote), kChars,
                            SMTO_ABORTIFHUNG, kSendLimitMs, &ok) &&
        ok) {
      std::wstring buffer(kChars, L'\0');
      SIZE_T read = 0;
      if (ReadProcessMemory(process, remote, buffer.data(), kChars * sizeof(wchar_t), &read)) {
        banner.assign(buffer.c_str());
      }
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return banner;
}

HWND installer_window() {
  HWND window = FindWindowW(kWindowClass, nullptr);
  return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

// Every shown control of the window, in the system's order of its children.
std::vector<Control> shown_controls(HWND window) {
  std::vector<Control> controls;
  EnumChildWindows(
      window,
      [](HWND hwnd, LPARAM out) -> BOOL {
        if (!IsWindowVisible(hwnd)) return TRUE;
        Control control;
        control.hwnd = hwnd;
        wchar_t kind[64] = {};
        GetClassNameW(hwnd, kind, 64);
        control.kind = kind;
        control.text = text_of(hwnd);
        GetWindowRect(hwnd, &control.rect);
        reinterpret_cast<std::vector<Control>*>(out)->push_back(std::move(control));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&controls));
  return controls;
}

std::vector<Control> controls_now() {
  HWND window = installer_window();
  return window != nullptr ? shown_controls(window) : std::vector<Control>{};
}

std::vector<Control> buttons_labelled(const std::vector<Control>& controls,
                                      const std::wstring& label) {
  std::vector<Control> found;
  for (const Control& control : controls) {
    if (is_kind(control, L"BUTTON") && control.text == label) found.push_back(control);
  }
  return found;
}

std::optional<Control> text_control(const std::vector<Control>& controls,
                                    const std::wstring& text) {
  for (const Control& control : controls) {
    if (!is_kind(control, L"BUTTON") && control.text == text) return control;
  }
  return std::nullopt;
}

// The button with that label whose height overlaps the text's: the action
// of a site's row.
std::optional<Control> button_in_row(const std::vector<Control>& controls,
                                     const std::wstring& row_text, const std::wstring& label) {
  const std::optional<Control> row = text_control(controls, row_text);
  if (!row) return std::nullopt;
  for (const Control& button : buttons_labelled(controls, label)) {
    if (button.rect.top < row->rect.bottom && button.rect.bottom > row->rect.top) return button;
  }
  return std::nullopt;
}

std::chrono::seconds wait_limit() {
  const char* limit = std::getenv("NIMBREL_DRIVER_LIMIT_SECONDS");
  const int seconds = limit != nullptr ? std::atoi(limit) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + wait_limit();
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void print_controls(FILE* stream) {
  HWND window = installer_window();
  if (window == nullptr) {
    print(stream, L"(no installer window)");
    return;
  }
  print(stream, L"WINDOW\t" + one_line(text_of(window)));
  for (const Control& control : shown_controls(window)) {
    std::wstring line = control.kind + L"\t" + one_line(control.text);
    if (is_kind(control, L"EDIT") && control.text.empty()) {
      line += L"\t(placeholder: " + cue_banner_of(control.hwnd) + L")";
    }
    print(stream, line);
  }
}

// Bound to port 0, the system picks a free one; the socket is closed again
// before the installer's own bind test uses the port.
std::optional<unsigned> free_loopback_port() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  std::optional<unsigned> port;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener != INVALID_SOCKET &&
      bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (listener != INVALID_SOCKET) closesocket(listener);
  WSACleanup();
  return port;
}

bool press(const Control& button) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(button.hwnd, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, kSendLimitMs,
                             &result) != 0;
}

std::vector<std::wstring> split_commas(const std::wstring& list) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(L',', start);
    const std::size_t end = comma == std::wstring::npos ? list.size() : comma;
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// What one command came to.
struct Outcome {
  bool ok = true;
  std::wstring error;
};

Outcome fail(std::wstring why) {
  return {false, std::move(why)};
}

Outcome type_into(const std::wstring& placeholder, const std::wstring& text) {
  std::optional<Control> input;
  if (!wait_until([&] {
        for (const Control& control : controls_now()) {
          if (is_kind(control, L"EDIT") && cue_banner_of(control.hwnd) == placeholder) {
            input = control;
            return true;
          }
        }
        return false;
      })) {
    return fail(L"no input with the placeholder \"" + placeholder + L"\"");
  }
  if (!text_of(input->hwnd).empty()) return fail(L"the input is not empty");
  for (wchar_t unit : text) {
    if (!PostMessageW(input->hwnd, WM_CHAR, unit, 1)) return fail(L"the input took no character");
  }
  if (!wait_until([&] { return text_of(input->hwnd) == text; })) {
    return fail(L"the input shows \"" + text_of(input->hwnd) + L"\"");
  }
  return {};
}

Outcome run(const std::wstring& command, const std::vector<std::wstring>& args) {
  if (command == L"wait-window") {
    if (!wait_until([] { return installer_window() != nullptr; })) return fail(L"no window");
  } else if (command == L"wait-title") {
    if (!wait_until([&] {
          HWND window = installer_window();
          return window != nullptr && text_of(window) == args[0];
        })) {
      return fail(L"another title");
    }
  } else if (command == L"type") {
    return type_into(args[0], args[1]);
  } else if (command == L"click" || command == L"click-in-row") {
    const bool in_row = command == L"click-in-row";
    std::optional<Control> button;
    if (!wait_until([&] {
          const std::vector<Control> controls = controls_now();
          if (in_row) {
            button = button_in_row(controls, args[0], args[1]);
          } else if (auto found = buttons_labelled(controls, args[0]); found.size() == 1) {
            button = found.front();
          }
          return button && IsWindowEnabled(button->hwnd);
        })) {
      return fail(L"no single enabled button to press");
    }
    if (!press(*button)) return fail(L"the button did not take the press");
  } else if (command == L"wait-text" || command == L"wait-no-text") {
    const bool wanted = command == L"wait-text";
    if (!wait_until([&] { return text_control(controls_now(), args[0]).has_value() == wanted; })) {
      return fail(wanted ? L"not shown" : L"still shown");
    }
  } else if (command == L"wait-button" || command == L"wait-no-button") {
    const bool wanted = command == L"wait-button";
    if (!wait_until([&] { return buttons_labelled(controls_now(), args[0]).empty() != wanted; })) {
      return fail(wanted ? L"not shown" : L"still shown");
    }
  } else if (command == L"wait-button-in-row") {
    if (!wait_until([&] { return button_in_row(controls_now(), args[0], args[1]).has_value(); })) {
      return fail(L"not shown");
    }
  } else if (command == L"wait-buttons") {
    const std::vector<std::wstring> expected = split_commas(args[0]);
    if (!wait_until([&] {
          std::vector<std::wstring> labels;
          for (const Control& control : controls_now()) {
            if (is_kind(control, L"BUTTON")) labels.push_back(control.text);
          }
          return labels == expected;
        })) {
      return fail(L"other buttons");
    }
  } else if (command == L"text-below") {
    const std::vector<Control> controls = controls_now();
    const std::optional<Control> above = text_control(controls, args[0]);
    if (!above) return fail(L"not shown");
    const Control* below = nullptr;
    for (const Control& control : controls) {
      const bool under = control.rect.top >= above->rect.bottom &&
                         control.rect.left < above->rect.right &&
                         control.rect.right > above->rect.left;
      if (under && (below == nullptr || control.rect.top < below->rect.top)) below = &control;
    }
    if (below == nullptr) return fail(L"nothing below");
    print(stdout, below->text);
  } else if (command == L"texts") {
    print_controls(stdout);
  } else if (command == L"window-rect") {
    HWND window = installer_window();
    RECT client{};
    POINT origin{};
    if (window == nullptr || !GetClientRect(window, &client) || !ClientToScreen(window, &origin)) {
      return fail(L"no window");
    }
    print(stdout, std::to_wstring(client.right) + L"x" + std::to_wstring(client.bottom) + L"+" +
                      std::to_wstring(origin.x) + L"+" + std::to_wstring(origin.y));
  } else if (command == L"close") {
    HWND window = installer_window();
    if (window == nullptr) return fail(L"no window");
    PostMessageW(window, WM_CLOSE, 0, 0);
    if (!wait_until([] { return FindWindowW(kWindowClass, nullptr) == nullptr; })) {
      return fail(L"the window stays");
    }
  } else if (command == L"free-port") {
    const std::optional<unsigned> port = free_loopback_port();
    if (!port) return fail(L"no socket");
    print(stdout, std::to_wstring(*port));
  } else {
    return fail(L"unknown command");
  }
  return {};
}

std::size_t arity(const std::wstring& command) {
  if (command == L"wait-window" || command == L"texts" || command == L"window-rect" ||
      command == L"free-port" || command == L"close") {
    return 0;
  }
  if (command == L"type" || command == L"click-in-row" || command == L"wait-button-in-row") {
    return 2;
  }
  return 1;
}

}  // namespace

int main() {
  // Lines end in \n alone, as the shell script reading them expects.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> words(argv + 1, argv + count);
  LocalFree(argv);
  for (std::size_t at = 0; at < words.size();) {
    const std::wstring command = words[at];
    const std::size_t needed = arity(command);
    if (at + 1 + needed > words.size()) {
      print(stderr,
            L"window driver: " + command + L" needs " + std::to_wstring(needed) + L" argument(s)");
      return 2;
    }
    std::vector<std::wstring> args;
    for (std::size_t i = at + 1; i < at + 1 + needed; ++i) args.push_back(from_one_line(words[i]));
    const Outcome outcome = run(command, args);
    if (!outcome.ok) {
      std::wstring line = L"window driver: " + command;
      for (const std::wstring& arg : args) line += L" \"" + one_line(arg) + L"\"";
      print(stderr, line + L": " + outcome.error + L"; the window shows:");
      print_controls(stderr);
      return 1;
    }
    at += 1 + needed;
  }
  return 0;
}
