/* Worker processes on one listening socket, and the supervisor over them.
 *
 * The supervisor opened the listener; each worker is today's single
 * process from its accept loop on: single-threaded, with store connections
 * of its own, made after the fork. The supervisor serves no request and
 * holds no store connection: it starts the workers, restarts one that ends,
 * passes signals on, and at the end removes the socket file and the pid
 * file. Its handlers only record the signal; everything else runs in its
 * loop, which waits in ppoll with the signals let in. */
#include "main/workers.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/proc_state.h"
#include "base/settings.h"
#include "platform/daemon.h"
#include "platform/monotonic.h"
#include "redis_io/redis_io.h"
#include "redis_io/redis_store.h"

namespace {

/* A restarted worker waits at first this long, each quick end doubling it
 * up to the most; a worker that had served this long starts again at once. */
const int RESTART_DELAY_MIN_MS = 100;
const int RESTART_DELAY_MAX_MS = 5000;
const long long SETTLED_MS = 10000;
/* Workers end within their own watchdog (0.8 s) of a termination signal;
 * one still there after this is killed. */
const int STOP_GRACE_MS = 900;

struct Slot {
  pid_t pid;              /* 0: none running */
  bool ready;             /* has its store connection and serves */
  long long started_ms;   /* when it was forked */
  long long restart_at;   /* when pid is 0: when to start it */
  int delay_ms;           /* its last restart delay */
};

Slot slots[WORKERS_MAX];
int ready_pipe[2] = {-1, -1};

volatile sig_atomic_t term_first = 0;
volatile sig_atomic_t term_again = 0;
volatile sig_atomic_t hup_pending = 0;
volatile sig_atomic_t usr2_pending = 0;

void on_term(int sig) {
  if (!term_first)
    term_first = sig;
  else
    term_again = sig;
}
void on_hup(int) { hup_pending = 1; }
void on_usr2(int) { usr2_pending = 1; }
/* Only wakes the wait; the loop reaps. */
void on_child(int) {}

void handle(int sig, void (*fn)(int), const sigset_t *mask) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sa.sa_mask = *mask;
  sigaction(sig, &sa, nullptr);
}

