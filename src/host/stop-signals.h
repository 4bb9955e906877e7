// SIGINT and SIGTERM caught into flags that a host's loop reads between
// frames, so that a run ends cleanly: its summary said, its files written, its
// disk synced. The one place that catches them, for every host and the monitor.
//
//     catch_stop_signals();
//     for (;;) {
//       session->frame(now);
//       if (int sig = stop_signal()) { ...; return 128 + sig; }   // 130 for SIGINT, 143 for SIGTERM
//     }
#pragma once

// Installs the handlers (with SA_RESTART, so that no read or write of the
// program fails with EINTR; a poll still returns early).
void catch_stop_signals();
// The signal caught last, SIGTERM or SIGINT, that take_stop_signal has not
// taken; 0 for none.
int stop_signal();
int take_stop_signal();
// How many SIGINTs have been caught since the start, for a host that tells a
// second Ctrl+C from the first.
unsigned interrupts_caught();
