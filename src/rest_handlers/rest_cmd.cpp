/* Command output resources: the output of fixed diagnostic commands, streamed unchanged. */
#include <stdint.h>
#include <stdio.h>

#include "rest_handlers/rest_device.h"
#include "rest_handlers/rest_cmd.h"

#define TEXT_HEADER "Content-type: text/plain\r\n\r\n"

/* Slot 1 to 5 of this table is the handler argument of the debug rows. */
static const char *const debug_commands[] = {
    "logread", "brivane status", "ps", "brivane version", "top -b -n 1",
};

static const char *debug_command(uintptr_t slot) {
  if (slot < 1 || slot > sizeof debug_commands / sizeof *debug_commands) return nullptr;
  return debug_commands[slot - 1];
}

RestResult rest_handler_debug_cmd(RestRequest *req, RestNode *node) {
  FastcgiStream *out = req->fcgi_req.out;
  fastcgi_printf(out, TEXT_HEADER);
  int rc = pipe_cmd(req, debug_command(node->handler_arg));
  fastcgi_printf(out, "\r\n[Return code: %d]\r\n", rc);
  return REST_OK;
}

/* The status of these commands is not shown: their output is the document. */
RestResult rest_handler_versions(RestRequest *req, RestNode *) {
  fastcgi_printf(req->fcgi_req.out, TEXT_HEADER);
  pipe_cmd(req, "brivane print_versions");
  return REST_OK;
}

RestResult rest_handler_tovex_status(RestRequest *req, RestNode *) {
  fastcgi_printf(req->fcgi_req.out, "Content-type: text/xml\r\n\r\n");
  pipe_cmd(req, "tovex_dump.sh");
  return REST_OK;
}

RestResult rest_handler_flow_events(RestRequest *req, RestNode *) {
  fastcgi_printf(req->fcgi_req.out, "Content-type: application/json\r\n\r\n");
  pipe_cmd(req, "dump_flow_events_json");
  return REST_OK;
}
