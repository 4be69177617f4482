/* Bandwidth measurement resource: the measurement's state files, its processes, and its start. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "json/json_util.h"
#include "base/log.h"
#include "base/worker_lock.h"
#include "rest_handlers/rest_device.h"
#include "rest_handlers/rest_meriko.h"

#define MERIKO_RUN_DIR "/var/run/tolvix"
static const char controller_pid_path[] = MERIKO_RUN_DIR "/meriko-controller.sh.pid";
static const char history_path[] = MERIKO_RUN_DIR "/meriko_history";
static const char last_path[] = MERIKO_RUN_DIR "/meriko_last_measurement";
static const char init_script[] = "/etc/init.d/brivane";
/* With several workers, the measurement started by any of them is the one
 * every worker reports: its child holds an flock on this file (inherited,
 * so it ends with the child and whatever the child leaves running with the
 * descriptor), and a worker that finds it held knows a measurement runs.
 * The guard file serialises the look at that lock and the start between
 * the workers, so that two starts at once cannot both find it free. */
static const char measure_lock_path[] = MERIKO_RUN_DIR "/vumoq-measure.lock";
static const char measure_guard_path[] = MERIKO_RUN_DIR "/vumoq-measure.guard";

static const unsigned HISTORY_LIMIT = 25;
/* "retcode" when there is no last measurement to read. */
static const int RETCODE_NONE = -69;

/* The measurement child started by a PUT; 0 or below means none (a failed
 * start leaves its -errno here). Reaped by a later request. */
static int32_t measure_child = 0;

struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

/* The target's reader stores "%ld" in 32 bits; keep a 64-bit build giving
 * the same value by saturating as its conversion does. */
static int32_t clamp_i32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int32_t)v;
}

/* JSON integers are signed 64-bit: a byte count beyond that range is shown
 * as the largest one, never wrapped into a negative number. */
static json_t *json_u64(unsigned long long v) {
  return json_integer(v > (unsigned long long)LLONG_MAX ? LLONG_MAX : (json_int_t)v);
}

static bool controller_running(void) {
  FilePtr f(fopen(controller_pid_path, "re"));
  if (!f) return false;
  unsigned pid = 0;
  if (fscanf(f.get(), "%u", &pid) != 1) return false;
  return pid_running((int32_t)pid);
}

static WorkerLockFile measure_guard = {measure_guard_path, "Measurement", false};
static WorkerLockFile measure_lock = {measure_lock_path, "Measurement", false};

/* The shared view of the measurement, taken for one request when several
 * workers serve (a single process keeps to its remembered child): the
 * guard held, and the lock looked at. */
class MeasureLock {
 public:
  MeasureLock() : guard_(&measure_guard) {
    if (!guard_.held()) return;
    lock_ = open(measure_lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0) {
      worker_lock_warn(&measure_lock);
      release();
      return;
    }
    if (flock(lock_, LOCK_EX | LOCK_NB) == 0)
      free_ = true;
    else
      elsewhere_ = errno == EWOULDBLOCK;
  }
  /* True when another process's measurement child holds the lock. */
  bool held_elsewhere(void) const { return elsewhere_; }
  /* The descriptor a new measurement child takes the lock with; -1 when
   * there is no lock to hand on. */
  int for_child(void) const { return free_ ? lock_ : -1; }
  /* The lock stays with a child that inherited it; this process lets go. */
  void release(void) {
    if (lock_ >= 0) {
      close(lock_);
      lock_ = -1;
    }
    guard_.release();
    free_ = false;
  }
  ~MeasureLock() { release(); }

 private:
  WorkerLock guard_;
  int lock_ = -1;
  bool free_ = false;
  bool elsewhere_ = false;
};

static void reap_measure_child(void) {
  if (measure_child <= 0) return;
  int status = 0;
  pid_t r = waitpid(measure_child, &status, WNOHANG | WUNTRACED | WCONTINUED);
  if (r > 0 && WIFEXITED(status)) {
    log_info("PID %u: exited (%d)\n", (unsigned)measure_child, WEXITSTATUS(status));
    measure_child = 0;
  }
}

