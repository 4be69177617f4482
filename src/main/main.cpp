/* Vumoq entry point: wires the start-up stages in order. */
#include <signal.h>

#include "base/log.h"
#include "base/proc_state.h"
#include "base/settings.h"
#include "main/vumoq.h"

int main(int argc, char **argv) {
  /* Until the handlers are installed, a standard error nobody reads must
   * fail the log write, not end the process. No child is started before
   * then, so none inherits the ignored signal. */
  signal(SIGPIPE, SIG_IGN);
  parse_options(argc, argv);
  /* The front end's connection, request record and buffers, for the
   * process's whole life. Static rather than on the stack: its 80 KiB of
   * buffers are zero-filled pages taken only as they are used, and they
   * hold no stale pointers that would hide a leak from the leak check. */
  static FastcgiFrontEnd front;
  int status = vumoq_check_settings();
  if (status != 0) return status;
  log_open();
  status = vumoq_start_daemon(&front);
  if (status != 0) return status; /* no teardown: nothing was set up */
  status = vumoq_store_init();
  if (status == 0) {
    signals_setup();
    cloud_config_load(CLOUD_CONFIG_PATH);
    status = vumoq_serve(&front);
  }
  shutdown_all(&front);
  vumoq_finish_signal();
  return status;
}
