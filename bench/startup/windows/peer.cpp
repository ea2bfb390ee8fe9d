// The Windows start-up benchmark's minimal peer: the window alone.
#include "peer_window.hpp"

int main() {
  return startup_peer::run_window();
}
