// The runtime over a tiny program of its own: text inputs bound to state,
// refused edits, focus moves and background tasks.
#include "nimbrel/installer/ui/runtime.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "nimbrel/installer/ui/testing/qt_app.hpp"

namespace nimbrel::installer::ui {
namespace {

using testing::process_until;
using testing::qt_app;

// Lets tasks wait until `expected` of them run at the same time. A runtime
// that held tasks back would make them give up and report it.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int expected_;
  int arrived_ = 0;
};

std::string this_thread_id() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// Two inputs bound to state (the first refuses more than 5 characters), a
// read-only text between them, and a task per AuthorizeSite.
struct Probe {
  std::string first;
  std::string second;
  std::vector<Message> received;
  std::vector<bool> on_gui_thread;
  std::shared_ptr<Rendezvous> rendezvous = std::make_shared<Rendezvous>(1);

  Program program() {
    return Program{
        .update = [this](Message message) { return update(std::move(message)); },
        .view = [this] { return view(); },
        .title = [] { return std::string("probe"); },
        .subscription = [](const KeyPress& key) { return Installer::subscription(key); },
    };
  }

  Command update(Message message) {
    received.push_back(message);
    on_gui_thread.push_back(QThread::currentThread() == qt_app().thread());
    if (auto* edit = std::get_if<message::ClientIdChanged>(&message)) {
      if (edit->text.size() <= 5) first = edit->text;
    } else if (auto* edit2 = std::get_if<message::DisplayNameChanged>(&message)) {
      second = edit2->text;
    } else if (std::holds_alternative<message::FocusNext>(message)) {
      return Command::focus_next();
    } else if (std::holds_alternative<message::FocusPrevious>(message)) {
      return Command::focus_previous();
    } else if (auto* authorize = std::get_if<message::AuthorizeSite>(&message)) {
      return Command::task([site = authorize->site, rendezvous = rendezvous]() -> Message {
        const bool all_together = rendezvous->arrive_and_wait();
        return message::DeviceCodeFetched{
            site, std::unexpected((all_together ? "together " : "alone ") + this_thread_id())};
      });
    }
    return Command::none();
  }

  Element view() const {
    return Column{.children = {
                      TextInput{.placeholder = "first",
                                .value = first,
                                .on_input = [](std::string text) -> Message {
                                  return message::ClientIdChanged{std::move(text)};
                                }},
                      SelectableText{.text = "read only"},
                      TextInput{.placeholder = "second",
                                .value = second,
                                .on_input = [](std::string text) -> Message {
                                  return message::DisplayNameChanged{std::move(text)};
                                }},
                  }};
  }

  template <typename T>
  std::vector<T> received_of() const {
    std::vector<T> out;
    for (const Message& message : received) {
      if (const T* hit = std::get_if<T>(&message)) out.push_back(*hit);
    }
    return out;
  }
};

QLineEdit* input(Window& window, const QString& placeholder) {
  for (QLineEdit* edit : window.widget().findChildren<QLineEdit*>()) {
    if (edit->placeholderText() == placeholder && edit->isVisible()) return edit;
  }
  return nullptr;
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() { qt_app(); }
};

TEST_F(RuntimeTest, TypingSendsTheWholeNewTextOnEveryEdit) {
  Probe probe;
  Window window(probe.program());
  window.show();
  QLineEdit* first = input(window, "first");
  ASSERT_NE(first, nullptr);

  QTest::keyClicks(first, "ab1");
  std::vector<std::string> texts;
  for (const auto& edit : probe.received_of<message::ClientIdChanged>()) texts.push_back(edit.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "ab", "ab1"}));
  EXPECT_EQ(probe.first, "ab1");
  EXPECT_EQ(first->text(), "ab1");
  EXPECT_EQ(window.widget().windowTitle(), "probe");
}

