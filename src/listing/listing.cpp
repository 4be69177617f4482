/* Shared machinery of the store-backed resources. */
#include "listing/listing.h"

#include <stdarg.h>

#include "json/json_util.h"
#include "base/conv.h"
#include "base/log.h"
#include "platform/monotonic.h"
#include "rest/rest_output.h"

#define BW_UP_CMD "GET settings:bw:up"
#define BW_DOWN_CMD "GET settings:bw:down"
static const char CMD_BW_UP[] = BW_UP_CMD;
static const char CMD_BW_DOWN[] = BW_DOWN_CMD;

/* The two limits from `read`, which gives each command's text answer. */
template <class Read>
static int bw_limits_take(Read read, int32_t *up, int32_t *down) {
  if (up) *up = 0;
  if (down) *down = 0;
  const char *v = nullptr;
  if (read(0, CMD_BW_UP, &v) != 0 || !v) return -1;
  /* Converted before the next read releases the text. */
  if (up) *up = conv_atoi32(v);
  if (read(1, CMD_BW_DOWN, &v) != 0 || !v) return -1;
  if (down) *down = conv_atoi32(v);
  return 0;
}

int bw_limits_get(RedisIo *store, int32_t *up, int32_t *down) {
  /* Literal formats: a command text is never a format built at run time. */
  return bw_limits_take(
      [store](size_t i, const char *, const char **v) {
        return i == 0 ? redis_io_cmd_str(store, v, BW_UP_CMD) : redis_io_cmd_str(store, v, BW_DOWN_CMD);
      },
      up, down);
}

size_t bw_limits_queue(RedisPipe *pipe) {
  size_t first = pipe->append(CMD_BW_UP);
  pipe->append(CMD_BW_DOWN);
  return first;
}

int bw_limits_read(RedisPipe *pipe, size_t first, int32_t *up, int32_t *down) {
  return bw_limits_take(
      [pipe, first](size_t i, const char *cmd, const char **v) { return redis_io_read_str(pipe, first + i, v, cmd); },
      up, down);
}

/* What the query of a flow or node listing names, found in the store. */
enum ListingLookup {
  LISTING_FOUND = 0,
  LISTING_UNKNOWN = 1,       /* nothing by that name: the empty listing */
  LISTING_STORE_FAILED = -1, /* the store gave no answer */
};

/* The MAC stored for the address `ip` ("GET nodedb:ip:<ip>:mac"), copied
 * into *mac: the store client's text goes with its next read. */
static ListingLookup listing_mac_of_ip(RedisIo *store, const char *ip, std::string *mac) {
  const char *v = nullptr;
  if (redis_io_cmd_str(store, &v, "GET nodedb:ip:%s:mac", ip) != 0) return LISTING_STORE_FAILED;
  if (!v) return LISTING_UNKNOWN;
  *mac = v;
  return LISTING_FOUND;
}

RestResult listing_query_mac(RestRequest *req, RestQuery *query, const char *listing,
                             std::initializer_list<const char *> names, std::string *copy, const char **mac) {
  *mac = nullptr;
  if (char *ip = query->param("ip")) {
    ListingLookup found = listing_mac_of_ip(req->store, ip, copy);
    if (found == LISTING_STORE_FAILED) return rest_store_failure(req);
    if (found == LISTING_UNKNOWN) return listing_reply_empty(req, listing);
    *mac = copy->c_str();
    return REST_OK;
  }
  for (const char *name : names)
    if ((*mac = query->param(name))) break;
  return REST_OK;
}

int listing_sort(RedisIo *store, RedisTextList *listing, const char *cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int rc = redis_io_vcmd_texts(store, listing, cmd, ap);
  va_end(ap);
  return rc == 0 ? 0 : -1;
}

RestResult listing_reply_empty(RestRequest *req, const char *name) {
  JsonPtr out(json_object());
  json_object_set_new(out.get(), name, json_array());
  req->json_out = out.release();
  return REST_OK_JSON;
}

size_t ListingItems::count() const { return one ? 1 : listing->count(); }

const char *ListingItems::at(size_t i) const { return one ? one : listing->at(i); }

bool listing_stopped(RestRequest *req) {
  RedisIo *store = req->store;
  if (redis_io_failed(store)) return true;
  if (fastcgi_request_gone(&req->fcgi_req)) {
    /* No one takes the rest: what is in flight is drained, and the
     * connection reset (the listing's result is REST_CUT_SHORT). */
    log_notice("Listing stopped: the web server has gone\n");
    return true;
  }
  if (req->deadline_ms <= 0 || monotonic_ms() < req->deadline_ms) return false;
  log_warning("Listing stopped: the request's deadline passed\n");
  redis_io_fail(store, REDIS_IO_DEADLINE);
  return true;
}

void JsonListingWriter::start() {
  started_ = true;
  FastcgiStream *out = req_->fcgi_req.out;
  rest_output_json_header(out);
  fastcgi_printf(out, "{\"%s\":[", name_);
}

RestResult JsonListingWriter::finish() {
  if (redis_io_failed(req_->store)) {
    if (!started_) return rest_store_failure(req_);
    return REST_CUT_SHORT;
  }
  /* Once the web server has gone (a failed write, or its abort) the reply
   * ends as a broken one: no end of the request, the connection reset. */
  if (fastcgi_request_gone(&req_->fcgi_req)) return REST_CUT_SHORT;
  if (!started_) start();
  fastcgi_write(req_->fcgi_req.out, "]}", 2);
  return REST_OK;
}

JsonStream *JsonListingWriter::item_begin() {
  if (!started_) start();
  if (!first_) fastcgi_putc(req_->fcgi_req.out, ',');
  first_ = false;
  json_stream_init_fastcgi(&stream_, req_->fcgi_req.out);
  return &stream_;
}

void JsonListingWriter::item_end() { json_stream_flush(&stream_); }
