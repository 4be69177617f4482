/* Process state that every layer may read: the shutdown flag, the recorded
 * termination signal, the signal handlers and the notes they leave. */
#include "base/proc_state.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/log.h"
#include "base/settings.h"

/* Sanitizer builds: LeakSanitizer checks at exit, which a process that
 * ends by its signal never reaches. */
#if defined(__SANITIZE_ADDRESS__)
#define VUMOQ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUMOQ_LEAK_CHECK 1
#endif
#endif
#ifdef VUMOQ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
#ifdef VUMOQ_COVERAGE
/* gcov writes its counts at exit, which a process that ends by its signal never reaches. */
extern "C" void __gcov_dump(void);
#endif

volatile sig_atomic_t shutting_down = 0;
volatile sig_atomic_t vumoq_term_signal = 0;

/* A termination signal that the main flow has not finished by then ends
 * the process by that signal from the watchdog (a request stuck on a peer
 * or a command must not keep the daemon alive). */
static const long TERM_WATCHDOG_USEC = 800000;

/* The front end's listening socket, which a termination signal shuts. */
static volatile int listener_fd = -1;

void signals_watch_listener(int fd) { listener_fd = fd; }

/* ---- signals ----
 * Handlers do no teardown and write no log line: that would run malloc,
 * stdio and syslog inside whatever the main flow was doing (a log line of
 * its own among them), and a write that fails with EPIPE raises SIGPIPE
 * again. They record the signal and make the accept loop end; the main flow
 * writes the notes, tears down and re-raises. */

enum { NOTE_HUP = 1, NOTE_USR2 = 2, NOTE_PIPE = 4, NOTE_TERM = 8 };
static volatile sig_atomic_t pending_notes = 0;
static volatile sig_atomic_t noted_term_signal = 0;

/* A worker under the supervisor: the supervisor passes a termination
 * signal on, which a service manager may have sent to the whole group as
 * well; the same signal again is that one, not a second. */
static volatile sig_atomic_t worker_mode = 0;

static void signal_note(int bit) { pending_notes = pending_notes | bit; }

void vumoq_signal_notes_flush(void) {
  int notes = pending_notes;
  if (!notes) return;
  pending_notes = 0;
  if (notes & NOTE_TERM) log_info("Termination signal %d received, exiting\n", (int)noted_term_signal);
  if (notes & NOTE_HUP) log_info("SIGHUP received - nothing to reload\n");
  if (notes & NOTE_USR2) log_info("SIGUSR2 received\n");
  if (notes & NOTE_PIPE) log_info("SIGPIPE received\n");
}

int vumoq_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
  /* The informational signals are held back from the last look at the
   * notes until the wait has begun; ppoll lets them in atomically. The
   * termination signals need no such care: they wake the wait themselves. */
  sigset_t notes, old;
  sigemptyset(&notes);
  sigaddset(&notes, SIGHUP);
  sigaddset(&notes, SIGUSR2);
  sigaddset(&notes, SIGPIPE);
  sigprocmask(SIG_BLOCK, &notes, &old);
  vumoq_signal_notes_flush();
  struct timespec ts;
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
  }
  int rc = ppoll(fds, nfds, timeout_ms >= 0 ? &ts : nullptr, &old);
  int err = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  vumoq_signal_notes_flush();
  errno = err;
  return rc;
}

/* The process ends from a handler while the main flow is held up (a
 * command, a peer): its termination note would be lost, so it goes out
 * here, built without stdio, in one attempt. */
static void term_note_last_chance(void) {
  if (!(pending_notes & NOTE_TERM) || opts.log_level < 6) return;
  pending_notes = pending_notes & ~NOTE_TERM;
  static const char head[] = "(INFO): Termination signal ";
  static const char tail[] = " received, exiting\n";
  char buf[sizeof head + sizeof tail + 12];
  size_t n = sizeof head - 1;
  memcpy(buf, head, n);
  char digits[12];
  int k = 0;
  unsigned v = (unsigned)noted_term_signal;
  do digits[k++] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  while (k) buf[n++] = digits[--k];
  memcpy(buf + n, tail, sizeof tail - 1);
  n += sizeof tail - 1;
  log_last_words(buf, n);
}

static void die_by(int sig) {
  term_note_last_chance();
  signal(sig, SIG_DFL);
#ifdef VUMOQ_COVERAGE
  /* Also from the watchdog's handler, where it is not safe: in this build
   * only, whose processes are never shipped. */
  __gcov_dump();
#endif
  raise(sig);
}

static void on_termination_signal(int sig) {
  noted_term_signal = sig;
  signal_note(NOTE_TERM);
  if (vumoq_term_signal || shutting_down) {
    if (worker_mode && sig == vumoq_term_signal) return;
    die_by(sig);
    return;
  }
  vumoq_term_signal = sig;
  /* A blocked accept returns at once. */
  int fd = listener_fd;
  if (fd > 0) shutdown(fd, SHUT_RDWR);
  struct itimerval it = {{0, 0}, {0, TERM_WATCHDOG_USEC}};
  setitimer(ITIMER_REAL, &it, nullptr);
}

static void on_watchdog(int) { die_by(vumoq_term_signal ? (int)vumoq_term_signal : SIGTERM); }
static void on_sighup(int) { signal_note(NOTE_HUP); }
static void on_sigusr2(int) { signal_note(NOTE_USR2); }
static void on_sigpipe(int) { signal_note(NOTE_PIPE); }

static void install(int sig, void (*fn)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  /* Restarting keeps in-flight reads and writes of a response whole. */
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void signals_setup(void) {
  log_verbose("setting up signals\n");
  signals_install();
}

void signals_install(void) {
  install(SIGHUP, on_sighup);
  install(SIGTERM, on_termination_signal);
  install(SIGINT, on_termination_signal);
  install(SIGUSR1, on_termination_signal);
  install(SIGUSR2, on_sigusr2);
  install(SIGPIPE, on_sigpipe);
  install(SIGALRM, on_watchdog);
}

void signals_worker_mode(void) {
  worker_mode = 1;
  pending_notes = 0;
  /* The listener is the supervisor's to shut: shut here, it would stop
   * every other worker's accept as well. */
  listener_fd = -1;
}

void vumoq_finish_signal(void) {
  int sig = vumoq_term_signal;
  if (!sig) return;
#ifdef VUMOQ_LEAK_CHECK
  /* The teardown is done: what is still allocated and unreachable now is
   * leaked. A leak found ends the process as the exit-time check does
   * (report, exit status 23), not by the signal. Only here, in the main
   * flow: a process that dies from a handler is held up mid-request. */
  __lsan_do_leak_check();
#endif
  die_by(sig);
}

