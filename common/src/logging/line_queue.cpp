#include "line_queue.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace nimbrel::common::logging::detail {

namespace {

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// Fresh anonymous pages: zero-filled, and backed by memory only once touched.
void* map_zeroed(std::size_t bytes) {
#ifdef _WIN32
  void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory == nullptr) throw std::bad_alloc();
#else
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
#endif
  return memory;
}

void unmap(void* memory, std::size_t bytes) noexcept {
#ifdef _WIN32
  (void)bytes;
  VirtualFree(memory, 0, MEM_RELEASE);
#else
  munmap(memory, bytes);
#endif
}

}  // namespace

LineQueue::LineQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  if (capacity_ > std::numeric_limits<std::size_t>::max() / sizeof(Slot)) throw std::bad_alloc();
  slots_ = static_cast<Slot*>(map_zeroed(capacity_ * sizeof(Slot)));
}

LineQueue::~LineQueue() {
  // Only slots the ring has reached can hold a buffer; the others were
  // never touched and stay that way.
  const std::uint64_t reached = std::min<std::uint64_t>(claimed(), capacity_);
  for (std::uint64_t i = 0; i < reached; ++i) delete[] slots_[i].spill;
  unmap(slots_, capacity_ * sizeof(Slot));
}

std::uint64_t LineQueue::sequence_of(std::size_t index, std::memory_order order) const noexcept {
  return std::atomic_ref<std::uint64_t>(slots_[index].sequence).load(order) + index;
}

void LineQueue::set_sequence(std::size_t index, std::uint64_t sequence,
                             std::memory_order order) noexcept {
  std::atomic_ref<std::uint64_t>(slots_[index].sequence).store(sequence - index, order);
}

void LineQueue::fill(Slot& slot, std::string_view line) noexcept {
  if (line.size() <= sizeof slot.text) {
    std::memcpy(slot.text, line.data(), line.size());
    slot.size = static_cast<std::uint32_t>(line.size());
    return;
  }
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) {
    slot.size = 0;  // no log line is this long: it goes out empty
    return;
  }
  if (slot.spill_capacity < line.size()) {
    char* bigger = new (std::nothrow) char[line.size()];
    if (bigger == nullptr) {
      slot.size = 0;  // out of memory: the slot goes out empty
      return;
    }
    delete[] slot.spill;
    slot.spill = bigger;
    slot.spill_capacity = static_cast<std::uint32_t>(line.size());
  }
  std::memcpy(slot.spill, line.data(), line.size());
  slot.size = static_cast<std::uint32_t>(line.size());
}

bool LineQueue::try_push(std::string_view line) noexcept {
  std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t index = pos % capacity_;
    const std::uint64_t sequence = sequence_of(index, std::memory_order_acquire);
    const auto lead = static_cast<std::int64_t>(sequence - pos);
    if (lead == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        // The ring is far larger than the caches: start fetching a slot the
        // next callers will claim, so that its miss is not on their path.
        __builtin_prefetch(&slots_[(pos + 4) % capacity_], 1);
        fill(slots_[index], line);
        set_sequence(index, pos + 1, std::memory_order_release);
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
  // the ring's memory stays near its own size.
  constexpr std::size_t kKeptBuffer = 1024;
  const std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  const std::size_t index = pos % capacity_;
  if (sequence_of(index, std::memory_order_acquire) != pos + 1) return false;
  Slot& slot = slots_[index];
  const char* text = slot.size <= sizeof slot.text ? slot.text : slot.spill;
  try {
    out.append(text, slot.size);
  } catch (...) {
    // Out of memory: the line is lost, the writer goes on.
  }
  if (slot.spill_capacity > kKeptBuffer) {
    delete[] slot.spill;
    slot.spill = nullptr;
    slot.spill_capacity = 0;
  }
  set_sequence(index, pos + capacity_, std::memory_order_release);
  dequeue_pos_.store(pos + 1, std::memory_order_release);
  return true;
}

bool LineQueue::head_ready() const noexcept {
  const std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  return sequence_of(pos % capacity_, std::memory_order_seq_cst) == pos + 1;
}

}  // namespace nimbrel::common::logging::detail
