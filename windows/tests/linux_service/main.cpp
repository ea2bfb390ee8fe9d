// A stand-in service program for the simulated service manager's tests: it
// waits until SIGTERM ends it. With --ignore-term it ignores SIGTERM, for the
// stop timeout. It ends itself after two minutes so a failed test leaves
// nothing running for long.
#include <signal.h>
#include <unistd.h>

#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
  }
  ::alarm(120);
  for (;;) ::pause();
}
