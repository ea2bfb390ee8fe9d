// The runtime over tiny programs of its own: text inputs bound to state,
// refused edits, focus moves, keyed rows that come and go around the focused
// input, background tasks, and messages that arrive while one is handled or
// after the window is gone.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPoint>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "nimbrel/installer/runtime/background.hpp"
#include "nimbrel/installer/runtime/qt/window.hpp"
#include "nimbrel/installer/ui/testing/qt_app.hpp"

namespace nimbrel::installer::runtime {
namespace {

using ui::Effect;
using ui::Element;
using ui::Message;
namespace message = ui::message;
using namespace std::chrono_literals;

using ui::testing::process_until;
using ui::testing::qt_app;

// Lets tasks wait until `expected` of them run at the same time. A runtime
// that held tasks back would make them give up and report it.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  // Counts this caller in under the lock and wakes every waiter so they recheck. It then waits up
  // to 30 seconds for the count to reach `expected_`. It returns true if that happened and false
  // on timeout. With `expected_` of 1 the first caller returns true at once, and any caller past
  // the expected number also returns true without waiting.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // The predicate is checked before blocking, so the last arrival never waits; the earlier ones
    // see the new count through the notify_all above.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Fixed at construction; `arrived_` only grows, so one Rendezvous serves one round of tasks.
  int expected_;
  int arrived_ = 0;
};

// Writes the std::thread::id through a stream so it can travel inside a message string and be
// compared later. Two threads alive at the same time never give the same text.
std::string this_thread_id() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// Two inputs bound to state (the first refuses more than 5 characters), a
// read-only text between them, and a task per AuthorizeSite.
struct Probe {
  // Mirrors of the two inputs. `first` changes only when an edit is accepted, so the view
  // re-renders the old text after a refusal.
  std::string first;
  std::string second;
  // Every message update saw, in order, including refused edits; `on_gui_thread` holds one entry
  // per message at the same index.
  std::vector<Message> received;
  std::vector<bool> on_gui_thread;
  // Each task copies this pointer when update creates it. Replacing it before dispatching changes
  // how many tasks must meet; the default of one lets a lone task go on at once.
  std::shared_ptr<Rendezvous> rendezvous = std::make_shared<Rendezvous>(1);

  // The lambdas capture `this`, so the Probe must outlive the window built from this Program. Key
  // presses go through ui::Installer::subscription; the Tab test counts the FocusNext and
  // FocusPrevious messages that come back from it.
  Program program() {
    return Program{
        .update = [this](Message message) { return update(std::move(message)); },
        .view = [this] { return view(); },
        .title = [] { return std::string("probe"); },
        .subscription = [](const ui::KeyPress& key) { return ui::Installer::subscription(key); },
    };
  }

  Effect update(Message message) {
    // Recorded before any state check, so the tests can see the exact text a refused edit carried.
    received.push_back(message);
    on_gui_thread.push_back(QThread::currentThread() == qt_app().thread());
    if (const auto* edit = message::get_if<message::ClientIdChanged>(message)) {
      // A text longer than five characters leaves `first` as it was. Example: "abcdeX" (6) is
      // ignored and the next render shows "abcde" again.
      if (edit->text.size() <= 5) first = edit->text;
    } else if (const auto* edit2 = message::get_if<message::DisplayNameChanged>(message)) {
      second = edit2->text;
    } else if (message::holds<message::FocusNext>(message)) {
      return Effect::focus_next();
    } else if (message::holds<message::FocusPrevious>(message)) {
      return Effect::focus_previous();
    } else if (const auto* authorize = message::get_if<message::AuthorizeSite>(message)) {
      return Effect::task(
          [site = authorize->site, rendezvous = rendezvous](const ui::Services&) -> Message {
            const bool all_together = rendezvous->arrive_and_wait();
            return message::DeviceCodeFetched{
                site, std::unexpected((all_together ? "together " : "alone ") + this_thread_id())};
          });
    }
    return Effect::none();
  }

