#include "line_queue.hpp"

#include <utility>

namespace nimbrel::common::logging::detail {

LineQueue::LineQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(std::make_unique<Slot[]>(capacity_)) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool LineQueue::try_push(std::string_view line) noexcept {
  std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos % capacity_];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::int64_t>(sequence - pos);
    if (lead == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        try {
          slot.line.assign(line);
        } catch (...) {
          slot.line.clear();  // out of memory: the slot goes out empty
        }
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

bool LineQueue::try_pop_into(std::string& out) noexcept {
  // Slots that once held an unusually long line give their buffer back, so
  // the ring's memory stays near capacity times a typical line.
  constexpr std::size_t kept_buffer = 1024;
  const std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  Slot& slot = slots_[pos % capacity_];
  if (slot.sequence.load(std::memory_order_acquire) != pos + 1) return false;
  try {
    out += slot.line;
  } catch (...) {
    // Out of memory: the line is lost, the writer goes on.
  }
  if (slot.line.capacity() > kept_buffer) {
    std::string().swap(slot.line);
  } else {
    slot.line.clear();
  }
  slot.sequence.store(pos + capacity_, std::memory_order_release);
  dequeue_pos_.store(pos + 1, std::memory_order_release);
  return true;
}

bool LineQueue::head_ready() const noexcept {
  const std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  return slots_[pos % capacity_].sequence.load(std::memory_order_seq_cst) == pos + 1;
}

}  // namespace nimbrel::common::logging::detail
