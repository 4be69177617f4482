/* Fuzz target: one request through the dispatcher and the resource handlers, from memory. */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "rest/rest.h"
#include "rest/rest_memory.h"
#include "rest_handlers/rest_handlers.h"

/* Input: REQUEST_METHOD, REQUEST_URI, CONTENT_TYPE and CONTENT_LENGTH, one
 * per line, then the body (everything after the fourth newline). An empty
 * line leaves that parameter out (the dispatcher reads a missing one as
 * ""). A CONTENT_LENGTH of "*" stands for the body's true length, so that
 * mutations of a body keep their request consistent; any other text is
 * passed on as it is, lies included. */

static const size_t NODE_COUNT = 20;

/* The dispatcher allocates CONTENT_LENGTH bytes before it reads the body,
 * up to 2 GiB. The router's 32-bit address space cannot give that much,
 * and under the address checker every such allocation costs half a
 * second and would starve the run: large allocations fail here, as they
 * do on the target, and the failure path is fuzzed with them (the bound
 * leaves room for the fuzzer's own buffers). */
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=256"; }

/* Resources that run commands answer with a fixed text instead: a fuzzer
 * must never start processes. */
static RestResult command_stub(RestRequest *req, RestNode *) {
  FCGX_FPrintF(req->fcgi_req.out, "Content-type: text/plain\r\n\r\ncommand not run\r\n");
  return REST_OK;
}

static bool runs_commands(RestHandler fn) {
  return fn == rest_handler_debug_cmd || fn == rest_handler_versions || fn == rest_handler_tovex_status ||
         fn == rest_handler_flow_events || fn == rest_handler_brakk || fn == rest_handler_meriko;
}

/* Resources that only talk to the store, and the default listing. */
static bool store_only(RestHandler fn) {
  return fn == nullptr || fn == rest_handler_flows || fn == rest_handler_nodes || fn == rest_handler_bw_config ||
         fn == rest_handler_global || fn == rest_handler_policies || fn == rest_handler_blocked ||
         fn == rest_handler_zones;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_settings_quiet();
  fuzz_store_unreachable();
  rest_tree_init();
  for (RestNode *n = node_list.next; n != &node_list; n = n->next) {
    if (runs_commands(n->handler_fn)) {
      n->handler_fn = command_stub;
    } else if (!store_only(n->handler_fn)) {
      /* A resource added since: it must be sorted into one of the two
       * lists above before it is fuzzed. */
      fprintf(stderr, "fuzz_dispatch: no decision whether %s/%s runs commands\n", n->parent_path, n->name);
      abort();
    }
  }
  return 0;
}

static bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

/* What every reply of the dispatcher must look like, whatever came in. */
static void check_reply(RestResult result, const std::string &out) {
  static const RestResult known[] = {REST_OK,          REST_OK_JSON,          REST_NO_NODE, REST_INVALID_REQUEST,
                                     REST_METHOD_NOT_ALLOWED, REST_NO_OUTPUT, REST_SERVER_ERROR, REST_BAD_INPUT,
                                     REST_BAD_REQUEST};
  bool is_known = false;
  for (RestResult k : known) is_known = is_known || k == result;
  FUZZ_CHECK(is_known); /* a negative result would end the accept loop */

  if (result == REST_NO_NODE) {
    FUZZ_CHECK(out.empty()); /* the front end writes the unknown-request page */
    return;
  }
  FUZZ_CHECK(starts_with(out, "Status: ") || starts_with(out, "Content-type: "));
  if (out == "Status: 400 Bad Request\r\n") return; /* the status line alone is a reply too */
  size_t head_end = out.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  std::string head = out.substr(0, head_end + 2);
  if (head.find("Content-type: application/json\r\n") != std::string::npos) {
    /* A JSON reply is exactly one object, nothing after it. */
    json_error_t err;
    json_t *doc = json_loadb(out.data() + head_end + 4, out.size() - head_end - 4, 0, &err);
    FUZZ_CHECK(doc != nullptr);
    FUZZ_CHECK(json_is_object(doc));
    json_decref(doc);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> f = fuzz_split_lines(data, size, 4);
  static const char *const names[] = {"REQUEST_METHOD=", "REQUEST_URI=", "CONTENT_TYPE=", "CONTENT_LENGTH="};
  std::string body = f.size() == 5 ? f[4] : std::string();
  std::vector<std::string> texts;
  for (size_t i = 0; i < 4 && i < f.size(); i++) {
    if (f[i].empty()) continue;
    std::string value = (i == 3 && f[i] == "*") ? std::to_string(body.size()) : f[i];
    texts.push_back(names[i] + value);
  }
  std::vector<const char *> env;
  for (const std::string &t : texts) env.push_back(t.c_str());
  env.push_back(nullptr);

  redis_io_new_request(rio);
  RestMemoryRequest m(env.data(), body.data(), body.size());
  RestRequest *req = m.req();
  RestResult result = rest_handle_request(req);

  FUZZ_CHECK(req->json_in == nullptr);
  FUZZ_CHECK(req->json_out == nullptr);
  FUZZ_CHECK(req->error_text == nullptr);
  check_reply(result, m.out());

  /* No request creates nodes in the built-in tree (no row allows POST),
   * and the list must stay whole in both directions. */
  size_t count = 0;
  for (RestNode *n = node_list.next; n != &node_list; n = n->next) {
    FUZZ_CHECK(n->next->prev == n);
    FUZZ_CHECK(++count <= NODE_COUNT);
  }
  FUZZ_CHECK(count == NODE_COUNT);
  return 0;
}
