/* Daemon support: detach, run directory and a locked pid file. */
#include "platform/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int pid_fd = -1;
static char pid_path[4096];

int start_daemon(const char *run_dir, const char *pid_file, int flags) {
  (void)flags;
  if (!run_dir || !pid_file || strlen(pid_file) >= sizeof pid_path) return EINVAL;
  if (mkdir(run_dir, 0755) != 0 && errno != EEXIST) return errno;

  int fd = open(pid_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  /* flock travels with the open file description, so the lock taken here
   * survives into the detached grandchild that keeps the descriptor. */
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? EAGAIN : e;
  }

  /* The grandchild reports through this pipe once the pid file is written,
   * so the caller's process only exits 0 for a running daemon. */
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fd);
    close(ready[0]);
    close(ready[1]);
    return e;
  }
  if (pid > 0) {
    close(ready[1]);
    char c = 1;
    ssize_t n;
    do n = read(ready[0], &c, 1);
    while (n < 0 && errno == EINTR);
    waitpid(pid, nullptr, 0);
    _exit(n == 1 && c == 0 ? 0 : 1);
  }
  close(ready[0]);
  setsid();
  pid = fork();
  if (pid < 0) _exit(1);
  if (pid > 0) _exit(0);

  umask(022);
  if (chdir("/") != 0) { /* not fatal: every path the daemon uses is its own */
  }
  char buf[32];
  int len = snprintf(buf, sizeof buf, "%ld\n", (long)getpid());
  if (ftruncate(fd, 0) != 0 || write(fd, buf, (size_t)len) != len) {
    char c = 1;
    if (write(ready[1], &c, 1) < 0) {
    }
    _exit(1);
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  pid_fd = fd;
  snprintf(pid_path, sizeof pid_path, "%s", pid_file);
  char c = 0;
  if (write(ready[1], &c, 1) < 0) {
  }
  close(ready[1]);
  return 0;
}

int shutdown_daemon(void) {
  if (pid_fd < 0) return -1;
  unlink(pid_path);
  close(pid_fd);
  pid_fd = -1;
  return 0;
}

void daemon_forget_pid_file(void) {
  if (pid_fd < 0) return;
  close(pid_fd);
  pid_fd = -1;
}
