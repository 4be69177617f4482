/* Locks between the daemon's workers, built on flock. */
#include "base/worker_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/log.h"
#include "base/proc_state.h"
#include "base/settings.h"

// Opens a lock file and blocks in flock until the lock is exclusive, with fd_ at -1 whenever none
// is held.
void worker_lock_warn(WorkerLockFile *file) {
  if (file->warned) return;
  log_warning("%s: cannot open %s: %s\n", file->what, file->path, strerror(errno));
  file->warned = true;
}

WorkerLock::WorkerLock(WorkerLockFile *file) {
  if (opts.workers <= 1) return;
  fd_ = open(file->path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    worker_lock_warn(file);
    return;
  }
  int rc;
  do rc = flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR && !vumoq_term_signal);
  if (rc != 0) {
    close(fd_);
    fd_ = -1;
  }
}

void WorkerLock::release() {
  if (fd_ < 0) return;
  // An flock belongs to the open file description, so close alone would leave it held through a
  // forked child's copy.
  flock(fd_, LOCK_UN);
  close(fd_);
  // Makes the destructor's call after an explicit release do nothing.
  fd_ = -1;
}
