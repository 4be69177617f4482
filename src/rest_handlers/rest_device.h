/* Helpers of the device-operation resources (rest_device.cpp): process
 * checks, the unwaited child and the relay of a command's output.
 * Failures: 0, or -1 with errno, as the system calls beneath; the handlers
 * turn them into a RestResult. */
#ifndef VUMOQ_REST_DEVICE_H
#define VUMOQ_REST_DEVICE_H

#include <stdint.h>
#include <stdio.h>

#include "rest/rest_request.h"

/* True when pid is above 0 and "/proc/<pid>/status" exists. A zombie that
 * has not been reaped yet still counts. */
bool pid_running(int32_t pid);

/* Starts `path` directly (no shell, no PATH search) with the argument vector
 * {arg, arg}, standard streams on /dev/null, and does not wait for it.
 * Returns the child's pid, or -errno when no child could be created.
 * `inherit_fd`, when not -1, stays open in the program (with whatever lock
 * its open file holds); every other descriptor of the daemon is closed. */
int32_t spawn_cmd(const char *path, const char *arg, int inherit_fd = -1);

/* Relays what `pipe` (a popen'd command's output) gives, byte for byte, to
 * `out` until its end, or until a termination signal arrives. */
void pipe_relay(FILE *pipe, FastcgiStream *out);

/* Runs `command` through the shell and relays its standard output, byte for
 * byte, to the request's output stream. Returns the raw wait status from
 * pclose (exit code 1 gives 256), -1 when none could be had, or -errno when
 * the shell could not be started. */
int pipe_cmd(RestRequest *req, const char *command);

#endif
