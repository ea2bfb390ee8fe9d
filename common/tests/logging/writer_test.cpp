#include "nimbrel/common/logging/writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace nimbrel::common::logging {
namespace {

using namespace std::chrono_literals;

// Collects what the writer thread outputs; read it after the guard is
// released (the join orders it) or under the mutex.
struct Collected {
  std::mutex mutex;
  std::string text;

  LineOutput output() {
    return [this](std::string_view lines) {
      std::lock_guard lock(mutex);
      text += lines;
    };
  }
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// An output that blocks the writer thread inside its first write until the
// test opens it, so the queue fills up behind it. (A condition variable, not
// std::latch: the latch of MinGW's GCC 12 can miss its wake-up.)
struct StalledOutput {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::string text;

  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void let_through() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

LineOutput stalled(const std::shared_ptr<StalledOutput>& stall) {
  return [stall](std::string_view lines) {
    std::unique_lock lock(stall->mutex);
    if (!stall->open) {
      stall->entered = true;
      stall->changed.notify_all();
      stall->changed.wait(lock, [&] { return stall->open; });
    }
    stall->text += lines;
  };
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(NonBlockingWriter, ReleasingTheGuardWritesEveryQueuedLineFromEveryThread) {
  Collected collected;
  auto [writer, guard] = start_writer(collected.output());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::jthread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&writer = writer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(writer.try_send(std::to_string(t) + " " + std::to_string(i) + "\n"));
      }
    });
  }
  producers.clear();
  EXPECT_TRUE(guard.release());

  // Every line arrives whole, once, and each thread's lines in their order.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const auto& line : split_lines(collected.text)) {
    int thread = -1;
    int index = -1;
    std::istringstream(line) >> thread >> index;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(index, next[thread]) << line;
    next[thread] = index + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(writer.dropped(), 0u);
}

// Short lines are kept in the queue's slots and long ones in buffers the
// slots keep for later: every mix of lengths, round after round of a small
// ring, must come out whole and in order, with nothing left of a slot's
// previous line.
TEST(NonBlockingWriter, LinesOfEveryLengthComeOutWholeAcrossRounds) {
  Collected collected;
  auto [writer, guard] = start_writer(collected.output(), {.queue_capacity = 8});
  const std::vector<std::size_t> lengths = {1, 231, 232, 233, 500, 2000, 100, 40000, 64, 1025, 3};
  std::string expected;
  int sent = 0;
  for (int round = 0; round < 5; ++round) {
    for (std::size_t length : lengths) {
      std::string line(length - 1, static_cast<char>('a' + sent % 26));
      if (!line.empty()) line.front() = static_cast<char>('A' + sent % 26);
      line += '\n';
      // The ring is small: when it is full, let the writer catch up.
      while (!writer.try_send(line)) ASSERT_TRUE(writer.flush(60s));
      expected += line;
      ++sent;
    }
  }
  EXPECT_TRUE(guard.release());
  EXPECT_EQ(collected.text.size(), expected.size());
  EXPECT_TRUE(collected.text == expected) << "lines were cut, mixed or left stale";
}

TEST(NonBlockingWriter, AFullQueueDropsNewLinesWithoutWaiting) {
  auto stall = std::make_shared<StalledOutput>();
  auto [writer, guard] = start_writer(stalled(stall), {.queue_capacity = 4});
  ASSERT_TRUE(writer.try_send("first\n"));
  stall->wait_entered();  // the writer thread holds "first" and is stuck

  for (const char* line : {"q1\n", "q2\n", "q3\n", "q4\n"}) EXPECT_TRUE(writer.try_send(line));
  // These return at once, refused, although the writer is still stuck.
  EXPECT_FALSE(writer.try_send("dropped 1\n"));
  EXPECT_FALSE(writer.try_send("dropped 2\n"));
  EXPECT_EQ(writer.dropped(), 2u);

  stall->let_through();
  EXPECT_TRUE(guard.release());
  EXPECT_EQ(stall->text, "first\nq1\nq2\nq3\nq4\n");
}

TEST(NonBlockingWriter, FlushWaitsForTheLinesQueuedBeforeIt) {
  Collected collected;
  auto [writer, guard] = start_writer(collected.output());
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(writer.try_send(line));
    expected += line;
  }
  ASSERT_TRUE(writer.flush(60s));
  EXPECT_EQ(collected.snapshot(), expected);
}

TEST(NonBlockingWriter, GivesUpOnAStuckOutputAndRefusesLinesAfterRelease) {
  auto stall = std::make_shared<StalledOutput>();
  auto [writer, guard] =
      start_writer(stalled(stall), {.queue_capacity = 8, .shutdown_timeout = 10ms});
  ASSERT_TRUE(writer.try_send("stuck\n"));
  stall->wait_entered();
  ASSERT_TRUE(writer.try_send("queued\n"));

  EXPECT_FALSE(writer.flush(10ms));
  EXPECT_FALSE(guard.release());  // returns although the thread is still stuck
  EXPECT_FALSE(writer.try_send("after release\n"));
  EXPECT_TRUE(guard.release());  // a second release has nothing left to do

  // The detached thread still owns what it needs and finishes on its own.
  stall->let_through();
  ASSERT_TRUE(writer.flush(60s));
  std::lock_guard lock(stall->mutex);
  EXPECT_EQ(stall->text, "stuck\nqueued\n");
}

}  // namespace
}  // namespace nimbrel::common::logging
