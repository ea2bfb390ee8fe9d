#include "ordered_chunk_worker.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::common {
namespace {

// A stream whose bytes differ from their neighbours, so that a lost,
// repeated or reordered piece shows.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

TEST(OrderedChunkWorker, TheSinkGetsEveryByteInOrder) {
  struct Case {
    std::string what;
    std::vector<std::size_t> pieces;
    std::size_t buffer_count;
    std::size_t buffer_size;
  };
  const std::vector<Case> cases = {
      {"pieces smaller than a buffer", std::vector<std::size_t>(100, 3), 2, 7},
      {"pieces exactly a buffer", std::vector<std::size_t>(50, 7), 2, 7},
      {"pieces spanning several buffers", {1, 40, 2, 0, 33, 7, 100}, 2, 7},
      {"one buffer only", {5, 9, 1, 64}, 1, 4},
      {"nothing at all", {}, 3, 8},
  };
  for (const Case& c : cases) {
    std::size_t total = 0;
    for (std::size_t piece : c.pieces) total += piece;
    const std::string stream = numbered_bytes(total);
    std::string received;
    std::size_t largest_call = 0;
    OrderedChunkWorker worker(
        [&](std::string_view bytes) {
          received.append(bytes);
          largest_call = std::max(largest_call, bytes.size());
          return true;
        },
        c.buffer_count, c.buffer_size);
    std::size_t offset = 0;
    for (std::size_t piece : c.pieces) {
      // The caller's piece is reused at once, as a TLS receive buffer is.
      std::string scratch = stream.substr(offset, piece);
      EXPECT_TRUE(worker.push(scratch)) << c.what;
      scratch.assign(scratch.size(), 'X');
      offset += piece;
    }
    EXPECT_TRUE(worker.finish()) << c.what;
    EXPECT_TRUE(received == stream) << c.what;
    EXPECT_LE(largest_call, c.buffer_size) << c.what;
  }
}

TEST(OrderedChunkWorker, ASinkThatFailsStopsTheReceiverAndSeesNoMore) {
  // Far more than the pool holds: were the buffers not given back after the
  // failure, the receiver would wait for one forever.
  for (std::size_t failing_call : {1u, 2u, 5u}) {
    std::size_t calls = 0;
    OrderedChunkWorker worker(
        [&](std::string_view) {
          ++calls;
          return calls < failing_call;
        },
        2, 4);
    const std::string piece = numbered_bytes(3);
    bool stopped = false;
    for (int i = 0; i < 10000 && !stopped; ++i) stopped = !worker.push(piece);
    EXPECT_TRUE(stopped) << failing_call;
    EXPECT_FALSE(worker.finish()) << failing_call;
    EXPECT_EQ(calls, failing_call);
  }
}

TEST(OrderedChunkWorker, TheSinksExceptionReachesTheCallerOfFinish) {
  OrderedChunkWorker worker(
      [](std::string_view) -> bool { throw std::runtime_error("sink broke"); }, 2, 4);
  worker.push("abcdef");
  try {
    worker.finish();
    ADD_FAILURE() << "finish did not rethrow";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "sink broke");
  }
}

TEST(OrderedChunkWorker, LeavingWithoutFinishStillDeliversWhatWasPushed) {
  // A download that ends early still leaves every received byte in its file.
  std::string received;
  {
    OrderedChunkWorker worker(
        [&](std::string_view bytes) {
          received.append(bytes);
          return true;
        },
        3, 16);
    worker.push("first piece, ");
    worker.push("and the last, shorter than a buffer");
  }
  EXPECT_EQ(received, "first piece, and the last, shorter than a buffer");

  // An exception of the sink stays inside when nobody calls finish.
  {
    OrderedChunkWorker worker([](std::string_view) -> bool { throw std::runtime_error("x"); });
    worker.push("y");
  }
}

}  // namespace
}  // namespace nimbrel::common
