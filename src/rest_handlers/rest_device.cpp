/* Helpers of the device-operation resources: process checks, the unwaited
 * child and the relay of a command's output. */
#include "rest_handlers/rest_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/log.h"
#include "base/proc_state.h"
#include "base/vq_assert.h"

/* How a child whose program could not be executed ends (the shell's value). */
static const int EXEC_FAILED_STATUS = 127;

bool pid_running(int32_t pid) {
  if (pid <= 0) return false;
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/status", (unsigned)pid);
  struct stat st;
  return stat(path, &st) == 0;
}

int32_t spawn_cmd(const char *path, const char *arg, int inherit_fd) {
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    log_error("Failed to fork: %s\n", strerror(err));
    return -err;
  }
  if (pid > 0) {
    log_info("PID %u: Running %s %s\n", (unsigned)pid, path, arg);
    return (int32_t)pid;
  }
  /* Child. Every other descriptor of the daemon is close-on-exec, so only
   * these three reach the program. */
  if (!freopen("/dev/null", "r", stdin)) log_error("Failed to reopen stdin: %d\n", errno);
  if (!freopen("/dev/null", "w", stdout)) log_error("Failed to reopen stdout: %d\n", errno);
  if (!freopen("/dev/null", "w", stderr)) log_error("Failed to reopen stderr: %d\n", errno);
  if (inherit_fd >= 0) fcntl(inherit_fd, F_SETFD, 0);
  execl(path, arg, arg, (char *)nullptr);
  /* _exit: the daemon's stdio buffers and exit handlers belong to the parent. */
  _exit(EXEC_FAILED_STATUS);
}

void pipe_relay(FILE *pipe, FastcgiStream *out) {
  char buf[1024];
  int fd = fileno(pipe);
  /* The output is data: written as read, never as a format. Write errors
   * (a client that went away) are ignored: the command is still read to its
   * end. */
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR && !vumoq_term_signal) continue;
    if (n <= 0) break;
    fastcgi_write(out, buf, n);
    /* Stop relaying when the daemon is told to end: closing the pipe makes a
     * command that goes on writing end as well, and the teardown runs. */
    if (vumoq_term_signal) break;
  }
}

int pipe_cmd(RestRequest *req, const char *command) {
  VQ_ASSERT(command != ((void *)0));
  /* Close-on-exec, so that a later child never holds the pipe. */
  FILE *pipe = popen(command, "re");
  if (!pipe) {
    int err = errno;
    log_error("Couldn't run %s. (%d)\n", command, err);
    return -err;
  }
  pipe_relay(pipe, req->fcgi_req.out);
  return pclose(pipe);
}
