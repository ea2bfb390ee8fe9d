// Columns, rows, containers and spaces have no window: their children's
// controls go where the layout placed them, and they report nothing.
#include <algorithm>

#include "win32/render.hpp"

namespace nimbrel::installer::runtime {

#define NIMBREL_WINDOWLESS_KIND(Kind)                                                 \
  void Win32Renderer::create(Win32Node& /*node*/, const ui::Kind& /*element*/) {}     \
  void Win32Renderer::update(Win32Node& /*node*/, const ui::Kind& /*element*/) {}     \
  void Win32Renderer::place(Win32Node& node, KindOf<ui::Kind>, const Placed& placed,  \
                            int scrolled) {                                           \
    const std::size_t count = std::min(node.children.size(), placed.children.size()); \
    for (std::size_t i = 0; i < count; ++i) {                                         \
      apply(*node.children[i], placed.children[i], scrolled);                         \
    }                                                                                 \
  }                                                                                   \
  std::optional<LRESULT> Win32Renderer::report(Win32Node& /*node*/, KindOf<ui::Kind>, \
                                               UINT /*message*/, WPARAM /*wparam*/,   \
                                               LPARAM /*lparam*/) {                   \
    return std::nullopt;                                                              \
  }
NIMBREL_WINDOWLESS_KIND(Column)
NIMBREL_WINDOWLESS_KIND(Row)
NIMBREL_WINDOWLESS_KIND(Container)
NIMBREL_WINDOWLESS_KIND(Space)
#undef NIMBREL_WINDOWLESS_KIND

}  // namespace nimbrel::installer::runtime