  // Rebuilt from state on each call. The order, first input, read-only text, second input, is the
  // order Tab walks.
  Element view() const {
    return ui::Column{.children = {
                          ui::TextInput{.placeholder = "first",
                                        .value = first,
                                        .on_input = [](std::string text) -> Message {
                                          return message::ClientIdChanged{std::move(text)};
                                        }},
                          ui::SelectableText{.text = "read only"},
                          ui::TextInput{.placeholder = "second",
                                        .value = second,
                                        .on_input = [](std::string text) -> Message {
                                          return message::DisplayNameChanged{std::move(text)};
                                        }},
                      }};
  }

  // Filters `received` by message alternative and copies the matches in arrival order; with no
  // matches it returns an empty vector.
  template <typename T>
  std::vector<T> received_of() const {
    std::vector<T> out;
    for (const Message& message : received) {
      if (const T* hit = message::get_if<T>(message)) out.push_back(*hit);
    }
    return out;
  }
};

// An empty Services object; none of these programs reads it.
std::shared_ptr<const ui::Services> no_services() {
  return std::make_shared<ui::Services>();
}

// Returns the first visible line edit whose placeholder matches, or nullptr. Hidden widgets are
// skipped so that a widget left behind by a re-render cannot match.
QLineEdit* input(QtWindow& window, const QString& placeholder) {
  for (QLineEdit* edit : window.widget().findChildren<QLineEdit*>()) {
    if (edit->placeholderText() == placeholder && edit->isVisible()) return edit;
  }
  return nullptr;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Creates the shared Qt application before any widget in the test is built.
  RuntimeTest() { qt_app(); }
};

TEST_F(RuntimeTest, TypingSendsTheWholeNewTextOnEveryEdit) {
  Probe probe;
  QtWindow window(probe.program(), no_services());
  window.show();
  QLineEdit* first = input(window, "first");
  ASSERT_NE(first, nullptr);

  // Each key press sends the whole text so far, not the typed character.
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
  QtWindow window(probe.program(), no_services());
  window.show();
  QLineEdit* first = input(window, "first");
  ASSERT_NE(first, nullptr);

  // The sixth character is sent as "abcdeX" and refused. The widget is then put back to "abcde"
  // with the cursor at its end, 5.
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
    QtWindow window(probe.program(), no_services());
    window.show();
    QLineEdit* first = input(window, "first");
    ASSERT_NE(first, nullptr) << c.what;
    first->setFocus(Qt::OtherFocusReason);
    // Cursor and selection are set up three ways. With no selection, only the cursor is set. When
    // the cursor sits at the selection's start, the selection is made from its end with a negative
    // length. Example "selection made backwards": setSelection(4, -3) selects "bcd" and leaves the
    // cursor at 1. Otherwise setSelection(1, 2) selects "bc" with the cursor at 3.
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
    // Every case makes six characters. A single insert makes 5+1, "bc" replaced by "XYZ" makes
    // 5-2+3, and "bcd" replaced by "WXYZ" makes 5-3+4, so each paste is refused.
    QTest::keyClick(first, Qt::Key_V, Qt::ControlModifier);
    // One message for the paste; putting the old text back sends none.
    EXPECT_EQ(probe.received_of<message::ClientIdChanged>().size(), 1u) << c.what;
    EXPECT_EQ(probe.first, "abcde") << c.what;
    EXPECT_EQ(first->text(), "abcde") << c.what;
    EXPECT_EQ(first->cursorPosition(), cursor_before) << c.what;
    EXPECT_EQ(first->selectedText(), selected_before) << c.what;

    // Deleting from there works on the restored place.
    QTest::keyClick(first, Qt::Key_Delete);
    // Delete acts on the restored state. With no selection it removes one character, leaving 4.
    // With a selection it removes the selection, leaving 5-2=3 or 5-3=2.
    EXPECT_EQ(first->text().size(), c.selection_start < 0 ? 4 : 5 - c.selection_length) << c.what;
  }
}