/* "exited with status 3", "ended by signal 9" */
void describe(int status, char *buf, size_t size) {
  if (WIFEXITED(status))
    snprintf(buf, size, "exited with status %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    snprintf(buf, size, "ended by signal %d", WTERMSIG(status));
  else
    snprintf(buf, size, "ended (wait status %d)", status);
}

/* The exit status that shows a worker's fault to the service manager. */
int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

class Supervisor {
 public:
  Supervisor(FastcgiFrontEnd *front, const sigset_t *open_mask) : front_(front), open_mask_(*open_mask) {}

  /* The loop; returns in a worker too (see workers_run). */
  int run(bool *is_worker);

 private:
  bool start(int i, long long now, int *child_status);
  int worker_begin(void);
  void ended(int i, int status, long long now);
  void readiness(void);
  void stop(int sig, long long now);
  /* Stops every worker; the daemon then ends with the status that showed
   * the worker's fault. */
  void give_up(int status, long long now);
  int alive(void) const;
  void signal_all(int sig) const;

  FastcgiFrontEnd *front_;
  sigset_t open_mask_;
  pid_t self_ = getpid();
  bool stopping_ = false;
  int stop_sig_ = 0;
  long long kill_at_ = 0;
  bool killed_ = false;
  /* Start-up failures in a row, all of them the same. */
  int streak_ = 0;
  int streak_status_ = 0;
  bool giving_up_ = false;
  int give_up_status_ = 0;
};

int Supervisor::alive(void) const {
  int n = 0;
  for (int i = 0; i < opts.workers; i++) n += slots[i].pid > 0;
  return n;
}

void Supervisor::signal_all(int sig) const {
  for (int i = 0; i < opts.workers; i++)
    if (slots[i].pid > 0) kill(slots[i].pid, sig);
}

/* In the new worker: today's signal handlers, its own pid in its log
 * lines, nothing of the supervisor's that it could release or remove, and
 * a store connection of its own. 0, or the status its start failed with. */
int Supervisor::worker_begin(void) {
  close(ready_pipe[0]);
  signal(SIGCHLD, SIG_DFL);
  signals_install();
  signals_worker_mode();
  /* A supervisor killed outright must not leave its workers serving on. */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  bool orphaned = getppid() != self_;
  sigprocmask(SIG_SETMASK, &open_mask_, nullptr);
  if (orphaned) raise(SIGTERM);
  pid_t me = getpid();
  log_as_worker((int)me);
  daemon_forget_pid_file();
  front_->socket_file_made = false;
  int rc = redis_io_connect(rio);
  if (rc != 0) {
    log_error("error connecting to redis server\n");
    close(ready_pipe[1]);
    return rc;
  }
  front_->store = rio;
  ssize_t n;
  do n = write(ready_pipe[1], &me, sizeof me);
  while (n < 0 && errno == EINTR);
  close(ready_pipe[1]);
  return 0;
}

/* True in the new worker, with *child_status from worker_begin. */
bool Supervisor::start(int i, long long now, int *child_status) {
  pid_t pid = fork();
  if (pid == 0) {
    *child_status = worker_begin();
    return true;
  }
  Slot &s = slots[i];
  if (pid < 0) {
    int err = errno;
    s.delay_ms = s.delay_ms < RESTART_DELAY_MIN_MS ? RESTART_DELAY_MIN_MS : s.delay_ms;
    s.restart_at = now + s.delay_ms;
    log_error("Worker %d: cannot fork: %s\n", i + 1, strerror(err));
    return false;
  }
  s.pid = pid;
  s.ready = false;
  s.started_ms = now;
  log_info("Worker %d started, pid %d\n", i + 1, (int)pid);
  return false;
}

void Supervisor::readiness(void) {
  pid_t pids[16];
  for (;;) {
    ssize_t n = read(ready_pipe[0], pids, sizeof pids);
    if (n <= 0) return;
    for (size_t k = 0; k < (size_t)n / sizeof pids[0]; k++)
      for (int i = 0; i < opts.workers; i++)
        if (slots[i].pid == pids[k]) {
          slots[i].ready = true;
          streak_ = 0;
        }
  }
}

void Supervisor::ended(int i, int status, long long now) {
  Slot &s = slots[i];
  pid_t pid = s.pid;
  bool was_ready = s.ready;
  s.pid = 0;
  s.ready = false;
  if (stopping_) return;
  char how[48];
  describe(status, how, sizeof how);
  if (!was_ready) {
    if (streak_ > 0 && status == streak_status_) {
      streak_++;
    } else {
      streak_ = 1;
      streak_status_ = status;
    }
    if (streak_ >= opts.workers) {
      log_error("Worker %d (pid %d) %s before it served, %d times in a row; the daemon ends\n", i + 1, (int)pid,
                how, streak_);
      give_up(status, now);
      return;
    }
  }
  if (was_ready && WIFEXITED(status)) {
    /* A worker that served ends by itself only when its accept loop ended:
     * the listener they all share failed, and a new worker would meet the
     * same error. The daemon ends as one process would. */
    log_error("Worker %d (pid %d) %s: the listener failed; the daemon ends\n", i + 1, (int)pid, how);
    give_up(status, now);
    return;
  }
  if (was_ready && now - s.started_ms >= SETTLED_MS) {
    s.delay_ms = 0;
  } else {
    int d = s.delay_ms * 2;
    s.delay_ms = d < RESTART_DELAY_MIN_MS ? RESTART_DELAY_MIN_MS : (d > RESTART_DELAY_MAX_MS ? RESTART_DELAY_MAX_MS : d);
  }
  s.restart_at = now + s.delay_ms;
  log_warning("Worker %d (pid %d) %s; starting it again in %d ms\n", i + 1, (int)pid, how, s.delay_ms);
}

void Supervisor::give_up(int status, long long now) {
  giving_up_ = true;
  give_up_status_ = exit_status_of(status);
  stop(SIGTERM, now);
}

void Supervisor::stop(int sig, long long now) {
  stopping_ = true;
  stop_sig_ = sig;
  signal_all(sig);
  /* Workers waiting for a connection wake at once; the signal sent first
   * is pending in each by then, so none takes another. */
  if (front_->listen_fd >= 0) shutdown(front_->listen_fd, SHUT_RDWR);
  kill_at_ = now + STOP_GRACE_MS;
}

int Supervisor::run(bool *is_worker) {
  long long now = monotonic_ms();
  for (int i = 0; i < opts.workers; i++) slots[i] = Slot{0, false, 0, now, 0};
  for (;;) {
    if (term_again) {
      /* A second termination signal ends everything at once, as it ends a
       * single process. */
      int sig = term_again;
      signal_all(SIGKILL);
      signal(sig, SIG_DFL);
      sigprocmask(SIG_SETMASK, &open_mask_, nullptr);
      raise(sig);
    }
    now = monotonic_ms();
    if (term_first && !stopping_) {
      log_info("Termination signal %d received, exiting\n", (int)term_first);
      stop(term_first, now);
    }
    if (hup_pending) {
      hup_pending = 0;
      signal_all(SIGHUP);
    }
    if (usr2_pending) {
      usr2_pending = 0;
      log_info("SIGUSR2 received\n");
    }
    vumoq_signal_notes_flush(); /* SIGPIPE keeps its usual note */
    readiness();
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
      for (int i = 0; i < opts.workers; i++)
        if (slots[i].pid == pid) ended(i, status, now);
    if (stopping_) {
      if (alive() == 0) break;
      if (!killed_ && now >= kill_at_) {
        log_warning("Workers still running %d ms after the signal: killed\n", STOP_GRACE_MS);
        signal_all(SIGKILL);
        killed_ = true;
      }
    } else {
      for (int i = 0; i < opts.workers; i++) {
        if (slots[i].pid != 0 || slots[i].restart_at > now) continue;
        int child_status = 0;
        if (start(i, now, &child_status)) {
          *is_worker = true;
          return child_status;
        }
      }
    }
    long long wake = -1;
    if (stopping_) {
      if (!killed_) wake = kill_at_;
    } else {
      for (int i = 0; i < opts.workers; i++)
        if (slots[i].pid == 0 && (wake < 0 || slots[i].restart_at < wake)) wake = slots[i].restart_at;
    }
    struct timespec ts;
    if (wake >= 0) {
      long long left = wake > now ? wake - now : 0;
      ts.tv_sec = (time_t)(left / 1000);
      ts.tv_nsec = (long)(left % 1000) * 1000000L;
    }
    struct pollfd p = {ready_pipe[0], POLLIN, 0};
    ppoll(&p, 1, wake >= 0 ? &ts : nullptr, &open_mask_);
  }
  if (giving_up_) return give_up_status_;
  vumoq_term_signal = stop_sig_;
  return -EINTR;
}

}  // namespace

