// The non-blocking writer: callers hand formatted lines to a bounded queue;
// one writer thread takes them off and passes them, in batches of whole
// lines, to the output (the daily file). A caller never waits for the disk
// or for another caller: when the queue is full the line is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace nimbrel::common::logging {

inline constexpr std::size_t kDefaultQueueCapacity = 128'000;

// Receives batches of whole lines, on the writer thread only.
using LineOutput = std::move_only_function<void(std::string_view lines)>;

struct WriterOptions {
  std::size_t queue_capacity = kDefaultQueueCapacity;
  // How long releasing the guard waits for the queued lines to be written.
  std::chrono::milliseconds shutdown_timeout{1000};
};

namespace detail {
class WriterState;
}

struct StartedWriter;
StartedWriter start_writer(LineOutput output, WriterOptions options);

// The callers' side; cheap to copy, usable from any thread.
class LineWriter {
 public:
  // Queues a copy of one line (line end included). False when the line was
  // dropped: the queue is full, or the guard has been released.
  bool try_send(std::string_view line) noexcept;

  // Waits until every line queued before the call has reached the output,
  // or until the timeout; true when everything was written. Meant for the
  // fatal-error path, which must not wait for ever.
  bool flush(std::chrono::milliseconds timeout) const noexcept;

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const noexcept;

 private:
  friend StartedWriter start_writer(LineOutput output, WriterOptions options);
  explicit LineWriter(std::shared_ptr<detail::WriterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WriterState> state_;
};

// Keeps the writer thread running. Releasing it (or destroying it) asks the
// thread to write every queued line and stop, then waits for that up to the
// shutdown timeout; after that it returns whether or not the thread is done
// (the thread then finishes on its own). The stop request does not travel
// through the queue, so a full queue cannot hold it up.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { release(); }

  // True when the thread finished writing everything within the timeout.
  // Later calls do nothing and return true.
  bool release() noexcept;

 private:
  friend StartedWriter start_writer(LineOutput output, WriterOptions options);
  WriterGuard(std::shared_ptr<detail::WriterState> state, std::thread thread,
              std::chrono::milliseconds timeout);
  std::shared_ptr<detail::WriterState> state_;
  std::thread thread_;
  std::chrono::milliseconds timeout_{};
};

struct StartedWriter {
  LineWriter writer;
  WriterGuard guard;
};

// Starts the writer thread over `output`.
StartedWriter start_writer(LineOutput output, WriterOptions options = {});

}  // namespace nimbrel::common::logging
