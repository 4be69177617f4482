/* Fuzz target: one request through the dispatcher and the resource handlers, from memory. */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "fuzz/fuzz_common.h"
#include "rest/rest_request.h"
#include "rest/rest_tree.h"
#include "rest/rest_memory.h"
#include "rest_handlers/rest_handlers.h"
#include "main/resources.h"

/* Input: REQUEST_METHOD, REQUEST_URI, CONTENT_TYPE and CONTENT_LENGTH, one
 * per line, then the body (everything after the fourth newline). An empty
 * line leaves that parameter out (the dispatcher reads a missing one as
 * ""). A CONTENT_LENGTH of "*" stands for the body's true length, so that
 * mutations of a body keep their request consistent; any other text is
 * passed on as it is, lies included. */

static const size_t NODE_COUNT = 22;

/* The dispatcher decides from CONTENT_LENGTH whether to take a body at all
 * and holds at most REST_BODY_MAX bytes of it, whatever length is announced
 * (up to 2 GiB): no allocation made while a request is handled may be
 * larger than that, with room for what the JSON library makes of it. */
static const size_t ALLOCATION_MAX = 2 * (size_t)REST_BODY_MAX;
static bool in_request = false;
static size_t largest_allocation = 0;

static void note_malloc(const volatile void *, size_t size) {
  if (in_request && size > largest_allocation) largest_allocation = size;
}
static void note_free(const volatile void *) {}

/* Resources that run commands answer with a fixed text instead: a fuzzer
 * must never start processes. */
static RestResult command_stub(RestRequest *req, RestNode *) {
  fastcgi_printf(req->fcgi_req.out, "Content-type: text/plain\r\n\r\ncommand not run\r\n");
  return REST_OK;
}

static bool runs_commands(RestHandler fn) {
  return fn == rest_handler_debug_cmd || fn == rest_handler_versions || fn == rest_handler_tovex_status ||
         fn == rest_handler_flow_events || fn == rest_handler_brakk || fn == rest_handler_meriko;
}

/* Resources that only talk to the store, and the default listing. */
static bool store_only(RestHandler fn) {
  return fn == nullptr || fn == rest_handler_flows || fn == rest_handler_nodes || fn == rest_handler_rates ||
         fn == rest_handler_bw_config || fn == rest_handler_global || fn == rest_handler_policies ||
         fn == rest_handler_blocked || fn == rest_handler_zones || fn == rest_handler_health;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free);
  fuzz_settings_quiet();
  fuzz_store_unreachable();
  resources_tree_init();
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

static bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c && strchr("!#$%&'*+-.^_`|~", c));
}

/* The status a result stands for, as the web server sends it on; 0 where
 * several are right (a handler's own reply). */
static int status_of(RestResult result) {
  switch (result) {
    case REST_OK_JSON: return 200;
    case REST_INVALID_REQUEST: return 404;
    case REST_METHOD_NOT_ALLOWED: return 405;
    case REST_SERVER_ERROR: return 500;
    case REST_BAD_INPUT:
    case REST_BAD_REQUEST: return 400;
    default: return 0;
  }
}

/* What every reply of the dispatcher must look like, whatever came in: one
 * header block of "Name: value" lines, closed by an empty line, with one
 * content type and at most one status line whose code a web server passes
 * on (three digits from 200 to 599 and a reason; none means 200), then the
 * body. A JSON reply is exactly one object. */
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
  size_t head_end = out.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  int status = 200;
  int status_lines = 0;
  int content_types = 0;
  bool json = false;
  for (size_t pos = 0; pos < head_end + 2;) {
    size_t eol = out.find("\r\n", pos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 2;
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string::npos && colon > 0);
    for (size_t i = 0; i < colon; i++) FUZZ_CHECK(is_token_char(line[i]));
    std::string name = line.substr(0, colon), value = line.substr(colon + 2);
    if (name == "Status") {
      FUZZ_CHECK(++status_lines == 1);
      FUZZ_CHECK(value.size() > 4 && value[3] == ' ');
      for (size_t i = 0; i < 3; i++) FUZZ_CHECK(value[i] >= '0' && value[i] <= '9');
      status = atoi(value.substr(0, 3).c_str());
      FUZZ_CHECK(status >= 200 && status <= 599);
    } else if (name == "Content-type") {
      FUZZ_CHECK(++content_types == 1);
      FUZZ_CHECK(!value.empty());
      json = value == "application/json";
    }
  }
  FUZZ_CHECK(content_types == 1);
  if (status_of(result)) FUZZ_CHECK(status == status_of(result));
  if (json) {
    json_error_t err;
    json_t *doc = json_loadb(out.data() + head_end + 4, out.size() - head_end - 4, 0, &err);
    FUZZ_CHECK(doc != nullptr);
    FUZZ_CHECK(json_is_object(doc));
    /* Every JSON error reply says what went wrong. */
    if (status != 200) FUZZ_CHECK(json_is_string(json_object_get(doc, "error")));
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
  RestMemoryRequest m(env.data(), body.data(), body.size(), 0, rio);
  RestRequest *req = m.req();
  largest_allocation = 0;
  in_request = true;
  RestResult result = rest_handle_request(req);
  in_request = false;
  FUZZ_CHECK(largest_allocation <= ALLOCATION_MAX);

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
