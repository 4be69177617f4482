/* Daemon support: detach, run directory and a locked pid file.
 * Failures: an errno value (0 for none), the way of the system calls beneath. */
#ifndef VUMOQ_PLATFORM_DAEMON_H
#define VUMOQ_PLATFORM_DAEMON_H

/* Creates `run_dir` (missing parents not created), opens and locks
 * `pid_file`, detaches from the terminal and session, and writes the
 * daemon's pid. Returns 0 in the detached process (the caller's original
 * process has exited 0), or an error code (an errno value) in the caller's
 * process when nothing was started. `flags` is reserved (0). */
int start_daemon(const char *run_dir, const char *pid_file, int flags);

/* Removes the pid file written by start_daemon and releases its lock. */
int shutdown_daemon(void);

/* In a child that must not outlive its parent's claim on the pid file:
 * closes this process's descriptor of it (the lock stays with the parent's),
 * and the file is neither removed nor released here later. */
void daemon_forget_pid_file(void);

#endif
