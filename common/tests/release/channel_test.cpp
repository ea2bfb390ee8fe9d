#include "nimbrel/common/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::common {
namespace {

TEST(Channel, HoldsOneValueAtATime) {
  auto [sender, receiver] = channel<std::string>();
  EXPECT_FALSE(receiver.try_receive().has_value());
  ASSERT_TRUE(sender.try_send("first").has_value());

  auto refused = sender.try_send("second");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SendError<std::string>::Kind::Full);
  EXPECT_EQ(refused.error().value, "second");

  EXPECT_EQ(receiver.try_receive(), "first");
  EXPECT_FALSE(receiver.try_receive().has_value());
  ASSERT_TRUE(sender.try_send("third").has_value());
  EXPECT_EQ(receiver.receive(), "third");
}

TEST(Channel, AWaitingSenderDeliversEveryValueInOrder) {
  auto [sender, receiver] = channel<std::unique_ptr<int>>();  // move-only values too
  constexpr int kCount = 1000;
  std::thread producer([tx = std::move(sender)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)).has_value());
  });
  std::vector<int> received;
  while (auto value = receiver.receive()) received.push_back(**value);
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], i);
}

TEST(Channel, ClosesWhenOneSideIsGone) {
  {
    // The last sender gone: the pending value still arrives, then nothing.
    auto [sender, receiver] = channel<int>();
    Sender<int> copy = sender;
    ASSERT_TRUE(sender.send(1).has_value());
    { auto gone = std::move(sender); }
    EXPECT_FALSE(copy.is_closed());
    EXPECT_EQ(receiver.receive(), 1);
    { auto gone = std::move(copy); }
    EXPECT_FALSE(receiver.receive().has_value());
    EXPECT_FALSE(receiver.try_receive().has_value());
  }
  {
    // The receiver gone: both ways of sending hand the value back.
    auto [sender, receiver] = channel<std::string>();
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    for (auto result : {sender.send("a"), sender.try_send("a")}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, SendError<std::string>::Kind::Closed);
      EXPECT_EQ(result.error().value, "a");
    }
  }
}

TEST(Channel, TheLastSenderToGoAfterTheReceiverFreesTheChannel) {
  // The last end to go frees the channel's state, its lock included, and
  // must not touch it afterwards (Windows' threads fault on such a lock).
  for (int senders : {1, 3}) {
    auto [sender, receiver] = channel<std::string>();
    std::vector<Sender<std::string>> copies(senders - 1, sender);
    ASSERT_TRUE(sender.try_send("never received").has_value());
    { auto gone = std::move(receiver); }
    copies.clear();
    EXPECT_TRUE(sender.is_closed()) << senders;
    { auto gone = std::move(sender); }
  }
}

TEST(Channel, WaitersWakeWhenTheOtherSideGoes) {
  {
    // A sender waiting on a full slot when the receiver goes.
    auto [sender, receiver] = channel<int>();
    ASSERT_TRUE(sender.send(1).has_value());
    std::expected<void, SendError<int>> second;
    std::thread producer([&, tx = std::move(sender)]() mutable { second = tx.send(2); });
    { auto gone = std::move(receiver); }
    producer.join();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, SendError<int>::Kind::Closed);
    EXPECT_EQ(second.error().value, 2);
  }
  {
    // A receiver waiting on an empty slot when the last sender goes.
    auto [sender, receiver] = channel<int>();
    std::optional<int> got = 0;
    std::thread consumer([&, rx = std::move(receiver)]() mutable { got = rx.receive(); });
    { auto gone = std::move(sender); }
    consumer.join();
    EXPECT_FALSE(got.has_value());
  }
}

}  // namespace
}  // namespace nimbrel::common