TEST_F(RuntimeTest, RefusedEditPutsThePreviousTextBack) {
  Probe probe;
  Window window(probe.program());
  window.show();
  QLineEdit* first = input(window, "first");
  ASSERT_NE(first, nullptr);

  QTest::keyClicks(first, "abcdeX");
  EXPECT_EQ(probe.received_of<message::ClientIdChanged>().back().text, "abcdeX");
  EXPECT_EQ(probe.first, "abcde");
  EXPECT_EQ(first->text(), "abcde");
  EXPECT_EQ(first->cursorPosition(), 5);

  // The same input goes on working after a refusal.
  QTest::keyClick(first, Qt::Key_Backspace);
  EXPECT_EQ(probe.first, "abcd");
  EXPECT_EQ(first->text(), "abcd");
}

TEST_F(RuntimeTest, ARefusedEditPutsTheCursorAndSelectionBackWhereTheUserHadThem) {
  // The first input holds at most five characters: "abcde" refuses any insert.
  struct Case {
    const char* what;
    int cursor;
    int selection_start;  // -1: none
    int selection_length;
    const char* pasted;  // over the selection, or at the cursor
  };
  const std::vector<Case> cases = {
      {"insert in the middle", 2, -1, 0, "X"},
      {"insert at the start", 0, -1, 0, "X"},
      {"selection replaced by a longer text", 3, 1, 2, "XYZ"},
      {"selection made backwards", 1, 1, 3, "WXYZ"},
  };
  for (const Case& c : cases) {
    Probe probe;
    probe.first = "abcde";
    Window window(probe.program());
    window.show();
    QLineEdit* first = input(window, "first");
    ASSERT_NE(first, nullptr) << c.what;
    first->setFocus(Qt::OtherFocusReason);
    if (c.selection_start < 0) {
      first->setCursorPosition(c.cursor);
    } else if (c.cursor == c.selection_start) {
      first->setSelection(c.selection_start + c.selection_length, -c.selection_length);
    } else {
      first->setSelection(c.selection_start, c.selection_length);
    }
    const int cursor_before = first->cursorPosition();
    const QString selected_before = first->selectedText();

    QGuiApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
    QTest::keyClick(first, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(probe.received_of<message::ClientIdChanged>().size(), 1u) << c.what;
    EXPECT_EQ(probe.first, "abcde") << c.what;
    EXPECT_EQ(first->text(), "abcde") << c.what;
    EXPECT_EQ(first->cursorPosition(), cursor_before) << c.what;
    EXPECT_EQ(first->selectedText(), selected_before) << c.what;

    // Deleting from there works on the restored place.
    QTest::keyClick(first, Qt::Key_Delete);
    EXPECT_EQ(first->text().size(), c.selection_start < 0 ? 4 : 5 - c.selection_length) << c.what;
  }
}

TEST_F(RuntimeTest, FocusCursorAndSelectionSurviveARerender) {
  Probe probe;
  probe.first = "hello";
  Window window(probe.program());
  window.show();
  QLineEdit* first = input(window, "first");
  ASSERT_NE(first, nullptr);
  first->setFocus(Qt::OtherFocusReason);
  first->setCursorPosition(2);

  // Another input's message re-renders the whole tree.
  window.dispatch(message::DisplayNameChanged{"other"});
  EXPECT_EQ(input(window, "first"), first) << "same widget, updated in place";
  EXPECT_EQ(window.widget().focusWidget(), first);
  EXPECT_EQ(first->cursorPosition(), 2);
  EXPECT_EQ(input(window, "second")->text(), "other");

  first->setSelection(1, 3);
  window.dispatch(message::DisplayNameChanged{"other again"});
  EXPECT_EQ(first->selectedText(), "ell");

  // An accepted edit in the middle keeps the cursor where the user typed.
  QLineEdit* second = input(window, "second");
  second->setFocus(Qt::OtherFocusReason);
  second->setCursorPosition(2);
  QTest::keyClicks(second, "X");
  EXPECT_EQ(probe.second, "otXher again");
  EXPECT_EQ(second->text(), "otXher again");
  EXPECT_EQ(second->cursorPosition(), 3);
  EXPECT_EQ(window.widget().focusWidget(), second);
}

TEST_F(RuntimeTest, TabAndShiftTabMoveFocusAmongInputsAndSendNoText) {
  Probe probe;
  probe.first = "one";
  probe.second = "two";
  Window window(probe.program(), Command::focus_next());
  window.show();
  QLineEdit* first = input(window, "first");
  QLineEdit* second = input(window, "second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(window.widget().focusWidget(), first) << "the start command focuses the first input";

  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QLineEdit* expected;
  };
  const std::vector<Step> steps = {
      {Qt::Key_Tab, Qt::NoModifier, second},         // the read-only text is skipped
      {Qt::Key_Tab, Qt::NoModifier, first},          // wraps at the end
      {Qt::Key_Backtab, Qt::ShiftModifier, second},  // wraps at the start
      {Qt::Key_Tab, Qt::ShiftModifier, first},
      {Qt::Key_Tab, Qt::ControlModifier, second},  // other modifiers do not matter
  };
  for (const Step& step : steps) {
    QTest::keyClick(window.widget().focusWidget(), step.key, step.modifiers);
    EXPECT_EQ(window.widget().focusWidget(), step.expected);
  }

  EXPECT_TRUE(probe.received_of<message::ClientIdChanged>().empty());
  EXPECT_TRUE(probe.received_of<message::DisplayNameChanged>().empty());
  EXPECT_EQ(probe.received_of<message::FocusNext>().size(), 3u);
  EXPECT_EQ(probe.received_of<message::FocusPrevious>().size(), 2u);
  EXPECT_EQ(first->text(), "one");
  EXPECT_EQ(second->text(), "two");
}

TEST_F(RuntimeTest, TaskResultArrivesAsAMessageOnTheGuiThread) {
  Probe probe;
  Window window(probe.program());
  window.show();
  window.dispatch(message::AuthorizeSite{"a.example.com"});

  ASSERT_TRUE(
      process_until([&] { return !probe.received_of<message::DeviceCodeFetched>().empty(); }));
  const auto results = probe.received_of<message::DeviceCodeFetched>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].site, "a.example.com");
  // The task ran on a thread of its own; its result was handled on the GUI thread.
  EXPECT_NE(results[0].result.error(), "together " + this_thread_id());
  for (bool on_gui : probe.on_gui_thread) EXPECT_TRUE(on_gui);
}

