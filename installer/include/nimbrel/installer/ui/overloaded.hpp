// Dispatch over a variant with one handler per alternative:
//   std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, value);
// An alternative that no handler takes does not compile.
#pragma once

namespace nimbrel::installer::ui {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace nimbrel::installer::ui