int workers_run(FastcgiFrontEnd *front, bool *is_worker) {
  *is_worker = false;
  /* A termination signal before the supervisor's handlers are in. */
  if (vumoq_term_signal) return -EINTR;
  /* Every worker wakes for each connection and one takes it: the others'
   * accept must find nothing rather than wait. */
  fcntl(front->listen_fd, F_SETFL, fcntl(front->listen_fd, F_GETFL) | O_NONBLOCK);
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
    log_error("Workers: cannot make a pipe: %s\n", strerror(errno));
    return -1;
  }
  fcntl(ready_pipe[0], F_SETFL, O_NONBLOCK);

  sigset_t watched, open_mask;
  sigemptyset(&watched);
  int sigs[] = {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGUSR2};
  for (int s : sigs) sigaddset(&watched, s);
  sigprocmask(SIG_BLOCK, &watched, &open_mask);
  for (int s : sigs) sigdelset(&open_mask, s);
  handle(SIGCHLD, on_child, &watched);
  handle(SIGTERM, on_term, &watched);
  handle(SIGINT, on_term, &watched);
  handle(SIGUSR1, on_term, &watched);
  handle(SIGHUP, on_hup, &watched);
  handle(SIGUSR2, on_usr2, &watched);
  if (vumoq_term_signal) term_first = vumoq_term_signal;

  Supervisor sup(front, &open_mask);
  int status = sup.run(is_worker);
  if (*is_worker) return status;
  close(ready_pipe[0]);
  close(ready_pipe[1]);
  /* The teardown runs under the usual handlers: a second signal during it
   * ends the process at once. */
  signal(SIGCHLD, SIG_DFL);
  signals_install();
  sigprocmask(SIG_SETMASK, &open_mask, nullptr);
  return status;
}
