/* The table of resources: every built-in node of the tree and the handler
 * that answers it. The REST framework below knows none of them. */
#include "main/resources.h"

#include "rest/rest_request.h"
#include "rest/rest_tree.h"
#include "rest_handlers/rest_handlers.h"

// Describes the REST tree as static rows and hands them to rest_tree_init in one call. A row names
// its parent by full path, and each parent row stands above its children, as debug does before
// brakk. The macro leaves the first two fields null and adds REST_NODE_BUILTIN to the methods.
#define BUILTIN(name, parent, methods, fn, arg) \
  {nullptr, nullptr, name, parent, REST_NODE_BUILTIN | (methods), fn, arg}

// Rows with a null handler (api, events, debug) are those that others name as parent. The last
// argument tells apart rows sharing a handler: rest_handler_debug_cmd gets 1 for logread and 5 for
// top. The two flows rows differ by parent.
static RestNode builtin_nodes[] = {
    BUILTIN("api", "", REST_GET, nullptr, 0),
    BUILTIN("flows", "/api", REST_GET | REST_PUT, rest_handler_flows, 0),
    BUILTIN("nodes", "/api", REST_GET | REST_PUT, rest_handler_nodes, 0),
    BUILTIN("rates", "/api", REST_GET, rest_handler_rates, 0),
    BUILTIN("bw_config", "/api", REST_GET, rest_handler_bw_config, 0),
    BUILTIN("events", "/api", REST_GET, nullptr, 0),
    BUILTIN("meriko", "/api", REST_GET | REST_PUT, rest_handler_meriko, 0),
    BUILTIN("global", "/api", REST_GET, rest_handler_global, 0),
    BUILTIN("versions", "/api", REST_GET, rest_handler_versions, 0),
    BUILTIN("policies", "/api", REST_GET, rest_handler_policies, 0),
    BUILTIN("blocked", "/api", REST_GET, rest_handler_blocked, 0),
    BUILTIN("tovex_status", "/api", REST_GET, rest_handler_tovex_status, 0),
    BUILTIN("zones", "/api", REST_GET | REST_PUT | REST_DELETE, rest_handler_zones, 0),
    BUILTIN("debug", "/api", REST_GET, nullptr, 0),
    BUILTIN("brakk", "/api/debug", REST_PUT, rest_handler_brakk, 0),
    BUILTIN("logread", "/api/debug", REST_GET, rest_handler_debug_cmd, 1),
    BUILTIN("status", "/api/debug", REST_GET, rest_handler_debug_cmd, 2),
    BUILTIN("ps", "/api/debug", REST_GET, rest_handler_debug_cmd, 3),
    BUILTIN("version", "/api/debug", REST_GET, rest_handler_debug_cmd, 4),
    BUILTIN("top", "/api/debug", REST_GET, rest_handler_debug_cmd, 5),
    BUILTIN("flows", "/api/events", REST_GET, rest_handler_flow_events, 0),
    BUILTIN("health", "/api", REST_GET | REST_NODE_UNLISTED, rest_handler_health, 0),
};

// The count is computed from the array, so an added row needs no change here.
int resources_tree_init(void) { return rest_tree_init(builtin_nodes, sizeof builtin_nodes / sizeof builtin_nodes[0]); }
