/*
 * One handler records SIGINT and SIGTERM in two file-level flags, and the host's loop polls them
 * through the functions below.
 */
#include "stop-signals.h"

#include <csignal>

namespace {

// volatile sig_atomic_t, so the loop sees a whole value the handler wrote in mid-run.
volatile sig_atomic_t caught = 0;
volatile sig_atomic_t interrupts = 0;

void on_signal(int sig) {
  // SIGTERM is not hidden by a SIGINT that comes after it.
  if (caught != SIGTERM) caught = sig;
  if (sig == SIGINT) interrupts = interrupts + 1;
}

}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int stop_signal() { return caught; }

int take_stop_signal() {
  int sig = caught;
  caught = 0;
  return sig;
}

unsigned interrupts_caught() { return static_cast<unsigned>(interrupts); }
