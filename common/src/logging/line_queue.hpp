// A bounded queue of lines for many producers and one consumer that never
// makes a producer wait: a full queue refuses the line.
//
// Hand-written because no library of the project's stack offers a bounded
// multi-producer queue of this size that drops instead of blocking. The
// algorithm is the well-known ring of sequence-stamped slots: a producer
// claims a position with one compare-and-swap, fills the slot and publishes
// it by advancing the slot's sequence; the consumer takes slots in order.
//
// The ring's memory is zero-filled pages that the system maps on first
// touch: a process that logs a few lines pays for a few pages, not for the
// whole ring. Zeroed memory is a valid empty ring because each slot stores
// its sequence minus its own index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::common::logging::detail {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);  // throws std::bad_alloc
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Any thread. Copies the line in, or returns false when the queue is full.
  // Typical lines fit the slot itself; a longer one goes to a buffer the
  // slot keeps for the next long line, so queuing a line rarely allocates.
  bool try_push(std::string_view line) noexcept;

  // Consumer only: appends the oldest published line to `out`.
  bool try_pop_into(std::string& out) noexcept;

  // Consumer only: whether the oldest slot holds a published line.
  // Sequentially consistent, so that it is ordered after the writer's
  // announcement that it is going to sleep.
  bool head_ready() const noexcept;

  // Positions claimed by producers so far, and taken by the consumer so far.
  std::uint64_t claimed() const noexcept { return enqueue_pos_.load(std::memory_order_acquire); }
  std::uint64_t taken() const noexcept { return dequeue_pos_.load(std::memory_order_acquire); }

  // Bytes of line text a slot holds without a buffer of its own.
  static constexpr std::size_t kInlineBytes = 232;

 private:
  // Plain data so that zero-filled pages are slots without a set-up pass;
  // `sequence` is only accessed through std::atomic_ref. Slots are whole
  // cache lines, so producers filling neighbouring slots do not fight.
  struct alignas(64) Slot {
    std::uint64_t sequence;  // the slot's sequence minus its index
    std::uint32_t size;
    std::uint32_t spill_capacity;
    char* spill;  // lines longer than `text`; kept for reuse
    char text[kInlineBytes];
  };
  static_assert(sizeof(Slot) == 256);

  std::uint64_t sequence_of(std::size_t index, std::memory_order order) const noexcept;
  void set_sequence(std::size_t index, std::uint64_t sequence, std::memory_order order) noexcept;
  static void fill(Slot& slot, std::string_view line) noexcept;

  std::size_t capacity_;
  Slot* slots_;
  alignas(64) std::atomic<std::uint64_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::uint64_t> dequeue_pos_{0};
};

}  // namespace nimbrel::common::logging::detail
