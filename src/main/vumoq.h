/* Process lifecycle: start-up stages, signals, cloud file and the teardown. */
#ifndef VUMOQ_VUMOQ_H
#define VUMOQ_VUMOQ_H

#include <poll.h>
#include <signal.h>

/* Set once when the teardown starts. */
extern volatile sig_atomic_t shutting_down;
extern char cloud_credentials_url[256];
extern char cloud_proxy_url[256];

/* Start-up stages, in the order main() runs them. Each returns 0 to go on or
 * the exit status to end with. */
int vumoq_start_daemon(void);
int vumoq_store_init(void);
void signals_setup(void);
void cloud_config_load(const char *path);
int vumoq_serve(void);
/* Ends the process by the termination signal that stopped the loop, if any. */
void vumoq_finish_signal(void);

/* The teardown; runs at most once. */
void shutdown_all(void);

/* Refuses settings that cannot work; 0, or the exit status (64). */
int vumoq_check_settings(void);
/* Writes the messages of the signals that the handlers recorded. */
void vumoq_signal_notes_flush(void);
/* poll() for the main loop's waits: the notes of signals that arrive before
 * or during the wait are written before it returns, none is left behind
 * until the next wake-up. */
int vumoq_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);

#define CLOUD_CONFIG_PATH "/usr/lib/vumoq/cloud.json"

/* Termination signal recorded by the handler, 0 when none. */
extern volatile sig_atomic_t vumoq_term_signal;

#endif
