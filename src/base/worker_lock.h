/* Locks between the daemon's workers: an flock on a file of the run
 * directory, which ends with the process that holds it. With one process
 * there is no one to share with, and nothing is locked.
 * Failures: no lock (held() false), after one WARNING per lock file for a
 * file that cannot be opened. */
#ifndef VUMOQ_BASE_WORKER_LOCK_H
#define VUMOQ_BASE_WORKER_LOCK_H

/* One lock file: its path, the shared thing it guards as the warning names
 * it, and whether that warning was given. */
struct WorkerLockFile {
  const char *path;
  const char *what;
  bool warned;
};

/* Logs, once per file, that `file` cannot be opened (errno). */
void worker_lock_warn(WorkerLockFile *file);

/* An exclusive lock on `file` for a scope, waited for when several workers
 * serve. A termination signal that comes meanwhile ends the wait without
 * the lock. */
class WorkerLock {
 public:
  explicit WorkerLock(WorkerLockFile *file);
  ~WorkerLock() { release(); }
  WorkerLock(const WorkerLock &) = delete;
  WorkerLock &operator=(const WorkerLock &) = delete;
  bool held() const { return fd_ >= 0; }
  /* Lets go also where a child started meanwhile still shares the
   * descriptor (between its fork and its exec). */
  void release();

 private:
  int fd_ = -1;
};

#endif
