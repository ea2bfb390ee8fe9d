// A bounded queue of lines for many producers and one consumer that never
// makes a producer wait: a full queue refuses the line.
//
// Hand-written because no library of the project's stack offers a bounded
// multi-producer queue of this size that drops instead of blocking. The
// algorithm is the well-known ring of sequence-stamped slots: a producer
// claims a position with one compare-and-swap, fills the slot and publishes
// it by advancing the slot's sequence; the consumer takes slots in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel::common::logging::detail {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);

  // Any thread. Copies the line in, or returns false when the queue is full.
  // A slot keeps its buffer from one round to the next, so once the ring has
  // gone round, queuing a line allocates nothing.
  bool try_push(std::string_view line) noexcept;

  // Consumer only: appends the oldest published line to `out`.
  bool try_pop_into(std::string& out) noexcept;

  // Consumer only: whether the oldest slot holds a published line. Sequentially
  // consistent, so that it pairs with the producers' publication in the
  // writer's sleep/wake hand-shake.
  bool head_ready() const noexcept;

  // Positions claimed by producers so far, and taken by the consumer so far.
  std::uint64_t claimed() const noexcept { return enqueue_pos_.load(std::memory_order_acquire); }
  std::uint64_t taken() const noexcept { return dequeue_pos_.load(std::memory_order_acquire); }

 private:
  // One cache line per slot, so producers filling neighbouring slots do not
  // fight over the same line.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::string line;
  };

  std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::uint64_t> dequeue_pos_{0};
};

}  // namespace nimbrel::common::logging::detail
