/* Resource handlers of the traffic and device-operation resources: each
 * module's header, for the table of resources. */
#ifndef VUMOQ_REST_HANDLERS_H
#define VUMOQ_REST_HANDLERS_H

#include "rest_handlers/rest_blocked.h"
#include "rest_handlers/rest_brakk.h"
#include "rest_handlers/rest_bw_global.h"
#include "rest_handlers/rest_cmd.h"
#include "rest_handlers/rest_flows.h"
#include "rest_handlers/rest_meriko.h"
#include "rest_handlers/rest_nodes.h"
#include "rest_handlers/rest_policies.h"
#include "rest_handlers/rest_rates.h"
#include "rest_handlers/rest_zones.h"

#endif