extern char **environ;

/* system() without its signal handling: system() ignores SIGINT and SIGQUIT
 * until the child ends, so a termination signal in that time would be lost.
 * The same shell runs the same command; -1 when no child could be started,
 * else its wait status. */
static int run_shell_command(const char *command) {
  char sh[] = "sh", dash_c[] = "-c";
  char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

static bool meriko_measuring(void) {
  if (pid_running(measure_child)) return true;
  int rc = run_shell_command("pidof meriko");
  /* Only a pidof that exited with 0 found a process; one ended by a signal
   * has no exit code at all. */
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

/* Appends `entries` objects read from `history` (which may be NULL). Once
 * an entry does not read whole, the file position is no longer at an entry
 * start: that entry keeps the fields it got, and the rest are all zero. */
static void history_append(json_t *history_j, FILE *history, unsigned entries) {
  bool readable = history != nullptr;
  for (unsigned i = 0; i < entries; i++) {
    unsigned long long up = 0, down = 0;
    double ping = 0.0;
    long when = 0, spare = 0;
    if (readable && fscanf(history, "%llu %llu %lf %ld %ld\n", &up, &down, &ping, &when, &spare) != 5)
      readable = false;
    /* JSON has no NaN or infinity. */
    if (!isfinite(ping)) ping = 0.0;
    json_t *entry = json_object();
    json_object_set_new(entry, "up", json_u64(up));
    json_object_set_new(entry, "down", json_u64(down));
    json_object_set_new(entry, "ping", json_real(ping));
    json_object_set_new(entry, "time", json_integer(clamp_i32(when)));
    json_array_append_new(history_j, entry);
  }
}

/* A line that is missing or does not read keeps the value shown when there
 * is no file at all. */
static json_t *last_measurement(void) {
  int retcode = RETCODE_NONE;
  unsigned long long up = 0, down = 0;
  FilePtr f(fopen(last_path, "re"));
  if (f) {
    int got;
    got = fscanf(f.get(), "Retcode %d\n", &retcode);
    got = fscanf(f.get(), "Up %llu\n", &up);
    got = fscanf(f.get(), "Down %llu\n", &down);
    (void)got;
  }
  json_t *last = json_object();
  json_object_set_new(last, "up", json_u64(up));
  json_object_set_new(last, "down", json_u64(down));
  json_object_set_new(last, "retcode", json_integer(retcode));
  return last;
}

void meriko_reap(void) { reap_measure_child(); }

RestResult rest_handler_meriko(RestRequest *req, RestNode *) {
  int method = req->method;
  /* Opened close-on-exec: it is still open when a measurement is started. */
  FilePtr history(fopen(history_path, "re"));
  JsonPtr root(json_object());
  if (!root) return REST_SERVER_ERROR;

  bool running = controller_running();
  json_object_set_new(root.get(), "running", json_boolean(running));

  reap_measure_child();
  MeasureLock shared;
  bool measuring = shared.held_elsewhere() || meriko_measuring();
  if (method != REST_GET && !running && !measuring) {
    measure_child = spawn_cmd(init_script, "measure", shared.for_child());
    measuring = pid_running(measure_child);
  }
  shared.release();
  json_object_set_new(root.get(), "measuring", json_boolean(measuring));

  unsigned entries = 0, outliers = 0;
  if (history) {
    int got = fscanf(history.get(), "%u %u\n", &entries, &outliers);
    (void)got;
    if (entries > HISTORY_LIMIT) {
      entries = HISTORY_LIMIT;
      log_info("bw_history size exceeds limit. Truncated to %d\n", (int)HISTORY_LIMIT);
    }
  }
  json_object_set_new(root.get(), "entries", json_integer(entries));
  json_object_set_new(root.get(), "outliers", json_integer(outliers));
  json_t *history_j = json_array();
  json_object_set_new(root.get(), "history", history_j);
  history_append(history_j, history.get(), entries);
  history.reset();

  json_object_set_new(root.get(), "last", last_measurement());

  req->json_out = root.release();
  return REST_OK_JSON;
}
