// The stand-in for the connector service in the simulator's release store:
// it announces itself, then runs until it is asked to stop.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never becomes pending: restore the default so sigwait receives it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // Blocked and collected with sigwait: no handler runs in signal context.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  std::printf("nimbrel demo service started (pid %ld)\n", static_cast<long>(getpid()));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
