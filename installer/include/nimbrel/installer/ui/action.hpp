// What a widget sends when it is used: one of the program's messages, held
// so that the view tree, the reconciler and the renderers do not depend on
// which messages there are (message.hpp). A change of a message rebuilds
// the screens and the window, not the runtime's toolkit code.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace nimbrel::installer::ui {

namespace message {
struct Message;
}  // namespace message

class Action {
 public:
  // Any message, or any group's message, as Message takes it (message.hpp
  // defines this).
  template <typename Sent>
  requires(!std::is_same_v<std::remove_cvref_t<Sent>, Action> &&
           std::is_constructible_v<message::Message, Sent>)
      Action(Sent&& sent);  // NOLINT(google-explicit-constructor): reads like the message

  const message::Message& message() const { return *message_; }
  // NOLINTNEXTLINE(google-explicit-constructor): an action is read as its message
  operator const message::Message&() const { return *message_; }

 private:
  // Immutable, so copies share it.
  std::shared_ptr<const message::Message> message_;
};

}  // namespace nimbrel::installer::ui
