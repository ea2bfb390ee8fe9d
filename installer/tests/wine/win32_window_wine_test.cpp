// The window on the system's controls, run under Wine on a virtual display
// (or on Windows as it is): typing through the window's own messages,
// refused edits, keyed rows around the focused input, Tab and Shift+Tab,
// background results, status lines announced, accessible names, and a new
// DPI. With NIMBREL_SCREENSHOT_DIR set, a picture of a small tree is kept.
#include <gtest/gtest.h>
#include <oleacc.h>
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/common/wide_text.hpp"
#include "nimbrel/installer/runtime/background.hpp"
#include "nimbrel/installer/runtime/win32/window.hpp"
#include "win32/render.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Effect;
using ui::Element;
using ui::Message;
namespace message = ui::message;

// Tab as the installer's subscription reads it.
std::optional<Message> tab_subscription(const ui::KeyPress& key) {
  // Only Tab is turned into a message. Shift+Tab gives FocusPrevious, plain Tab gives FocusNext,
  // and any other key gives nothing.
  if (key.key != ui::KeyPress::Key::Tab) return std::nullopt;
  if (key.shift) return Message(message::FocusPrevious{});
  return Message(message::FocusNext{});
}

// Handles the thread's messages as the window's loop does until `done`
// holds; false when it did not within a generous bound.
bool pump_until(Win32Window* window, const std::function<bool()>& done) {
  // The deadline lets a condition that never comes true fail the test after twenty seconds instead
  // of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    MSG msg;
    // Everything already queued is drained before `done` is asked, so the condition is judged on
    // an empty queue.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // A WM_QUIT found in the queue is dropped rather than ending the loop, so pumping goes on
      // until `done` or the deadline.
      if (msg.message == WM_QUIT) continue;
      // While the window is open its own `process` handles each message. With no window, or a
      // closed one, plain translate-and-dispatch still delivers messages to any windows left.
      if (window != nullptr && window->is_open()) {
        window->process(msg);
      } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    // With a condition that is always true, this returns after a single drain.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Waits at most 10 ms, or less if new messages or input arrive, so results posted from other
    // threads wake the loop promptly.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Everything queued so far, handled.
void settle(Win32Window& window) {
  // Handling one batch can post further messages. The second pass handles those as well.
  pump_until(&window, [] { return true; });
  pump_until(&window, [] { return true; });
}

std::wstring text_of(HWND hwnd) {
  // The buffer has room for the terminating null that GetWindowTextW writes, and is then cut to
  // the count it returns, which excludes the null. For example, "abc" gives a buffer of 4 and a
  // result of 3.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::pair<DWORD, DWORD> selection_of(HWND edit) {
  DWORD start = 0;
  DWORD end = 0;
  // EM_GETSEL writes both character offsets through the pointers. Start equals end when only a
  // caret is shown.
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return {start, end};
}

// Types through the window's own messages, one character at a time: what a
// keyboard gives the edit control, non-ASCII included.
void type(Win32Window& window, HWND edit, const std::wstring& text) {
  for (wchar_t c : text) {
    // The character is posted, not sent, so it passes through the queue and the window's `process`
    // like a real keystroke, with a repeat count of one. Settling after each character gives one
    // update per character.
    PostMessageW(edit, WM_CHAR, c, 1);
    settle(window);
  }
}

// A key pressed on the keyboard, as the system delivers it to the focused
// window (Shift held when asked).
void press(Win32Window& window, WORD key, bool shift) {
  // Builds the whole key sequence first so SendInput injects it as one uninterrupted stream.
  std::vector<INPUT> inputs;
  const auto add = [&](WORD code, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = code;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(input);
  };
  // Shift goes down before the key and up after it, so the key is seen with Shift held.
  if (shift) add(VK_SHIFT, false);
  add(key, false);
  add(key, true);
  if (shift) add(VK_SHIFT, true);
  // Injected input goes to whichever window has the keyboard focus, so the caller must have
  // focused and activated the right one.
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  settle(window);
}

std::shared_ptr<const ui::Services> no_services() {
  // An empty set of services. No task in these tests reads them.
  return std::make_shared<ui::Services>();
}

template <typename T>
std::vector<T> received_of(const std::vector<Message>& received) {
  // Copies, in arrival order, only the messages holding a T. For example, only the
  // DisplayNameChanged messages out of everything update saw.
  std::vector<T> out;
  for (const Message& m : received) {
    if (const T* hit = message::get_if<T>(m)) out.push_back(*hit);
  }
  return out;
}

// Two inputs bound to state (the first refuses more than 5 characters), a
// copyable text between them, a status line set by a site list result, and
// a task per AuthorizeSite.
struct Probe {
  // `first` and `second` are the values the two inputs show. The view reads them on each render.
  std::string first;
  std::string second;
  std::string status;
  // Every message update saw, in order, for the tests to filter with received_of.
  std::vector<Message> received;

  Program program() {
    // The lambdas capture `this`, so a Probe must outlive any window built from its program.
    return Program{
        .update = [this](Message m) { return update(std::move(m)); },
        .view = [this] { return view(); },
        .title = [] { return std::string("probe \xc3\xa9t\xc3\xa9"); },
        .subscription = tab_subscription,
    };
  }

  Effect update(Message m) {
    // Recorded before handling, so refused edits and focus messages are recorded too.
    received.push_back(m);
    if (const auto* edit = message::get_if<message::ClientIdChanged>(m)) {
      // size() counts UTF-8 bytes. "abcde" (5) is stored; "abXcde" (6) is refused and `first`
      // keeps its old value, which the next render puts back on screen.
      if (edit->text.size() <= 5) first = edit->text;
    } else if (const auto* edit2 = message::get_if<message::DisplayNameChanged>(m)) {
      second = edit2->text;
    } else if (const auto* fetched = message::get_if<message::SitesFetched>(m)) {
      // A success clears the status line. A failure sets two lines: for example, the error
      // "refused" gives "Unable to fetch sites\nrefused".
      status = fetched->result ? "" : "Unable to fetch sites\n" + fetched->result.error();
    } else if (message::holds<message::FocusNext>(m)) {
      return Effect::focus_next();
    } else if (message::holds<message::FocusPrevious>(m)) {
      return Effect::focus_previous();
    } else if (const auto* authorize = message::get_if<message::AuthorizeSite>(m)) {
      // The site is copied into the task so its result does not refer to the message. Each
      // AuthorizeSite yields exactly one DeviceCodeFetched, carrying an error.
      return Effect::task([site = authorize->site](const ui::Services&) -> Message {
        return message::DeviceCodeFetched{site, std::unexpected(std::string("no"))};
      });
    }
    return Effect::none();
  }

  Element view() const {
    // Children in screen order: plain text, status line, first input, copyable text, second input,
    // button. Tab must skip the copyable text and the button between the inputs.
    return ui::Column{
        .children =
            {
                ui::Text{.content = "plain"},
                ui::Text{.content = status, .color = ui::TextColor::Danger, .announce = true},
                ui::TextInput{.placeholder = "first",
                              .value = first,
                              .on_input = [](std::string text) -> Message {
                                return message::ClientIdChanged{std::move(text)};
                              },
                              .on_submit = message::Next{}},
                ui::SelectableText{.text = "read only"},
                ui::TextInput{.placeholder = "second",
                              .value = second,
                              .on_input = [](std::string text) -> Message {
                                return message::DisplayNameChanged{std::move(text)};
                              }},
                ui::Button{.label = "Go", .on_press = message::Back{}},
            },
        .spacing = 8,
        .padding = ui::Padding::all(20)};
  }
};

TEST(Win32Window, TitleSizeAndTaskbarEntry) {
  Probe probe;
  Win32Window window(probe.program(), no_services());
  window.show();
  settle(window);
  // The UTF-8 title comes back from the window as the same characters in UTF-16.
  EXPECT_EQ(text_of(window.hwnd()), L"probe \u00e9t\u00e9");
  RECT client{};
  GetClientRect(window.hwnd(), &client);
  const UINT dpi = GetDpiForWindow(window.hwnd());
  // The client area is 1024 by 768 in 96-DPI units, scaled to the window's DPI: at 144 DPI,
  // MulDiv(1024, 144, 96) gives 1536.
  EXPECT_EQ(client.right, MulDiv(1024, static_cast<int>(dpi), 96));
  EXPECT_EQ(client.bottom, MulDiv(768, static_cast<int>(dpi), 96));
  // A visible top-level window without owner, marked for the taskbar.
  EXPECT_TRUE(IsWindowVisible(window.hwnd()));
  EXPECT_EQ(GetWindow(window.hwnd(), GW_OWNER), nullptr);
  EXPECT_TRUE(GetWindowLongPtrW(window.hwnd(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
}

TEST(Win32Window, TypingSendsTheWholeNewTextAndARefusedEditPutsTheCursorBack) {
  Probe probe;
  Win32Window window(probe.program(), no_services());
  window.show();
  const HWND first = window.find_control("first");
  const HWND second = window.find_control("second");
  ASSERT_TRUE(first && second);
  // The focus is set directly. Only the typing goes through the message queue.
  SetFocus(second);
  // Four characters, including two outside ASCII, so four updates are expected.
  type(window, second, L"h\u00e9 \u65e5");
  std::vector<std::string> texts;
  for (const auto& edit : received_of<message::DisplayNameChanged>(probe.received)) {
    texts.push_back(edit.text);
  }
  // Each message carries the whole text after the keystroke, not just the character typed.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"h", "h\xc3\xa9", "h\xc3\xa9 ", "h\xc3\xa9 \xe6\x97\xa5"}));
  EXPECT_EQ(text_of(second), L"h\u00e9 \u65e5");

  // "abcde" refuses every insert: the text and the cursor as they were.
  probe.first = "abcde";
  // Probe's update only records Back. The dispatch serves to have the window render the new value
  // of `first`.
  window.dispatch(message::Back{});
  SetFocus(first);
  // Caret between "ab" and "cde".
  SendMessageW(first, EM_SETSEL, 2, 2);
  type(window, first, L"X");
  // The window reports the text the edit would give, "abXcde", which update refuses because it is
  // six bytes long.
  EXPECT_EQ(received_of<message::ClientIdChanged>(probe.received).back().text, "abXcde");
  EXPECT_EQ(text_of(first), L"abcde");
  EXPECT_EQ(selection_of(first), (std::pair<DWORD, DWORD>{2, 2}));

  // A selection replaced by a longer pasted text comes back selected.
  ASSERT_TRUE(OpenClipboard(window.hwnd()));
  EmptyClipboard();
  const std::wstring pasted = L"WXYZ";
  // Clipboard data must be movable global memory and include the terminating null. Once
  // SetClipboardData succeeds, the system owns the block, so it is not freed here.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (pasted.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(memory), pasted.c_str(), (pasted.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(memory);
  SetClipboardData(CF_UNICODETEXT, memory);
  CloseClipboard();
  // Selects "bc". The paste would give "a" + "WXYZ" + "de" = "aWXYZde", seven bytes, so it is
  // refused.
  SendMessageW(first, EM_SETSEL, 1, 3);
  PostMessageW(first, WM_PASTE, 0, 0);
  settle(window);
  EXPECT_EQ(received_of<message::ClientIdChanged>(probe.received).back().text, "aWXYZde");
  EXPECT_EQ(text_of(first), L"abcde");
  // The old selection is restored, not a caret after the pasted text.
  EXPECT_EQ(selection_of(first), (std::pair<DWORD, DWORD>{1, 3}));

  // Accepted again from there; Enter sends the input's submit message.
  PostMessageW(first, WM_KEYDOWN, VK_DELETE, 1);
  settle(window);
  EXPECT_EQ(probe.first, "ade");
  EXPECT_EQ(text_of(first), L"ade");
  // Enter sends the input's on_submit message, Next, and does not change the text.
  PostMessageW(first, WM_KEYDOWN, VK_RETURN, 1);
  settle(window);
  EXPECT_EQ(received_of<message::Next>(probe.received).size(), 1u);
  EXPECT_EQ(text_of(first), L"ade");
}

// Rows of inputs whose keys are their names; the view of the probe of keyed
// reconciliation.
struct Rows {
  // Row order on screen. Insertion and removal change it.
  std::vector<std::string> names;
  // The text of each row's input, keyed by row name. A row with no entry shows an empty input.
  std::map<std::string, std::string> texts;
  // Shown as a line above the rows after a failed fetch.
  std::optional<std::string> banner;
  // Joins a row's name and its text inside one DisplayNameChanged, so a single message type says
  // which row was edited. For example, "b", the separator, then "second!".
  static constexpr char kSeparator = '\x1f';

  Program program() {
    return Program{
        .update = [this](Message m) { return update(std::move(m)); },
        .view = [this] { return view(); },
        .title = [] { return std::string("rows"); },
        .subscription = tab_subscription,
    };
  }

  Effect update(Message m) {
    if (const auto* edit = message::get_if<message::DisplayNameChanged>(m)) {
      const auto at = edit->text.find(kSeparator);
      // Splits at the first separator: the row name before it, the whole text after it.
      texts[edit->text.substr(0, at)] = edit->text.substr(at + 1);
    } else if (const auto* removed = message::get_if<message::RevokeSite>(m)) {
      // Removes by value, so every row with that name goes.
      std::erase(names, removed->site);
    } else if (const auto* added = message::get_if<message::AuthorizeSite>(m)) {
      // The site is read as "name@index". For example, "z@1" inserts z after a. The index must
      // parse as a number and not exceed the row count.
      const auto at = added->site.find('@');
      names.insert(names.begin() + std::stoi(added->site.substr(at + 1)),
                   added->site.substr(0, at));
    } else if (const auto* fetched = message::get_if<message::SitesFetched>(m)) {
      // A failure's error text becomes the banner; a success removes it.
      banner = fetched->result ? std::nullopt : std::optional(fetched->result.error());
    } else if (message::holds<message::FocusNext>(m)) {
      return Effect::focus_next();
    } else if (message::holds<message::FocusPrevious>(m)) {
      return Effect::focus_previous();
    }
    return Effect::none();
  }

  Element view() const {
    ui::Column column{.spacing = 6};
    if (banner) column.children.push_back(ui::Text{.content = *banner});
    for (const std::string& name : names) {
      ui::Row row{.spacing = 4};
      row.children.push_back(ui::Text{.content = name + ":"});
      // The input is keyed inside a row keyed by its name. When rows come and go around it, the
      // same control can stay with its row.
      row.children.push_back(ui::keyed(
          "input", ui::TextInput{.placeholder = name,
                                 .value = texts.contains(name) ? texts.at(name) : "",
                                 .on_input = [name](std::string text) -> Message {
                                   return message::DisplayNameChanged{name + kSeparator + text};
                                 }}));
      column.children.push_back(ui::keyed(name, std::move(row)));
    }
    // The column sits inside a Scrollable, whose bar another test checks.
    return ui::Scrollable{.content = column};
  }
};

// Returns the row whose input has the focus, looked up by placeholder, or an empty string when
// none of these names has it.
std::string focused_name(Win32Window& window) {
  for (const char* name : {"a", "b", "c", "z"}) {
    if (window.find_control(name) == GetFocus()) return name;
  }
  return "";
}

TEST(Win32Window, FocusCursorAndSelectionStayWithTheInputWhenRowsComeAndGo) {
  struct Case {
    std::string name;
    Message change;
    std::vector<std::string> rows_after;
  };
  // Each change happens around row b: a banner above, the row above removed, a row inserted at the
  // top, and a row inserted directly above b.
  const std::vector<Case> cases = {
      {"a line appears above",
       message::SitesFetched{std::unexpected(std::string("failed"))},
       {"a", "b", "c"}},
      {"the input above is removed", message::RevokeSite{"a"}, {"b", "c"}},
      {"a row is inserted above", message::AuthorizeSite{"z@0"}, {"z", "a", "b", "c"}},
      {"a row is inserted just above", message::AuthorizeSite{"z@1"}, {"a", "z", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    rows.names = {"a", "b", "c"};
    rows.texts = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
    Win32Window window(rows.program(), no_services());
    window.show();
    settle(window);
    const HWND b = window.find_control("b");
    ASSERT_NE(b, nullptr);
    SetFocus(b);
    // Selects characters 1 to 4 of "second".
    SendMessageW(b, EM_SETSEL, 1, 4);  // "eco"
    RECT before{};
    GetWindowRect(b, &before);

    window.dispatch(c.change);
    settle(window);
    EXPECT_EQ(rows.names, c.rows_after);
    // The handle must be the same one, so the control was kept and not recreated.
    EXPECT_EQ(window.find_control("b"), b) << "the same control";
    EXPECT_EQ(GetFocus(), b);
    EXPECT_EQ(text_of(b), L"second");
    EXPECT_EQ(selection_of(b), (std::pair<DWORD, DWORD>{1, 4}));
    RECT after{};
    GetWindowRect(b, &after);
    // Only checked when the row count changed. The banner case keeps three rows.
    if (c.rows_after.size() != 3u) {
      EXPECT_NE(after.top, before.top) << "moved with its row";
    }

    // Caret after the sixth and last character, so "!" is appended.
    SendMessageW(b, EM_SETSEL, 6, 6);
    type(window, b, L"!");
    EXPECT_EQ(rows.texts["b"], "second!");
    EXPECT_EQ(rows.texts["a"], "first");
    EXPECT_EQ(rows.texts["c"], "third");

    // Tab goes on from here in the order of the rows on screen.
    const auto at = std::find(c.rows_after.begin(), c.rows_after.end(), "b") - c.rows_after.begin();
    const auto wrap = [&](std::ptrdiff_t index) {
      const auto size = static_cast<std::ptrdiff_t>(c.rows_after.size());
      return c.rows_after[static_cast<std::size_t>(((index % size) + size) % size)];
    };
    std::vector<std::string> reached;
    // Tab, then Shift+Tab twice. This reaches the next row, back to b, then the row before b. With
    // rows z, a, b, c that is c, b, a.
    for (bool forward : {true, false, false}) {
      press(window, VK_TAB, !forward);
      reached.push_back(focused_name(window));
    }
    EXPECT_EQ(reached, (std::vector<std::string>{wrap(at + 1), "b", wrap(at - 1)}));
  }
}

TEST(Win32Window, TabAndShiftTabMoveAmongInputsOnlyAndSendNoText) {
  Probe probe;
  probe.first = "one";
  probe.second = "two";
  // The start effect is handed to the window when it is built.
  Win32Window window(probe.program(), no_services(), Effect::focus_next());
  window.show();
  // SendInput reaches only the foreground window, so the window is brought forward first.
  SetForegroundWindow(window.hwnd());
  settle(window);
  const HWND first = window.find_control("first");
  const HWND second = window.find_control("second");
  EXPECT_EQ(GetFocus(), first) << "the start effect focuses the first input";
  struct Step {
    bool shift;
    HWND expected;
  };
  // The copyable text and the button are passed by; the ends wrap.
  for (const Step& step :
       {Step{false, second}, Step{false, first}, Step{true, second}, Step{true, first}}) {
    press(window, VK_TAB, step.shift);
    EXPECT_EQ(GetFocus(), step.expected);
  }
  // Moving the focus produced no text edits.
  EXPECT_TRUE(received_of<message::ClientIdChanged>(probe.received).empty());
  EXPECT_TRUE(received_of<message::DisplayNameChanged>(probe.received).empty());
  // Each of the two Tabs and two Shift+Tabs became exactly one message through the subscription.
  EXPECT_EQ(received_of<message::FocusNext>(probe.received).size(), 2u);
  EXPECT_EQ(received_of<message::FocusPrevious>(probe.received).size(), 2u);
  EXPECT_EQ(text_of(first), L"one");
}

TEST(Win32Window, AButtonSendsItsMessageAndTaskResultsArriveOnTheWindowsThread) {
  Probe probe;
  Win32Window window(probe.program(), no_services());
  window.show();
  const HWND go = window.find_control("Go");
  ASSERT_NE(go, nullptr);
  // BM_CLICK makes the button act as if clicked, which sends its on_press message.
  SendMessageW(go, BM_CLICK, 0, 0);
  settle(window);
  EXPECT_EQ(received_of<message::Back>(probe.received).size(), 1u);

  const DWORD gui_thread = GetCurrentThreadId();
  std::vector<DWORD> threads;
  Program program = probe.program();
  // Update is wrapped so the thread of every call is recorded, including calls for task results.
  program.update = [&](Message m) {
    threads.push_back(GetCurrentThreadId());
    return probe.update(std::move(m));
  };
  // A second window shares the probe, so its messages land in the same `received`.
  Win32Window second(std::move(program), no_services());
  second.show();
  // Five tasks, for sites "0" to "4", each returning one DeviceCodeFetched.
  for (int i = 0; i < 5; ++i) second.dispatch(message::AuthorizeSite{std::to_string(i)});
  // The results must come back through this thread's queue, so the test pumps until all five have
  // been handled.
  ASSERT_TRUE(pump_until(&second, [&] {
    return received_of<message::DeviceCodeFetched>(probe.received).size() == 5u;
  }));
  for (DWORD thread : threads) EXPECT_EQ(thread, gui_thread);
}

// A progress task's reports reach update on the window's thread, in order
// and before its result, and the bar on screen follows them: the position
// while the total is known, the moving marquee while it is not, gone once
// the result is in.
TEST(Win32Window, ProgressReportsArriveBeforeTheResultAndTheBarFollowsThem) {
  // A total of 200 makes the reports of 50 and 150 show as 25 and 75 percent.
  constexpr std::uint64_t kTotal = 200;
  // The download report the view draws. The result resets it, which removes the bar.
  std::optional<common::DownloadProgress> shown;
  // The received counts in the order update saw them. The result is recorded as 0.
  std::vector<std::uint64_t> order;
  std::vector<DWORD> threads;
  // The task sends its next report once the test has seen the bar show the
  // last one, so that no report is held back or replaced on the way.
  const auto seen = std::make_shared<std::atomic<int>>(0);
  Program program{
      .update =
          [&](Message m) {
            threads.push_back(GetCurrentThreadId());
            if (const auto* report = message::get_if<message::InstallProgressed>(m)) {
              shown = report->progress.download;
              order.push_back(report->progress.download.received);
            } else if (message::holds<message::ServiceInstalled>(m)) {
              shown.reset();
              order.push_back(0);
            } else if (message::holds<message::InstallService>(m)) {
              // The task reports three steps. After report i it waits until `seen` exceeds i,
              // which the test bumps once it has seen that step on the bar.
              return Effect::progress_task([seen](const ui::Services&,
                                                  const Effect::Report& report) {
                const std::vector<common::DownloadProgress> steps = {
                    {.received = 50, .total = kTotal},
                    {.received = 150, .total = kTotal},
                    {.received = 300, .total = std::nullopt}};
                for (std::size_t i = 0; i < steps.size(); ++i) {
                  report(message::InstallProgressed{
                      {.step = common::InstallProgress::Step::Download, .download = steps[i]}});
                  // The twenty-second bound keeps a failed test from leaving the task waiting
                  // forever.
                  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                  while (*seen <= static_cast<int>(i) &&
                         std::chrono::steady_clock::now() < give_up) {
                    Sleep(1);
                  }
                }
                return Message{message::ServiceInstalled{}};
              });
            }
            return Effect::none();
          },
      .view = [&]() -> Element {
        ui::Column column{.children = {ui::Text{.content = "installing"}}};
        if (shown) {
          std::optional<float> fraction;
          if (shown->total) {
            // The fraction is only set when the total is known: 50 of 200 gives 0.25. Without a
            // total it stays empty.
            fraction = static_cast<float>(shown->received) / static_cast<float>(*shown->total);
          }
          // The bar exists only while a report is shown.
          column.children.push_back(ui::ProgressBar{.fraction = fraction, .name = "bar"});
        }
        return column;
      },
      .title = [] { return std::string("progress"); },
  };
  Win32Window window(std::move(program), no_services());
  window.show();
  window.dispatch(message::InstallService{});

  // Encodes the bar's state as one value: nullopt for no bar, -1 for a marquee, the percent of its
  // range otherwise, and -2 for an empty range.
  const auto bar_position = [&]() -> std::optional<int> {
    const HWND bar = window.find_control("bar");
    if (bar == nullptr) return std::nullopt;
    const bool marquee = (GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) != 0;
    if (marquee) return -1;
    // With FALSE, PBM_GETRANGE returns the high limit of the range.
    const int high = static_cast<int>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
    const int position = static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0));
    // The position is scaled to percent: a position of 250 in a range up to 1000 gives 25.
    return high > 0 ? position * 100 / high : -2;
  };
  // A quarter, three quarters, then the marquee of an unknown total.
  for (const int expected : {25, 75, -1}) {
    // Waits for the bar to show the expected step before releasing the next one.
    ASSERT_TRUE(pump_until(&window, [&] { return bar_position() == std::optional<int>(expected); }))
        << expected << ": " << bar_position().value_or(-3);
    // Lets the task send its next report.
    ++*seen;
  }
  // A 0 at the end means the ServiceInstalled result has been handled.
  ASSERT_TRUE(pump_until(&window, [&] { return !order.empty() && order.back() == 0; }));
  settle(window);
  EXPECT_EQ(window.find_control("bar"), nullptr) << "the result leaves no bar behind";
  // All three reports came in order, and before the result.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{50, 150, 300, 0}));
  for (DWORD thread : threads) EXPECT_EQ(thread, GetCurrentThreadId());
}

TEST(Win32Window, ATaskResultArrivingAfterTheWindowClosedIsDropped) {
  // Background work already running, so the test can tell when its own task has finished.
  const std::size_t before = background_work_running();
  std::vector<Message> received;
  // Holds the task until the window is gone. The task waits on a shared copy of the future.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto window = std::make_unique<Win32Window>(
      Program{
          .update =
              [&](Message m) {
                received.push_back(m);
                if (message::holds<message::AuthorizeSite>(m)) {
                  return Effect::task([released](const ui::Services&) -> Message {
                    released.wait();
                    return message::DeviceCodeFetched{"late", std::unexpected(std::string("x"))};
                  });
                }
                return Effect::none();
              },
          .view = [] { return Element(ui::Column{.children = {ui::Text{.content = "x"}}}); },
          .title = [] { return std::string("late"); },
          .subscription = {},
      },
      no_services());
  window->show();
  window->dispatch(message::AuthorizeSite{"a.example.com"});
  // WM_CLOSE is sent, not posted, so the window is closed by the time SendMessageW returns.
  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(window->is_open());
  // The window is destroyed before the task is released, so its result has no window to reach.
  window.reset();

  release.set_value();
  // Pumped without a window until the count of running background work is back where it started.
  ASSERT_TRUE(pump_until(nullptr, [&] { return background_work_running() == before; }));
  // One more drain delivers anything the finished task posted.
  pump_until(nullptr, [] { return true; });
  EXPECT_TRUE(received_of<message::DeviceCodeFetched>(received).empty());
  // Only the AuthorizeSite itself reached update.
  EXPECT_EQ(received.size(), 1u);
}

// A global, because the hook callback is a plain function with no context argument.
std::vector<HWND> live_region_events;
void CALLBACK record_live_region(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG child,
                                 DWORD, DWORD) {
  // Keeps only events about a control's client object as a whole.
  if (event == EVENT_OBJECT_LIVEREGIONCHANGED && object == OBJID_CLIENT && child == CHILDID_SELF) {
    live_region_events.push_back(hwnd);
  }
}

TEST(Win32Window, StatusLinesAreAnnouncedWhenTheyAppearOrChange) {
  // An out-of-context hook for this process's events. Its callbacks come through this thread's
  // message queue, so events are only recorded while it is pumped.
  const HWINEVENTHOOK hook =
      SetWinEventHook(EVENT_OBJECT_LIVEREGIONCHANGED, EVENT_OBJECT_LIVEREGIONCHANGED, nullptr,
                      record_live_region, GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  Probe probe;
  Win32Window window(probe.program(), no_services());
  window.show();
  settle(window);
  // Drops any events caused by showing the window.
  live_region_events.clear();

  struct Step {
    Message change;
    const char* announced;  // nullptr: nothing
  };
  // A first failure is announced. An unrelated edit is not. The same status again is not. A
  // changed status is.
  const std::vector<Step> steps = {
      {message::SitesFetched{std::unexpected(std::string("refused"))},
       "Unable to fetch sites\nrefused"},
      {message::DisplayNameChanged{"not a status line"}, nullptr},
      {message::SitesFetched{std::unexpected(std::string("refused"))}, nullptr},
      {message::SitesFetched{std::unexpected(std::string("timed out"))},
       "Unable to fetch sites\ntimed out"},
  };
  for (const Step& step : steps) {
    live_region_events.clear();
    window.dispatch(step.change);
    if (step.announced != nullptr) {
      ASSERT_TRUE(pump_until(&window, [] { return !live_region_events.empty(); }));
      // Exactly one event, for the control found by the announced text.
      EXPECT_EQ(live_region_events, std::vector<HWND>{window.find_control(step.announced)});
    } else {
      settle(window);
      EXPECT_TRUE(live_region_events.empty());
    }
  }
  UnhookWinEvent(hook);
}

std::wstring accessible_name(HWND hwnd) {
  IAccessible* accessible = nullptr;
  if (FAILED(AccessibleObjectFromWindow(hwnd, OBJID_CLIENT, __uuidof(IAccessible),
                                        reinterpret_cast<void**>(&accessible)))) {
    // Failures return marker texts rather than an empty name, so a failed assertion shows why.
    return L"<no accessible object>";
  }
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  // CHILDID_SELF asks for the control's own name, not a child element's.
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  std::wstring out = L"<no name>";
  // The returned BSTR belongs to the caller and is freed once copied.
  if (SUCCEEDED(accessible->get_accName(self, &name)) && name != nullptr) {
    out = name;
    SysFreeString(name);
  }
  accessible->Release();
  return out;
}

// Wine's accessibility layer answers a control's name from its window text
// and ignores the names annotated on it, so there only the buttons' names
// can be read back; on Windows every name is.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // ntdll exports wine_get_version only under Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Win32Window, InputsButtonsAndCopyableTextsHaveAccessibleNames) {
  Probe probe;
  probe.second = "typed";
  Win32Window window(probe.program(), no_services());
  window.show();
  settle(window);
  // The button's name is its label, readable under Wine as well.
  EXPECT_EQ(accessible_name(window.find_control("Go")), L"Go");
  for (const char* name : {"first", "second", "read only"}) {
    const HWND control = window.find_control(name);
    ASSERT_NE(control, nullptr) << name;
    if (!under_wine()) {
      // An input is named by its placeholder, not its value: "second" here, although it shows
      // "typed".
      EXPECT_EQ(accessible_name(control), nimbrel::common::to_wide(name)) << name;
    }
  }
  // The copyable text can be selected and copied, never edited.
  const HWND copyable = window.find_control("read only");
  EXPECT_TRUE(GetWindowLongPtrW(copyable, GWL_STYLE) & ES_READONLY);
  // A typed character is posted as a keyboard would send it. The text stays the same.
  PostMessageW(copyable, WM_CHAR, L'x', 1);
  settle(window);
  EXPECT_EQ(text_of(copyable), L"read only");
}

TEST(Win32Window, ANewDpiGivesLargerFontsAndControls) {
  Probe probe;
  Win32Window window(probe.program(), no_services());
  window.show();
  settle(window);
  const auto height = [](HWND hwnd) {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    return rect.bottom - rect.top;
  };
  const HWND first = window.find_control("first");
  const HWND go = window.find_control("Go");
  const long input_before = height(first);
  const long button_before = height(go);
  const UINT dpi = GetDpiForWindow(window.hwnd());
  // A window rectangle suggested for twice the current DPI, as the system passes in lParam.
  RECT suggested{0, 0, MulDiv(1100, 2 * static_cast<int>(dpi), 96),
                 MulDiv(800, 2 * static_cast<int>(dpi), 96)};
  // The new DPI goes in both words of wParam, since the horizontal and vertical DPI are equal.
  SendMessageW(window.hwnd(), WM_DPICHANGED, MAKEWPARAM(2 * dpi, 2 * dpi),
               reinterpret_cast<LPARAM>(&suggested));
  settle(window);
  // Twice the scale: about twice as tall (rounding of fonts aside).
  EXPECT_GE(height(first), 2 * input_before - 4);
  EXPECT_LE(height(first), 2 * input_before + 4);
  EXPECT_GE(height(go), 2 * button_before - 4);
  EXPECT_LE(height(go), 2 * button_before + 4);
  const auto font = reinterpret_cast<HFONT>(SendMessageW(first, WM_GETFONT, 0, 0));
  LOGFONTW logfont{};
  GetObjectW(font, sizeof(logfont), &logfont);
  // The input font is 16 pixels at 96 DPI, scaled: twice 96 DPI gives 32. A negative lfHeight
  // gives the character height.
  EXPECT_EQ(-logfont.lfHeight, MulDiv(16, 2 * static_cast<int>(dpi), 96));
  // The same handle, so the controls were resized rather than rebuilt.
  EXPECT_EQ(window.find_control("first"), first) << "the same controls, resized";
}

// What a control shows on screen, read back from its window's own pixels
// (edge and non-client area included) without asking it to paint again.
struct Pixels {
  // `values` holds width times height colours, row by row from the top.
  int width = 0;
  int height = 0;
  std::vector<COLORREF> values;

  // No bounds check. x and y must lie within width and height.
  COLORREF at(int x, int y) const { return values[static_cast<std::size_t>(y * width + x)]; }
};

Pixels pixels_of(HWND hwnd) {
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  // The size is the whole window rectangle, border and non-client area included.
  Pixels out{frame.right - frame.left, frame.bottom - frame.top, {}};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = out.width;
  // A negative height makes the bitmap top-down, so row 0 is the top row, as `at` expects.
  info.bmiHeader.biHeight = -out.height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  const HDC window_dc = GetWindowDC(hwnd);
  const HDC memory = CreateCompatibleDC(window_dc);
  const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ previous = SelectObject(memory, bitmap);
  // Copies from the window DC what is already on screen. Nothing is asked to repaint.
  BitBlt(memory, 0, 0, out.width, out.height, window_dc, 0, 0, SRCCOPY);
  // GDI may batch the copy, so it is flushed before the bits are read.
  GdiFlush();
  const auto* quads = static_cast<const RGBQUAD*>(bits);
  for (int i = 0; i < out.width * out.height; ++i) {
    // An RGBQUAD stores blue, green, red. The colour is rebuilt as a COLORREF so it compares with
    // RGB values and system colours.
    out.values.push_back(RGB(quads[i].rgbRed, quads[i].rgbGreen, quads[i].rgbBlue));
  }
  // The previous bitmap is put back before this one is deleted, since a bitmap still selected into
  // a DC is not deleted.
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, window_dc);
  return out;
}

COLORREF colorref(ui::Rgb rgb) {
  return RGB(rgb.r, rgb.g, rgb.b);
}

// Every pending paint of the window and its controls done, nothing more.
void paint_pending(Win32Window& window) {
  // Settling first lets pending layout changes invalidate what they touch. UpdateWindow then
  // paints the window at once, and the last settle handles the child controls' paints.
  settle(window);
  UpdateWindow(window.hwnd());
  settle(window);
}

// A character typed on the keyboard, delivered to whichever control the
// system gives the keyboard focus.
void type_on_keyboard(Win32Window& window, const std::wstring& text) {
  std::vector<INPUT> inputs;
  for (wchar_t c : text) {
    // Each character is one key-down and one key-up.
    for (const DWORD up : {DWORD{0}, DWORD{KEYEVENTF_KEYUP}}) {
      INPUT input{};
      input.type = INPUT_KEYBOARD;
      // With KEYEVENTF_UNICODE the character travels in wScan with no virtual key, so any
      // character can be typed regardless of keyboard layout.
      input.ki.wScan = c;
      input.ki.dwFlags = KEYEVENTF_UNICODE | up;
      inputs.push_back(input);
    }
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  settle(window);
}

bool activate(Win32Window& window) {
  SetForegroundWindow(window.hwnd());
  // The system may apply or refuse SetForegroundWindow later, so the result is false if the window
  // never became the foreground.
  return pump_until(&window, [&] { return GetForegroundWindow() == window.hwnd(); });
}

// Switching to another window and back leaves the keyboard focus where it
// was: what is typed or pasted next arrives in the input, unclicked.
TEST(Win32Window, TheFocusedInputHasTheFocusAgainWhenTheWindowIsActivatedAgain) {
  Probe probe;
  Win32Window window(probe.program(), no_services());
  window.show();
  ASSERT_TRUE(activate(window));
  const HWND second = window.find_control("second");
  SetFocus(second);
  settle(window);

  Probe other_probe;
  Win32Window other(other_probe.program(), no_services());
  other.show();
  // Activating the other window takes the focus away from the input.
  ASSERT_TRUE(activate(other));
  EXPECT_NE(GetFocus(), second);

  ASSERT_TRUE(activate(window));
  EXPECT_EQ(GetFocus(), second);
  type_on_keyboard(window, L"ok");
  // The keystrokes reached the input focused before the switch, not the other window.
  EXPECT_EQ(probe.second, "ok");
  EXPECT_TRUE(other_probe.second.empty());
}

// An input removed while the window was inactive does not get the focus
// back (its control is hidden until it is destroyed): the window keeps it,
// and typing reaches no hidden control.
TEST(Win32Window, ActivationGivesNoFocusToAnInputRemovedMeanwhile) {
  Rows rows;
  // No texts are set, so any edit would show up in `texts`.
  rows.names = {"a", "b"};
  Win32Window window(rows.program(), no_services());
  window.show();
  ASSERT_TRUE(activate(window));
  const HWND b = window.find_control("b");
  SetFocus(b);
  settle(window);

  Probe other_probe;
  Win32Window other(other_probe.program(), no_services());
  other.show();
  ASSERT_TRUE(activate(other));
  // Activated at once, while the removed input is hidden and not yet
  // destroyed.
  window.dispatch(message::RevokeSite{"b"});
  ASSERT_EQ(window.find_control("b"), nullptr);
  // The input's control is hidden but still exists, which is the case being tested.
  ASSERT_TRUE(IsWindow(b));
  ASSERT_TRUE(activate(window));
  // The focus goes to the top-level window itself.
  EXPECT_EQ(GetFocus(), window.hwnd());
  type_on_keyboard(window, L"x");
  // No row recorded any text, so the hidden input took no keystrokes.
  EXPECT_TRUE(rows.texts.empty());
}

// Inputs with a given padding in a column: the box, the line inside it and
// the ink of the text painted there.
struct Inputs {
  // The padding for both inputs.
  ui::Padding padding = ui::kDefaultTextInputPadding;
  // Set by Next. The view then adds a line above the inputs, which moves them down.
  bool banner = false;

  Program program() {
    return Program{
        .update =
            [this](Message m) {
              // Every other message is ignored.
              if (message::holds<message::Next>(m)) banner = true;
              return Effect::none();
            },
        .view =
            [this] {
              ui::Column column{.spacing = 16, .padding = ui::Padding::all(20)};
              if (banner) column.children.push_back(ui::Text{.content = "Valid IP", .size = 12});
              for (const char* name : {"Display name", "Client Id"}) {
                // Each input is keyed by its placeholder, so both controls stay the same when the
                // line above appears.
                column.children.push_back(ui::keyed(
                    name, ui::TextInput{.placeholder = name,
                                        .value = "Head office 6f1c",
                                        .on_input = [](std::string t) -> Message {
                                          return message::DisplayNameChanged{std::move(t)};
                                        },
                                        .padding = padding}));
              }
              return Element(ui::Scrollable{.content = column});
            },
        .title = [] { return std::string("inputs"); },
    };
  }
};

int font_height(HWND control) {
  // Selects the control's own font into its DC to read the line height, then restores the DC's
  // previous font before releasing it.
  const HDC dc = GetDC(control);
  const HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return metrics.tmHeight;
}

TEST(Win32Window, AnInputsLineSitsInTheMiddleOfItsPaddingInABoxAsTallAsTheQtOne) {
  // The thickness of the sunken edge, which lies inside the box.
  const int edge = GetSystemMetrics(SM_CYEDGE);
  for (const ui::Padding padding : {ui::kDefaultTextInputPadding, ui::Padding::symmetric(12, 8)}) {
    SCOPED_TRACE(padding.top);
    Inputs inputs{.padding = padding};
    Win32Window window(inputs.program(), no_services());
    window.show();
    paint_pending(window);
    const HWND edit = window.find_control("Display name");
    ASSERT_NE(edit, nullptr);
    RECT box{};
    GetWindowRect(edit, &box);
    const int line = font_height(edit);
    const int vertical = static_cast<int>(padding.top + padding.bottom);
    // The Qt line edit: the line, the padding, then a margin of 2 and a
    // frame of 2 above and below.
    EXPECT_EQ(box.bottom - box.top, line + vertical + 8);

    // The line, in the box's coordinates: the formatting rectangle is in
    // the client area's.
    RECT format{};
    // EM_GETRECT gives the formatting rectangle in client coordinates.
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    POINT origin{0, 0};
    // The client origin in screen coordinates. Taking the box's top away gives the line's top
    // within the box.
    ClientToScreen(edit, &origin);
    const int line_top = format.top + origin.y - box.top;
    // `above` and `below` are the space between the edge and the line on each side.
    const int above = line_top - edge;
    const int below = (box.bottom - box.top) - edge - (line_top + line);
    EXPECT_GE(above, static_cast<int>(padding.top));
    // Centred to within a pixel.
    EXPECT_LE(std::abs(above - below), 1) << above << " above, " << below << " below";
    // The padding inside the edge (the control keeps a pixel of its own).
    EXPECT_GE(format.left, static_cast<int>(padding.left));
    EXPECT_LE(format.left, static_cast<int>(padding.left) + 1);

    // The ink of the text: between the padding, centred in the box.
    const Pixels shown = pixels_of(edit);
    // The background is sampled in the middle column just inside the edge, above where any text is
    // drawn.
    const COLORREF background = shown.at(shown.width / 2, edge + 1);
    int first_ink = -1;
    int last_ink = -1;
    for (int y = edge; y < shown.height - edge; ++y) {
      // Only the left part of the box, at most 160 columns, is scanned for ink.
      for (int x = edge; x < std::min(shown.width - edge, 160); ++x) {
        if (shown.at(x, y) == background) continue;
        if (first_ink < 0) first_ink = y;
        last_ink = y;
      }
    }
    ASSERT_GE(first_ink, 0) << "no text painted";
    EXPECT_GE(first_ink, edge + static_cast<int>(padding.top));
    EXPECT_LE(last_ink, shown.height - edge - static_cast<int>(padding.bottom));
    // The midpoint of the ink lies within 3 pixels of the box's middle.
    EXPECT_LE(std::abs((first_ink + last_ink) / 2 - shown.height / 2), 3)
        << "ink from " << first_ink << " to " << last_ink << " in " << shown.height;
  }
}

// Inputs moved down by a line appearing above them show their whole edge,
// painted by the move itself (nothing repaints the window afterwards).
TEST(Win32Window, InputsMovedDownShowTheirWholeEdge) {
  Inputs inputs;
  Win32Window window(inputs.program(), no_services());
  window.show();
  paint_pending(window);
  const HWND edit = window.find_control("Client Id");
  RECT before{};
  GetWindowRect(edit, &before);
  // Next shows the banner above the inputs, which moves both of them down.
  window.dispatch(message::Next{});
  paint_pending(window);
  RECT after{};
  GetWindowRect(edit, &after);
  ASSERT_GT(after.top, before.top);
  for (const char* name : {"Display name", "Client Id"}) {
    SCOPED_TRACE(name);
    const Pixels shown = pixels_of(window.find_control(name));
    // The outer line of the sunken edge runs the whole top and left.
    const COLORREF edge = shown.at(0, 0);
    int gaps = 0;
    // Counts top-row and left-column pixels of any other colour. The last pixel of each line is
    // left out.
    for (int x = 0; x < shown.width - 1; ++x) gaps += shown.at(x, 0) != edge ? 1 : 0;
    for (int y = 0; y < shown.height - 1; ++y) gaps += shown.at(0, y) != edge ? 1 : 0;
    EXPECT_EQ(gaps, 0);
  }
}

// A scroll area shows its bar only while its content is taller than it is.
TEST(Win32Window, TheScrollBarIsShownOnlyWhileTheContentOverflows) {
  // Rows starts with no rows. Each step below sets its own list.
  Rows rows;
  Win32Window window(rows.program(), no_services());
  window.show();
  settle(window);
  HWND area = nullptr;
  // Searches every descendant for the scroll area by class name. If there are several, the last
  // one found is kept.
  EnumChildWindows(
      window.hwnd(),
      [](HWND child, LPARAM found) {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        if (std::wstring(name) == kScrollAreaClass) *reinterpret_cast<HWND*>(found) = child;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&area));
  ASSERT_NE(area, nullptr);
  const auto bar_shown = [&] {
    SCROLLBARINFO info{};
    info.cbSize = sizeof(info);
    GetScrollBarInfo(area, OBJID_VSCROLL, &info);
    // The first state entry describes the scroll bar as a whole and is marked invisible while the
    // bar is hidden.
    return (info.rgstate[0] & STATE_SYSTEM_INVISIBLE) == 0;
  };
  const auto client_width = [&] {
    RECT client{};
    GetClientRect(area, &client);
    return client.right;
  };
  RECT frame{};
  GetWindowRect(area, &frame);
  // The full width of the area, bar included.
  const int full = frame.right - frame.left;
  struct Step {
    int rows;
    bool shown;
  };
  // Empty, a few, more than the window holds, and back to a few.
  for (const Step step : {Step{0, false}, Step{3, false}, Step{60, true}, Step{2, false}}) {
    SCOPED_TRACE(step.rows);
    rows.names.clear();
    for (int i = 0; i < step.rows; ++i) rows.names.push_back("row" + std::to_string(i));
    // Rows' update ignores Back. The dispatch has the window render the new names.
    window.dispatch(message::Back{});
    settle(window);
    EXPECT_EQ(bar_shown(), step.shown);
    // The client area is narrower by one scroll bar's width while the bar shows.
    EXPECT_EQ(client_width(), step.shown ? full - GetSystemMetrics(SM_CXVSCROLL) : full);
    if (step.rows > 0) {
      // The inputs span the room the bar leaves.
      const HWND input = window.find_control("row0");
      RECT box{};
      GetWindowRect(input, &box);
      // The right end of the client area in screen coordinates. The input reaches exactly that
      // far.
      POINT right{client_width(), 0};
      ClientToScreen(area, &right);
      EXPECT_EQ(box.right, right.x);
    }
  }
}

// A copyable text follows its style as in the Qt window: the border when
// it has a width, the selection in the style's colour.
TEST(Win32Window, CopyableTextsShowTheirStylesBorderAndSelectionColour) {
  // The palette is passed to the window and used here to look up the expected selection colour.
  const ui::Palette palette = ui::default_palette();
  struct Case {
    const char* name;
    ui::SelectableTextStyle style;
  };
  const std::vector<Case> cases = {
      {"default", {}},
      {"bordered, selected in the text colour",
       {.selection = ui::PaletteRole::BackgroundStrong, .border_width = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program{
        .update = [](Message) { return Effect::none(); },
        .view =
            [&c] {
              return Element(ui::Column{
                  .children = {ui::SelectableText{.text = "ABCD-EFGH-IJKL", .style = c.style}},
                  .padding = ui::Padding::all(20)});
            },
        .title = [] { return std::string("copyable"); },
    };
    Win32Window window(std::move(program), no_services(), Effect::none(), palette);
    window.show();
    // The window is activated so the copyable text can take the focus and show its selection.
    ASSERT_TRUE(activate(window));
    const HWND copyable = window.find_control("ABCD-EFGH-IJKL");
    ASSERT_NE(copyable, nullptr);
    const bool bordered = c.style.border_width > 0;
    // A client edge appears only when the style has a border width.
    EXPECT_EQ((GetWindowLongPtrW(copyable, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0, bordered);
    RECT frame{};
    RECT client{};
    GetWindowRect(copyable, &frame);
    GetClientRect(copyable, &client);
    // A bordered text's client area is narrower by the edge on each side.
    EXPECT_EQ(client.right,
              frame.right - frame.left - (bordered ? 2 * GetSystemMetrics(SM_CXEDGE) : 0));

    SetFocus(copyable);
    // Selects the whole text: 0 to -1.
    SendMessageW(copyable, EM_SETSEL, 0, -1);
    paint_pending(window);
    const Pixels shown = pixels_of(copyable);
    // The colour of the style's selection role. The default case uses the default style's role.
    const COLORREF wanted = colorref(palette.role(c.style.selection));
    int selected = 0;
    int system_highlight = 0;
    for (const COLORREF value : shown.values) {
      selected += value == wanted ? 1 : 0;
      system_highlight += value == GetSysColor(COLOR_HIGHLIGHT) ? 1 : 0;
    }
    // Most of the text's line is selection background.
    EXPECT_GT(selected, font_height(copyable) * 40);
    // The system highlight colour must not appear anywhere.
    EXPECT_EQ(system_highlight, 0);
  }
}

// A small tree of every kind, kept as a picture of the screen when
// NIMBREL_SCREENSHOT_DIR names a folder shared with gui.sh (to look at;
// nothing is compared).
TEST(Win32Window, Screenshot) {
  const char* folder = std::getenv("NIMBREL_SCREENSHOT_DIR");
  // The test only runs when a folder is given.
  if (folder == nullptr) GTEST_SKIP() << "NIMBREL_SCREENSHOT_DIR not set";
  // A 21 by 21 grid, all light at first.
  ui::QrCodeData qr{.size = 21, .modules = std::vector<bool>(21 * 21, false)};
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 21; ++x) {
      const auto finder = [](int u, int v) {
        // `ring` is the larger of the distances from the square's centre (3, 3). Rings 0, 1 and 3
        // are dark and ring 2 is light: (3, 3) dark, (1, 1) light, (0, 0) dark.
        const int ring = std::max(std::abs(u - 3), std::abs(v - 3));
        return ring != 2 && ring <= 3;
      };
      const bool dark =
          (x < 7 && y < 7 && finder(x, y)) || (x >= 14 && y < 7 && finder(x - 14, y)) ||
          (x < 7 && y >= 14 && finder(x, y - 14)) || (x >= 8 && y >= 8 && (x * 7 + y * 3) % 5 < 2);
      // Row by row, as the grid's modules are indexed.
      qr.modules[static_cast<std::size_t>(y * 21 + x)] = dark;
    }
  }
  Program program{
      .update = [](Message) { return Effect::none(); },
      .view =
          [qr] {
            ui::Column column{.spacing = 20, .padding = ui::Padding::all(20)};
            column.children.push_back(ui::Text{.content = "Enter Setup Information", .size = 24});
            column.children.push_back(ui::TextInput{.placeholder = "Display name",
                                                    .value = "Head office \xc3\xa9",
                                                    .on_input = [](std::string t) -> Message {
                                                      return message::DisplayNameChanged{t};
                                                    }});
            column.children.push_back(ui::TextInput{
                .placeholder = "Client Id",
                .on_input = [](std::string t) -> Message { return message::ClientIdChanged{t}; }});
            column.children.push_back(
                ui::Text{.content = "Valid IP", .size = 12, .color = ui::TextColor::Success});
            column.children.push_back(
                ui::Text{.content = "Entered port needs to be higher than 1024",
                         .size = 12,
                         .color = ui::TextColor::Danger});
            column.children.push_back(ui::SelectableText{.text = "ABCD-EFGH (copy me)"});
            column.children.push_back(ui::QrCode{.code = qr, .cell_size = 4});
            column.children.push_back(
                ui::Row{.children = {ui::Button{.label = "Back",
                                                .on_press = message::Back{},
                                                .padding = ui::Padding::symmetric(12, 24)},
                                     ui::Space{},
                                     ui::Button{.label = "Next",
                                                .on_press = message::Next{},
                                                .padding = ui::Padding::symmetric(12, 24)}}});
            // The column is wrapped in a Container inside a Scrollable.
            return Element(ui::Scrollable{.content = ui::Container{.content = column}});
          },
      .title = [] { return std::string("Quorvane Nimbrel Installer - Enter Setup Information"); },
      .subscription = tab_subscription,
  };
  Win32Window window(std::move(program), no_services());
  window.show();
  SetFocus(window.find_control("Display name"));
  settle(window);
  // Forces the window and every child to erase and paint now, before the picture is taken.
  RedrawWindow(window.hwnd(), nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  settle(window);

  // The picture is taken from outside (gui.sh, of the whole display): the
  // window stays up until it is.
  const std::filesystem::path shots(folder);
  // The "ready" file tells the outside script it can take the picture. The window stays up until a
  // "taken" file appears.
  std::ofstream(shots / "ready").put('\n');
  EXPECT_TRUE(pump_until(&window, [&] { return std::filesystem::exists(shots / "taken"); }));
  // Both files are removed so the next run starts with neither.
  std::filesystem::remove(shots / "ready");
  std::filesystem::remove(shots / "taken");
}

}  // namespace
}  // namespace nimbrel::installer::runtime
