/* Process lifecycle: start-up stages, cloud file and the teardown.
 * Failures: the exit status to end with, stage by stage. */
#ifndef VUMOQ_VUMOQ_H
#define VUMOQ_VUMOQ_H

#include "main/front_end.h"

extern char cloud_credentials_url[256];
extern char cloud_proxy_url[256];

/* Start-up stages, in the order main() runs them. Each returns 0 to go on or
 * the exit status to end with. */
int vumoq_start_daemon(FastcgiFrontEnd *front);
int vumoq_store_init(void);
void cloud_config_load(const char *path);
int vumoq_serve(FastcgiFrontEnd *front);

/* The teardown; runs at most once. */
void shutdown_all(FastcgiFrontEnd *front);

/* Refuses settings that cannot work; 0, or the exit status (64). */
int vumoq_check_settings(void);

#define CLOUD_CONFIG_PATH "/usr/lib/vumoq/cloud.json"

#endif
