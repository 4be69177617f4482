/* Worker processes on one listening socket, and the supervisor over them
 * (--workers N above 1). */
#ifndef VUMOQ_WORKERS_H
#define VUMOQ_WORKERS_H

#include "main/front_end.h"

/* Called with the front end initialised (its listener open, the resource
 * tree built) and the store connection `rio` checked and closed again: no
 * connection of the store crosses a fork. Forks opts.workers workers and
 * supervises them until the daemon is to end.
 *
 * In a worker it returns with *is_worker set: 0 once the worker has its own
 * store connection and may serve (the caller runs the accept loop), or the
 * exit status with which the worker's start failed. In the supervisor it
 * returns, *is_worker clear, once every worker has ended: -EINTR with
 * vumoq_term_signal set when a signal ended the daemon, or the status of a
 * worker that failed at start-up in the same way opts.workers times in a
 * row. */
int workers_run(FastcgiFrontEnd *front, bool *is_worker);

#endif
