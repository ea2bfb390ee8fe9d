#include "ordered_chunk_worker.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nimbrel::common {

OrderedChunkWorker::OrderedChunkWorker(Sink sink, std::size_t buffer_count, std::size_t buffer_size)
    : sink_(std::move(sink)),
      buffer_size_(std::max<std::size_t>(buffer_size, 1)),
      buffers_(std::max<std::size_t>(buffer_count, 1)) {
  // Left uninitialised: every byte is written before the sink sees it, and
  // zeroing the pool (with the page faults it brings) took about 3 ms of
  // every download, a quarter of a small one's time.
  for (auto& buffer : buffers_) buffer = std::make_unique_for_overwrite<char[]>(buffer_size_);
  for (std::size_t i = buffers_.size(); i > 0; --i) free_.push_back(i - 1);
  worker_ = std::thread([this] { run(); });
}

OrderedChunkWorker::~OrderedChunkWorker() {
  close();
}

bool OrderedChunkWorker::push(std::string_view bytes) {
  while (!bytes.empty()) {
    if (current_ == kNoBuffer) {
      std::unique_lock lock(mutex_);
      buffer_freed_.wait(lock, [&] { return !free_.empty() || failed_; });
      if (failed_) return false;
      current_ = free_.back();
      free_.pop_back();
      current_size_ = 0;
    }
    const std::size_t taken = std::min(bytes.size(), buffer_size_ - current_size_);
    std::memcpy(buffers_[current_].get() + current_size_, bytes.data(), taken);
    current_size_ += taken;
    bytes.remove_prefix(taken);
    if (current_size_ == buffer_size_) hand_over_current();
  }
  std::lock_guard lock(mutex_);
  return !failed_;
}

bool OrderedChunkWorker::finish() {
  close();
  std::lock_guard lock(mutex_);
  if (sink_exception_) std::rethrow_exception(std::exchange(sink_exception_, nullptr));
  return !failed_;
}

void OrderedChunkWorker::hand_over_current() {
  {
    std::lock_guard lock(mutex_);
    filled_.push_back({current_, current_size_});
  }
  buffer_filled_.notify_one();
  current_ = kNoBuffer;
  current_size_ = 0;
}

void OrderedChunkWorker::close() {
  if (!worker_.joinable()) return;
  if (current_ != kNoBuffer && current_size_ > 0) hand_over_current();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  buffer_filled_.notify_one();
  worker_.join();
}

void OrderedChunkWorker::run() {
  for (;;) {
    Filled next{};
    bool skip = false;
    {
      std::unique_lock lock(mutex_);
      buffer_filled_.wait(lock, [&] { return !filled_.empty() || closed_; });
      if (filled_.empty()) return;
      next = filled_.front();
      filled_.pop_front();
      skip = failed_;
    }
    bool taken = true;
    std::exception_ptr thrown;
    // After a failure the buffers are only returned, so that a receiver
    // waiting for one wakes up and learns to stop.
    if (!skip) {
      try {
        taken = sink_(std::string_view(buffers_[next.buffer].get(), next.size));
      } catch (...) {
        taken = false;
        thrown = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex_);
      free_.push_back(next.buffer);
      if (!taken) failed_ = true;
      if (thrown) sink_exception_ = thrown;
    }
    // Once failed, a waiting receiver must wake even if it is not the one
    // the freed buffer was for.
    buffer_freed_.notify_all();
  }
}

}  // namespace nimbrel::common