TEST_F(RuntimeTest, FocusCursorAndSelectionSurviveARerender) {
  Probe probe;
  probe.first = "hello";
  QtWindow window(probe.program(), no_services());
  window.show();
  QLineEdit* first = input(window, "first");
  ASSERT_NE(first, nullptr);
  first->setFocus(Qt::OtherFocusReason);
  first->setCursorPosition(2);

  // Another input's message re-renders the whole tree.
  window.dispatch(message::DisplayNameChanged{"other"});
  // The re-render updates the existing line edit rather than making a new one, so the test's
  // pointer stays valid.
  EXPECT_EQ(input(window, "first"), first) << "same widget, updated in place";
  EXPECT_EQ(window.widget().focusWidget(), first);
  EXPECT_EQ(first->cursorPosition(), 2);
  EXPECT_EQ(input(window, "second")->text(), "other");

  first->setSelection(1, 3);
  window.dispatch(message::DisplayNameChanged{"other again"});
  // On "hello", setSelection(1, 3) covers "ell"; the re-render must not clear it.
  EXPECT_EQ(first->selectedText(), "ell");

  // An accepted edit in the middle keeps the cursor where the user typed.
  QLineEdit* second = input(window, "second");
  second->setFocus(Qt::OtherFocusReason);
  second->setCursorPosition(2);
  // The cursor at 2 in "other again" puts X between "ot" and "her", giving "otXher again"; the
  // cursor then sits after X at 3.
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
  // The third argument is an effect run at start, with no message through update; that is why
  // FocusNext is counted only three times below.
  QtWindow window(probe.program(), no_services(), Effect::focus_next());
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
  // Tab and Ctrl+Tab count as next, and Backtab or Shift+Tab count as previous. Steps 1, 2 and 5
  // give three FocusNext messages, and steps 3 and 4 give two FocusPrevious.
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
  QtWindow window(probe.program(), no_services());
  window.show();
  // With the default rendezvous of one, the task does not wait and reports "together " plus its
  // own thread id.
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
  // Set before any AuthorizeSite, so all twelve tasks share this rendezvous. Each reports
  // "together " only if all twelve were running at once within 30 seconds.
  probe.rendezvous = std::make_shared<Rendezvous>(kTasks);
  QtWindow window(probe.program(), no_services());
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
  // Twelve distinct ids from tasks that were all waiting at the same time mean each ran on its own
  // thread.
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kTasks));
  for (bool on_gui : probe.on_gui_thread) EXPECT_TRUE(on_gui);
}

