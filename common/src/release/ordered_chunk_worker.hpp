// Hands the pieces of a stream, in order, to one worker thread, so that the
// thread receiving the stream never waits for what is done with the bytes.
//
//   OrderedChunkWorker worker([&](std::string_view bytes) { return write(bytes); });
//   for (auto piece : body) if (!worker.push(piece)) break;  // the sink failed
//   worker.finish();  // the sink has seen every byte pushed, unless it failed
//
// Pieces are gathered into buffers from a fixed pool; when every buffer is
// waiting for the worker, push waits, so memory stays at the pool's size
// however far the receiver could run ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel::common {

class OrderedChunkWorker {
 public:
  // Called on the worker thread with consecutive bytes of the stream; false
  // (or an exception) stops it: later bytes are dropped, never given to it.
  using Sink = std::function<bool(std::string_view bytes)>;

  // Small buffers: the sink may go over each one more than once (write,
  // unpack), and it is much faster when the buffer is still in the cache;
  // with 1 MiB buffers the download measured slower than on one thread. Not
  // too small either: each buffer costs a hand-over and a write call, and
  // 128 KiB measured faster than 64 KiB.
  static constexpr std::size_t kDefaultBufferCount = 8;
  static constexpr std::size_t kDefaultBufferSize = std::size_t{1} << 17;

  explicit OrderedChunkWorker(Sink sink, std::size_t buffer_count = kDefaultBufferCount,
                              std::size_t buffer_size = kDefaultBufferSize);
  OrderedChunkWorker(const OrderedChunkWorker&) = delete;
  OrderedChunkWorker& operator=(const OrderedChunkWorker&) = delete;
  // Gives the sink what was pushed and waits for the worker, as finish() does,
  // but keeps an exception of the sink to itself.
  ~OrderedChunkWorker();

  // From one thread only. False once the sink has failed: the caller should
  // stop sending. The bytes are copied; `bytes` may be reused at once.
  bool push(std::string_view bytes);

  // Gives the sink the bytes still held, waits until it has taken them all
  // and ends the worker. Returns whether the sink took everything; rethrows
  // here the exception the sink threw, if any. Call it at most once.
  bool finish();

 private:
  struct Filled {
    std::size_t buffer;
    std::size_t size;
  };

  void run();
  void hand_over_current();
  void close();

  Sink sink_;
  std::size_t buffer_size_;
  std::vector<std::unique_ptr<char[]>> buffers_;

  std::mutex mutex_;
  std::condition_variable buffer_freed_;
  std::condition_variable buffer_filled_;
  std::vector<std::size_t> free_;  // buffers the receiver may fill
  std::deque<Filled> filled_;      // in stream order
  bool closed_ = false;
  bool failed_ = false;
  std::exception_ptr sink_exception_;

  // Owned by the receiving thread.
  static constexpr std::size_t kNoBuffer = static_cast<std::size_t>(-1);
  std::size_t current_ = kNoBuffer;
  std::size_t current_size_ = 0;

  std::thread worker_;  // last: started once everything above exists
};

}  // namespace nimbrel::common
