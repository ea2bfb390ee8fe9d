// A bounded channel of capacity 1 between threads: a sender waits while the
// one slot is full, the receiver waits while it is empty, so a fast producer
// can never run ahead of its consumer by more than one value.
//
//   auto [sender, receiver] = nimbrel::common::channel<int>();
//   std::jthread producer([tx = std::move(sender)]() mutable { tx.send(42); });
//   while (auto value = receiver.receive()) use(*value);  // ends once every sender is gone
//
// Senders can be copied (one per producer); the receiver is unique. When the
// receiver is gone, sending fails and hands the value back; when every sender
// is gone, receiving drains the slot and then gives nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbrel::common {

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable slot_freed;
  std::condition_variable slot_filled;
  std::optional<T> slot;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel();

template <typename T>
struct SendError {
  enum class Kind : std::uint8_t {
    Full,    // try_send only: the slot holds a value not yet received
    Closed,  // the receiver is gone
  };
  Kind kind;
  T value;  // the value that was not sent
};

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits until the slot is free, then puts the value in it.
  std::expected<void, SendError<T>> send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->slot_freed.wait(lock, [&] { return !state_->slot || !state_->receiver_alive; });
    return put(std::move(value));
  }

  // Puts the value in the slot only when it is free now.
  std::expected<void, SendError<T>> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive && state_->slot) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
    }
    return put(std::move(value));
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // With the lock held and the slot free or the receiver gone.
  std::expected<void, SendError<T>> put(T value) {
    if (!state_->receiver_alive) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    }
    state_->slot.emplace(std::move(value));
    state_->slot_filled.notify_one();
    return {};
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->slot_filled.notify_all();
    }
    // After the lock is given back: the last end to go frees the state, its
    // mutex included.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Senders waiting for the slot learn that nobody will empty it.
    state_->slot_freed.notify_all();
  }

  // Waits for a value; nothing once every sender is gone and the slot is empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->slot_filled.wait(lock, [&] { return state_->slot || state_->senders == 0; });
    return take();
  }

  // A value only when one is waiting now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return take();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take() {
    std::optional<T> value = std::exchange(state_->slot, std::nullopt);
    if (value) state_->slot_freed.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel with room for one value.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nimbrel::common