// The program's end asks this count whether work is still running.
TEST(BackgroundWork, IsCountedUntilItHasFinished) {
  // A baseline, since work from earlier tests may still be counted.
  const std::size_t before = background_work_running();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  run_in_background([released] { released.wait(); });
  run_in_background([released] { released.wait(); });
  // The count rises as soon as run_in_background returns, while both closures are still blocked.
  EXPECT_EQ(background_work_running(), before + 2);

  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds for both workers to finish; the final check fails if they do not.
  while (background_work_running() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(background_work_running(), before);
}

// The closure is destroyed before the work counts as finished: what it holds
// (a client with its TLS state) must be gone before the program's end may
// tear down what that needs.
TEST(BackgroundWork, CountsUntilItsClosureIsGone) {
  const std::size_t before = background_work_running();
  // Its destructor raises a flag and then blocks until released, which holds the worker inside
  // closure destruction.
  struct SlowToDestroy {
    SlowToDestroy(std::shared_future<void> release_in, std::atomic<bool>& destroying_in)
        : release(std::move(release_in)), destroying(destroying_in) {}
    ~SlowToDestroy() {
      destroying.store(true);
      release.wait();
    }
    std::shared_future<void> release;
    std::atomic<bool>& destroying;
  };
  std::promise<void> release;
  std::atomic<bool> destroying{false};
  // Made inside the closure: the worker holds the only reference, so the
  // destructor runs there.
  run_in_background(
      [held = std::make_shared<SlowToDestroy>(release.get_future().share(), destroying)] {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!destroying.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(destroying.load());
  // The flag shows the destructor has started and is blocked, so the work must still be counted.
  EXPECT_EQ(background_work_running(), before + 1) << "counted as done while its closure lives";

  release.set_value();
  // Reuses the deadline set above rather than starting a new ten seconds.
  while (background_work_running() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(background_work_running(), before);
}

// A result that arrives once the window is gone is dropped: update is not
// called and nothing touches the destroyed window.
TEST_F(RuntimeTest, ATaskResultArrivingAfterTheWindowClosedIsDropped) {
  const std::size_t before = background_work_running();
  Probe probe;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A program of its own: its task blocks until released, so the window can be closed and
  // destroyed while the task is still running.
  auto window = std::make_unique<QtWindow>(
      Program{
          .update =
              [&](Message message) {
                probe.received.push_back(message);
                if (message::holds<message::AuthorizeSite>(message)) {
                  return Effect::task([released](const ui::Services&) -> Message {
                    released.wait();
                    return message::DeviceCodeFetched{"late", std::unexpected(std::string("x"))};
                  });
                }
                return Effect::none();
              },
          .view = [&] { return probe.view(); },
          .title = [] { return std::string("probe"); },
          .subscription = {},
      },
      no_services());
  window->show();
  window->dispatch(message::AuthorizeSite{"a.example.com"});
  window->widget().close();
  // The window is gone before the task can return; only then is the task let go.
  window.reset();

  release.set_value();
  // Waiting for the count to return to the baseline means the task has finished. The two event
  // flushes then run anything it may have posted.
  ASSERT_TRUE(process_until([&] { return background_work_running() == before; }));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(probe.received_of<message::DeviceCodeFetched>().empty());
  // Only the AuthorizeSite message that started the task.
  EXPECT_EQ(probe.received.size(), 1u);
}

// A task that reports step by step: each report waits until the window
// has handled the one before, so every report reaches update, in order and
// on the GUI thread, before the result; what the window holds back it
// delivers later by itself.
TEST_F(RuntimeTest, ProgressReportsArriveInOrderBeforeTheResult) {
  Probe probe;
  constexpr int kReports = 4;
  // Shared with the task by shared_ptr. It is raised on the GUI thread each time update handles a
  // report and read on the worker, hence atomic.
  const auto handled_reports = std::make_shared<std::atomic<int>>(0);
  QtWindow window(
      Program{
          .update =
              [&](Message message) {
                probe.received.push_back(message);
                probe.on_gui_thread.push_back(QThread::currentThread() == qt_app().thread());
                if (message::holds<message::InstallProgressed>(message)) ++*handled_reports;
                if (!message::holds<message::InstallService>(message)) return Effect::none();
                return Effect::progress_task([handled_reports](const ui::Services&,
                                                               const Effect::Report& report) {
                  // Report i carries i as the byte count. The worker then polls for up to 30
                  // seconds until update has handled i reports, so a report cannot overtake the
                  // one before.
                  for (int i = 1; i <= kReports; ++i) {
                    report(message::InstallProgressed{
                        {.step = common::InstallProgress::Step::Download,
                         .download = {.received = static_cast<std::uint64_t>(i)}}});
                    const auto deadline = std::chrono::steady_clock::now() + 30s;
                    while (*handled_reports < i && std::chrono::steady_clock::now() < deadline) {
                      std::this_thread::sleep_for(1ms);
                    }
                  }
                  return Message{message::ServiceInstalled{}};
                });
              },
          .view = [&] { return probe.view(); },
          .title = [] { return std::string("probe"); },
          .subscription = {},
      },
      no_services());
  window.show();
  window.dispatch(message::InstallService{});

  ASSERT_TRUE(
      process_until([&] { return !probe.received_of<message::ServiceInstalled>().empty(); }));
  std::vector<std::uint64_t> order;
  for (const Message& message : probe.received) {
    if (const auto* report = message::get_if<message::InstallProgressed>(message)) {
      order.push_back(report->progress.download.received);
    } else if (message::holds<message::ServiceInstalled>(message)) {
      // 0 marks the result; reports are numbered from 1, so the expected order is 1, 2, 3, 4, then
      // 0.
      order.push_back(0);
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4, 0}));
  for (bool on_gui : probe.on_gui_thread) EXPECT_TRUE(on_gui);
}

TEST_F(RuntimeTest, ProgressReportedAfterTheWindowClosedIsDropped) {
  const std::size_t before = background_work_running();
  Probe probe;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto window = std::make_unique<QtWindow>(
      Program{
          .update =
              [&](Message message) {
                probe.received.push_back(message);
                if (!message::holds<message::InstallService>(message)) return Effect::none();
                return Effect::progress_task(
                    [released](const ui::Services&, const Effect::Report& report) -> Message {
                      released.wait();
                      // Reached only after the window is destroyed, so the report and the result
                      // both have nowhere to go.
                      report(message::InstallProgressed{});
                      return message::ServiceInstalled{};
                    });
              },
          .view = [&] { return probe.view(); },
          .title = [] { return std::string("probe"); },
          .subscription = {},
      },
      no_services());
  window->show();
  window->dispatch(message::InstallService{});
  window->widget().close();
  window.reset();

  release.set_value();
  ASSERT_TRUE(process_until([&] { return background_work_running() == before; }));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  // The single entry is the InstallService message that started the task.
  EXPECT_EQ(probe.received.size(), 1u) << "neither the report nor the result was handled";
}

// Messages sent while one is handled (a widget's signal during a re-render,
// or the program itself) wait their turn: update never runs inside update,
// and the answer of a call comes before any message that was waiting.
TEST_F(RuntimeTest, AMessageSentWhileOneIsHandledWaitsItsTurn) {
  std::vector<std::string> order;
  // Raised on entry to update and lowered on exit. A `deepest` above 1 would mean update ran
  // inside itself.
  int depth = 0;
  int deepest = 0;
  // Set after construction because the program is built first. No message reaches update before
  // the dispatch that follows.
  QtWindow* window = nullptr;
  Program program{
      .update =
          [&](Message message) {
            ++depth;
            deepest = std::max(deepest, depth);
            Effect effect = Effect::none();
            if (message::holds<message::Back>(message)) {
              order.emplace_back("back");
              // Sent while Back is still being handled, so it must wait. The call effect returned
              // below is answered before it, giving "back", "call answered", "next", "focus".
              window->dispatch(message::Next{});
              effect = Effect::call(
                  [](const ui::Services&) -> Message { return message::CheckServiceStatus{}; });
            } else if (message::holds<message::CheckServiceStatus>(message)) {
              order.emplace_back("call answered");
              // Queued behind the Next sent earlier, so it is handled last.
              window->dispatch(message::FocusNext{});
            } else if (message::holds<message::Next>(message)) {
              order.emplace_back("next");
            } else if (message::holds<message::FocusNext>(message)) {
              order.emplace_back("focus");
            }
            --depth;
            return effect;
          },
      .view = [] { return ui::Element(ui::Column{}); },
      .title = [] { return std::string("probe"); },
      .subscription = {},
  };
  QtWindow shown(std::move(program), no_services());
  window = &shown;
  shown.show();
  shown.dispatch(message::Back{});
  EXPECT_EQ(order, (std::vector<std::string>{"back", "call answered", "next", "focus"}));
  EXPECT_EQ(deepest, 1);
}

// Rows of inputs whose keys are their names: the view the probe of keyed
// reconciliation shows. Each input's text is kept per row.
struct Rows {
  // Row order on screen; `texts` holds each input's text by name and outlives a row's removal.
  std::vector<std::string> names;
  std::map<std::string, std::string> texts;
  std::optional<std::string> banner;

  // Joins a row's name and its typed text in one DisplayNameChanged string. update splits at the
  // first one, so the text may contain it but the name may not.
  static constexpr char kSeparator = '\x1f';

  Program program() {
    return Program{
        .update = [this](Message message) { return update(std::move(message)); },
        .view = [this] { return view(); },
        .title = [] { return std::string("rows"); },
        .subscription = [](const ui::KeyPress& key) { return ui::Installer::subscription(key); },
    };
  }

  // Inputs send "name<separator>text"; RevokeSite removes a row,
  // AuthorizeSite "name@index" inserts one, a site list result sets the
  // banner above them all.
  Effect update(Message message) {
    if (const auto* edit = message::get_if<message::DisplayNameChanged>(message)) {
      const auto at = edit->text.find(kSeparator);
      // Everything before the first separator is the name and everything after is the new text.
      // Example: "b" + separator + "second!" stores "second!" under "b".
      texts[edit->text.substr(0, at)] = edit->text.substr(at + 1);
    } else if (const auto* removed = message::get_if<message::RevokeSite>(message)) {
      std::erase(names, removed->site);
    } else if (const auto* added = message::get_if<message::AuthorizeSite>(message)) {
      const auto at = added->site.find('@');
      // Example: "z@1" splits into name "z" and index 1, and {"a", "b", "c"} becomes {"a", "z",
      // "b", "c"}.
      names.insert(names.begin() + std::stoi(added->site.substr(at + 1)),
                   added->site.substr(0, at));
    } else if (const auto* fetched = message::get_if<message::SitesFetched>(message)) {
      // A failed result shows its error as the banner and a successful one removes the banner.
      banner = fetched->result ? std::nullopt : std::optional(fetched->result.error());
    } else if (message::holds<message::FocusNext>(message)) {
      return Effect::focus_next();
    } else if (message::holds<message::FocusPrevious>(message)) {
      return Effect::focus_previous();
    }
    return Effect::none();
  }

  Element view() const {
    // The optional banner comes first, then one row per name keyed by that name. Each row holds a
    // label and an input keyed "input". Rows are matched by name rather than position, and the
    // input's placeholder is the name, which is how `input()` finds it.
    ui::Column column{.spacing = 6};
    if (banner) column.children.push_back(ui::Text{.content = *banner});
    for (const std::string& name : names) {
      ui::Row row{.spacing = 4};
      row.children.push_back(ui::Text{.content = name});
      row.children.push_back(ui::keyed(
          "input", ui::TextInput{.placeholder = name,
                                 .value = texts.contains(name) ? texts.at(name) : "",
                                 .on_input = [name](std::string text) -> Message {
                                   return message::DisplayNameChanged{name + kSeparator + text};
                                 }}));
      column.children.push_back(ui::keyed(name, std::move(row)));
    }
    return column;
  }
};

std::string focused_placeholder(QtWindow& window) {
  auto* edit = qobject_cast<QLineEdit*>(window.widget().focusWidget());
  // Empty when nothing has focus or the focused widget is not a line edit.
  return edit == nullptr ? std::string() : edit->placeholderText().toStdString();
}

// Tab and Shift+Tab from the focused input, as the person presses them; the
// placeholders of the inputs they reach.
std::vector<std::string> tab_walk(QtWindow& window, std::initializer_list<bool> forward) {
  std::vector<std::string> reached;
  // Each true presses Tab and each false presses Backtab with Shift, always on whichever widget
  // has focus at that moment.
  for (bool ahead : forward) {
    QTest::keyClick(window.widget().focusWidget(), ahead ? Qt::Key_Tab : Qt::Key_Backtab,
                    ahead ? Qt::NoModifier : Qt::ShiftModifier);
    reached.push_back(focused_placeholder(window));
  }
  return reached;
}

// Whatever appears, disappears or moves around the input the person is in,
// the focus, the cursor, the selection and the typing stay with it.
TEST_F(RuntimeTest, FocusCursorAndSelectionStayWithTheInputWhenRowsComeAndGo) {
  struct Case {
    std::string name;
    Message change;
    std::vector<std::string> rows_after;
  };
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
    QtWindow window(rows.program(), no_services());
    window.show();
    QLineEdit* b = input(window, "b");
    ASSERT_NE(b, nullptr);
    b->setFocus(Qt::OtherFocusReason);
    // "second" with selection (1, 3) covers "eco", leaving the cursor at 4.
    b->setSelection(1, 3);  // "eco", the cursor at its end

    window.dispatch(c.change);
    // New widgets show once the event loop has run, as it does between two
    // key presses.
    QCoreApplication::processEvents();
    EXPECT_EQ(rows.names, c.rows_after);
    EXPECT_EQ(input(window, "b"), b) << "the same widget";
    EXPECT_EQ(window.widget().focusWidget(), b);
    EXPECT_EQ(b->text(), "second");
    EXPECT_EQ(b->selectedText(), "eco");
    EXPECT_EQ(b->cursorPosition(), 4);

    // End drops the selection, so "!" is appended and the edit is accepted as "second!"; the other
    // rows' texts must stay as they were.
    QTest::keyClick(b, Qt::Key_End);
    QTest::keyClicks(b, "!");
    EXPECT_EQ(rows.texts["b"], "second!");
    EXPECT_EQ(rows.texts["a"], "first");
    EXPECT_EQ(rows.texts["c"], "third");

    // Tab goes on from here in the order of the rows on screen.
    std::vector<std::string> order = c.rows_after;
    // Index of "b" in the new order. Example: for "a row is inserted above", {"z", "a", "b", "c"}
    // gives 2.
    const auto at = std::find(order.begin(), order.end(), "b") - order.begin();
    const auto wrap = [&](std::ptrdiff_t index) {
      const auto size = static_cast<std::ptrdiff_t>(order.size());
      // A modulo that wraps negatives too. Example: with {"b", "c"} and index -1, ((-1 % 2) + 2) %
      // 2 is 1, giving "c".
      return order[static_cast<std::size_t>(((index % size) + size) % size)];
    };
    // Tab goes forward one row, then Shift+Tab twice goes back to "b" and past it. Example: {"z",
    // "a", "b", "c"} gives "c", "b", "a".
    EXPECT_EQ(tab_walk(window, {true, false, false}),
              (std::vector<std::string>{wrap(at + 1), "b", wrap(at - 1)}));
  }
}

// Rows that change places keep their widgets; the view's order is the order
// on screen, and Tab follows it.
TEST_F(RuntimeTest, RowsThatMoveKeepTheirWidgetsAndTabFollowsTheNewOrder) {
  Rows rows;
  rows.names = {"a", "b", "c"};
  QtWindow window(rows.program(), no_services());
  window.show();
  QLineEdit* a = input(window, "a");
  QLineEdit* c = input(window, "c");
  a->setFocus(Qt::OtherFocusReason);

  window.dispatch(message::RevokeSite{"a"});
  // "a" was removed, so it is inserted as a new row at index 2, giving {"b", "c", "a"}.
  window.dispatch(message::AuthorizeSite{"a@2"});
  // As in the test above, the new row's widget shows only after the event loop runs.
  QCoreApplication::processEvents();
  ASSERT_EQ(rows.names, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(input(window, "c"), c);
  EXPECT_NE(input(window, "a"), a) << "a removed row comes back as a new one";
  // Compares the tops of the inputs in window coordinates: "c" must now be above "a" on screen.
  EXPECT_LT(input(window, "c")->mapTo(&window.widget(), QPoint()).y(),
            input(window, "a")->mapTo(&window.widget(), QPoint()).y());

  input(window, "b")->setFocus(Qt::OtherFocusReason);
  // Starting from "b", Tab follows the new order and wraps from "a" back to "b".
  EXPECT_EQ(tab_walk(window, {true, true, true}), (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace nimbrel::installer::runtime
