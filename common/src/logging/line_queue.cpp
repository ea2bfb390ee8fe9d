#include "line_queue.hpp"

#include <utility>

namespace nimbrel::common::logging::detail {

LineQueue::LineQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(std::make_unique<Slot[]>(capacity_)) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool LineQueue::try_push(std::string& line) noexcept {
  std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos % capacity_];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::int64_t>(sequence - pos);
    if (lead == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.line = std::move(line);
        slot.sequence.store(pos + 1, std::memory_order_seq_cst);
        return true;
      }
    } else if (lead < 0) {
      return false;  // the slot still holds a line from the previous round: full
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

bool LineQueue::try_pop(std::string& line) noexcept {
  const std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  Slot& slot = slots_[pos % capacity_];
  if (slot.sequence.load(std::memory_order_acquire) != pos + 1) return false;
  // Moving out leaves the slot's string empty, so its buffer is freed here on
  // the writer thread and never by the next producer.
  line = std::move(slot.line);
  slot.line.clear();
  slot.sequence.store(pos + capacity_, std::memory_order_release);
  dequeue_pos_.store(pos + 1, std::memory_order_release);
  return true;
}

bool LineQueue::head_ready() const noexcept {
  const std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  return slots_[pos % capacity_].sequence.load(std::memory_order_seq_cst) == pos + 1;
}

}  // namespace nimbrel::common::logging::detail
