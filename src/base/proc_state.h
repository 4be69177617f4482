/* Process state that every layer may read: the shutdown flag, the recorded
 * termination signal, the signal handlers and the notes they leave.
 * Failures: as the system calls beneath (vumoq_poll: -1 with errno). */
#ifndef VUMOQ_PROC_STATE_H
#define VUMOQ_PROC_STATE_H

#include <poll.h>
#include <signal.h>

/* Set once when the teardown starts. */
extern volatile sig_atomic_t shutting_down;
/* Termination signal recorded by the handler, 0 when none. */
extern volatile sig_atomic_t vumoq_term_signal;

void signals_setup(void);
/* The handlers of signals_setup, without its log line (a worker's start). */
void signals_install(void);
/* In a worker: the listening socket is left alone, and a repeat of the
 * termination signal under way is not a second one. */
void signals_worker_mode(void);
/* The listening socket that a termination signal shuts, so that a blocked
 * accept returns at once; -1 for none. */
void signals_watch_listener(int fd);
/* Writes the messages of the signals that the handlers recorded. */
void vumoq_signal_notes_flush(void);
/* poll() for the main loop's waits: the notes of signals that arrive before
 * or during the wait are written before it returns, none is left behind
 * until the next wake-up. */
int vumoq_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
/* Ends the process by the termination signal that stopped the loop, if any. */
void vumoq_finish_signal(void);

#endif
