// The mailbox between background tasks and the window, on a clock the test
// moves: which messages are due when, which are dropped, and when the
// window is woken or asked to come back.
#include "task_mailbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbrel::installer::runtime {
namespace {

using namespace std::chrono_literals;
namespace message = ui::message;

// Progress messages are told apart by their received bytes, results by
// their error text.
ui::Message progress(std::uint64_t bytes) {
  return message::InstallProgressed{
      {.step = common::InstallProgress::Step::Download, .download = {.received = bytes}}};
}
ui::Message result(std::string text) {
  return message::ServiceInstalled{std::unexpected(std::move(text))};
}

std::string name_of(const ui::Message& message) {
  if (const auto* report = message::get_if<message::InstallProgressed>(message)) {
    return "progress " + std::to_string(report->progress.download.received);
  }
  if (const auto* done = message::get_if<message::ServiceInstalled>(message)) {
    return "result " + done->result.error();
  }
  return "?";
}

struct Mailbox {
  TaskMailbox::TimePoint now{};
  int wakes = 0;
  TaskMailbox mailbox{[this] { ++wakes; }, [this] { return now; }, 200ms};

  // The names of what is due now, and when to come back.
  std::pair<std::vector<std::string>, std::optional<std::chrono::milliseconds>> take() {
    TaskMailbox::Due due = mailbox.take();
    std::vector<std::string> names;
    for (const ui::Message& message : due.messages) names.push_back(name_of(message));
    return {names, due.come_back_after};
  }
};

using Names = std::vector<std::string>;

TEST(TaskMailbox, ProgressGoesAtMostOncePerIntervalAndTheNewestWins) {
  Mailbox box;
  const auto task = box.mailbox.open_task();

  box.mailbox.post_progress(task, progress(1));
  EXPECT_EQ(box.wakes, 1);
  EXPECT_EQ(box.take(), std::pair(Names{"progress 1"}, std::optional<std::chrono::milliseconds>()));

  // Within the interval: held back, the newest replacing the older.
  box.now += 50ms;
  box.mailbox.post_progress(task, progress(2));
  box.mailbox.post_progress(task, progress(3));
  EXPECT_EQ(box.take(), std::pair(Names{}, std::optional(150ms)));
  // The window comes back by itself: no more wakes meanwhile.
  const int wakes = box.wakes;
  box.now += 100ms;
  box.mailbox.post_progress(task, progress(4));
  EXPECT_EQ(box.wakes, wakes);
  // Early: still held, the rest of the interval asked for.
  EXPECT_EQ(box.take(), std::pair(Names{}, std::optional(50ms)));
  box.now += 50ms;
  EXPECT_EQ(box.take(), std::pair(Names{"progress 4"}, std::optional<std::chrono::milliseconds>()));

  // After a quiet interval the next one goes at once again.
  box.now += 500ms;
  box.mailbox.post_progress(task, progress(5));
  EXPECT_EQ(box.take(), std::pair(Names{"progress 5"}, std::optional<std::chrono::milliseconds>()));
}

TEST(TaskMailbox, TheResultIsNeverHeldAndDropsTheProgressWaitingBeforeIt) {
  Mailbox box;
  const auto task = box.mailbox.open_task();
  box.mailbox.post_progress(task, progress(1));
  box.take();
  box.now += 10ms;
  box.mailbox.post_progress(task, progress(2));
  box.take();  // progress 2 held back, a come-back asked for
  const int wakes = box.wakes;

  box.mailbox.post_result(task, result("done"));
  EXPECT_EQ(box.wakes, wakes + 1) << "the result wakes the window at once";
  EXPECT_EQ(box.take(),
            std::pair(Names{"result done"}, std::optional<std::chrono::milliseconds>()));

  // A report that comes after the result (a sink kept too long) is dropped.
  box.mailbox.post_progress(task, progress(3));
  box.now += 1s;
  EXPECT_EQ(box.take().first, Names{});
}

TEST(TaskMailbox, EachTaskHasItsOwnInterval) {
  Mailbox box;
  const auto first = box.mailbox.open_task();
  const auto second = box.mailbox.open_task();
  box.mailbox.post_progress(first, progress(1));
  EXPECT_EQ(box.take().first, Names{"progress 1"});
  box.now += 20ms;
  box.mailbox.post_progress(first, progress(2));
  EXPECT_EQ(box.take(), std::pair(Names{}, std::optional(180ms)));

  // The other task's first report is due now, before the come-back: it
  // wakes the window.
  const int wakes = box.wakes;
  box.mailbox.post_progress(second, progress(10));
  EXPECT_EQ(box.wakes, wakes + 1);
  EXPECT_EQ(box.take(), std::pair(Names{"progress 10"}, std::optional(180ms)));

  // A result of one task leaves the other's held report alone.
  box.mailbox.post_result(second, result("second"));
  EXPECT_EQ(box.take(), std::pair(Names{"result second"}, std::optional(180ms)));
  box.now += 180ms;
  EXPECT_EQ(box.take().first, Names{"progress 2"});
}

TEST(TaskMailbox, WakesOnceUntilTaken) {
  Mailbox box;
  const auto task = box.mailbox.open_task();
  box.mailbox.post_result(task, result("a"));
  box.mailbox.post_result(box.mailbox.open_task(), result("b"));
  EXPECT_EQ(box.wakes, 1);
  EXPECT_EQ(box.take().first, (Names{"result a", "result b"}));
  box.mailbox.post_result(box.mailbox.open_task(), result("c"));
  EXPECT_EQ(box.wakes, 2);
}

TEST(TaskMailbox, NothingGetsThroughOnceClosed) {
  Mailbox box;
  const auto task = box.mailbox.open_task();
  const auto other = box.mailbox.open_task();
  box.mailbox.post_result(other, result("waiting"));
  box.mailbox.close();
  const int wakes = box.wakes;

  box.mailbox.post_progress(task, progress(1));
  box.mailbox.post_result(task, result("late"));
  EXPECT_EQ(box.wakes, wakes) << "a closed window is never woken";
  EXPECT_EQ(box.take(), std::pair(Names{}, std::optional<std::chrono::milliseconds>()));
}

}  // namespace
}  // namespace nimbrel::installer::runtime
