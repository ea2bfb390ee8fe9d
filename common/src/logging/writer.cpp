#include "nimbrel/common/logging/writer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "line_queue.hpp"

namespace nimbrel::common::logging {

namespace detail {

class WriterState {
 public:
  WriterState(LineOutput output, std::size_t capacity)
      : queue_(capacity), output_(std::move(output)) {}

  bool send(std::string_view line) noexcept {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    if (!queue_.try_push(line)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // No fence between publishing the line and reading the flag: a full
    // barrier here, on every call, was most of a call's cost when the slot's
    // cache line had to be fetched. The price is a rare race with a writer
    // that is just falling asleep; its bounded sleep covers that line.
    if (writer_sleeping_.load(std::memory_order_relaxed) &&
        writer_sleeping_.exchange(false, std::memory_order_acq_rel)) {
      wake_.fetch_add(1, std::memory_order_release);
      // Without the mutex: a caller never waits for a lock.
      wake_changed_.notify_one();
    }
    return true;
  }

  void run() noexcept {
    constexpr std::size_t kBatchLimit = 64 * 1024;
    constexpr auto kNap = std::chrono::milliseconds(1);
    constexpr auto kMissedWakeLimit = std::chrono::milliseconds(100);
    std::string batch;
    batch.reserve(kBatchLimit + 1024);
    bool napped = false;
    for (;;) {
      std::uint64_t taken = 0;
      while (batch.size() < kBatchLimit && queue_.try_pop_into(batch)) ++taken;
      if (taken > 0) {
        napped = false;
        try {
          output_(batch);
        } catch (...) {
          // Nowhere to report a failing output; keep serving the callers.
        }
        batch.clear();
        written_.fetch_add(taken, std::memory_order_release);
        continue;
      }
      if (stopping_.load(std::memory_order_acquire)) {
        // A producer may have claimed a slot and not yet filled it.
        if (queue_.taken() == queue_.claimed()) break;
        std::this_thread::yield();
        continue;
      }
      // Under a steady flow of lines a short nap lets them pile up into one
      // batch, and callers keep off the wake-up system call; only when the
      // queue is still empty after it does the writer sleep until woken, or
      // until `missed_wake_limit` for a wake-up lost in the race above.
      if (!napped) {
        napped = true;
        std::this_thread::sleep_for(kNap);
        continue;
      }
      napped = false;
      const std::uint32_t epoch = wake_.load(std::memory_order_acquire);
      writer_sleeping_.store(true, std::memory_order_seq_cst);
      if (queue_.head_ready() || stopping_.load(std::memory_order_seq_cst)) {
        writer_sleeping_.store(false, std::memory_order_relaxed);
        continue;
      }
      {
        std::unique_lock lock(sleep_mutex_);
        wake_changed_.wait_for(lock, kMissedWakeLimit,
                               [&] { return wake_.load(std::memory_order_acquire) != epoch; });
      }
      writer_sleeping_.store(false, std::memory_order_relaxed);
    }
    std::lock_guard lock(finished_mutex_);
    finished_ = true;
    finished_changed_.notify_all();
  }

  void request_stop() noexcept {
    stopping_.store(true, std::memory_order_seq_cst);
    {
      // Under the mutex, so this wake-up cannot fall between the writer's
      // check and its sleep.
      std::lock_guard lock(sleep_mutex_);
      wake_.fetch_add(1, std::memory_order_release);
    }
    wake_changed_.notify_one();
  }

  bool wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(finished_mutex_);
    return finished_changed_.wait_for(lock, timeout, [this] { return finished_; });
  }

  bool flush(std::chrono::milliseconds timeout) const noexcept {
    const std::uint64_t target = queue_.claimed();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polling, not a condition variable: this runs on the fatal-error path,
    // possibly inside a signal handler, where locks are best avoided.
    while (written_.load(std::memory_order_acquire) < target) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  LineQueue queue_;
  LineOutput output_;
  // Every send reads these two; they get a cache line of their own so that
  // the writer's per-batch count and the callers' drop count, which change
  // all the time, do not evict them from the callers' caches.
  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<bool> writer_sleeping_{false};
  alignas(64) std::atomic<std::uint32_t> wake_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_changed_;
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  alignas(64) std::mutex finished_mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
};

}  // namespace detail

bool LineWriter::try_send(std::string_view line) noexcept {
  return state_ && state_->send(line);
}

bool LineWriter::flush(std::chrono::milliseconds timeout) const noexcept {
  return state_ && state_->flush(timeout);
}

std::uint64_t LineWriter::dropped() const noexcept {
  return state_ ? state_->dropped() : 0;
}

WriterGuard::WriterGuard(std::shared_ptr<detail::WriterState> state, std::thread thread,
                         std::chrono::milliseconds timeout)
    : state_(std::move(state)), thread_(std::move(thread)), timeout_(timeout) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    timeout_ = other.timeout_;
  }
  return *this;
}

bool WriterGuard::release() noexcept {
  if (!state_) return true;
  state_->request_stop();
  bool finished = false;
  try {
    finished = state_->wait_finished(timeout_);
  } catch (...) {
  }
  // A thread that is still busy keeps its own reference to the state and
  // ends by itself; the process does not wait for it any longer.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
  state_.reset();
  return finished;
}

StartedWriter start_writer(LineOutput output, WriterOptions options) {
  auto state = std::make_shared<detail::WriterState>(std::move(output), options.queue_capacity);
  std::thread thread([state] { state->run(); });
  return StartedWriter{LineWriter(state),
                       WriterGuard(state, std::move(thread), options.shutdown_timeout)};
}

}  // namespace nimbrel::common::logging