TEST_F(RuntimeTest, SeveralTasksRunTogetherAndEachDeliversExactlyOneMessage) {
  constexpr int kTasks = 12;
  Probe probe;
  probe.rendezvous = std::make_shared<Rendezvous>(kTasks);
  Window window(probe.program());
  window.show();
  for (int i = 0; i < kTasks; ++i) window.dispatch(message::AuthorizeSite{std::to_string(i)});

  ASSERT_TRUE(process_until(
      [&] { return probe.received_of<message::DeviceCodeFetched>().size() >= kTasks; }));
  // Let anything extra arrive before counting.
  QCoreApplication::processEvents();

  const auto results = probe.received_of<message::DeviceCodeFetched>();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));
  std::set<std::string> sites;
  std::set<std::string> threads;
  for (const auto& result : results) {
    sites.insert(result.site);
    EXPECT_TRUE(result.result.error().starts_with("together ")) << result.result.error();
    threads.insert(result.result.error());
  }
  EXPECT_EQ(sites.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kTasks));
  for (bool on_gui : probe.on_gui_thread) EXPECT_TRUE(on_gui);
}

// The program's end asks this count whether work is still running.
TEST(BackgroundWork, IsCountedUntilItHasFinished) {
  const std::size_t before = background_work_running();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  run_in_background([released] { released.wait(); });
  run_in_background([released] { released.wait(); });
  EXPECT_EQ(background_work_running(), before + 2);

  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (background_work_running() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(background_work_running(), before);
}

}  // namespace
}  // namespace nimbrel::installer::ui
