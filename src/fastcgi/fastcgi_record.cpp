/* FastCGI 1.0 records: header and answer records, and the responder's reader. */
#include "fastcgi/fastcgi_record.h"

#include <stdlib.h>
#include <string.h>

// Writes FastCGI records into caller-supplied buffers and parses both directions of the protocol
// without doing I/O. The request reader is a resumable state machine: fastcgi_reader_next moves
// through header, content and padding, header_done chooses a mode for the record, pairs() cuts out
// names and values, and content_end turns a finished record into an event. All progress lives in
// FastcgiReader, so a chunk may end at any byte. An event stops the loop early, and the caller
// comes back with the bytes that were not taken. The reply reader works the same way with a
// smaller state of its own.
void fastcgi_header(unsigned char *h, int type, unsigned id, size_t content_len, unsigned pad) {
  h[0] = FASTCGI_VERSION_1;
  h[1] = (unsigned char)type;
  h[2] = (unsigned char)(id >> 8);
  h[3] = (unsigned char)id;
  h[4] = (unsigned char)(content_len >> 8);
  h[5] = (unsigned char)content_len;
  h[6] = (unsigned char)pad;
  h[7] = 0;
}

// Eight bytes of content after an eight-byte header need no padding. The application status goes
// out high byte first whatever the host's order: 0x01020304 becomes 01 02 03 04.
void fastcgi_end_request(unsigned char *out, unsigned id, uint32_t app_status, int protocol_status) {
  fastcgi_header(out, FASTCGI_END_REQUEST, id, 8, 0);
  unsigned char *b = out + FASTCGI_HEADER_LEN;
  b[0] = (unsigned char)(app_status >> 24);
  b[1] = (unsigned char)(app_status >> 16);
  b[2] = (unsigned char)(app_status >> 8);
  b[3] = (unsigned char)app_status;
  b[4] = (unsigned char)protocol_status;
  b[5] = b[6] = b[7] = 0;
}

namespace {

/* The daemon serves one connection and one request at a time. */
const struct {
  unsigned bit;
  const char *name;
  // One character, because fastcgi_values_result writes a value length of 1 for every entry; a
  // longer value needs a change there too.
  char value;
} known_values[] = {
    {FASTCGI_ASK_MAX_CONNS, "FCGI_MAX_CONNS", '1'},
    {FASTCGI_ASK_MAX_REQS, "FCGI_MAX_REQS", '1'},
    {FASTCGI_ASK_MPXS_CONNS, "FCGI_MPXS_CONNS", '0'},
};

// Zero is the starting value of the phase, the state and the pair stage, because init and reset
// merely clear memory; keep the first enumerators first. A begin record leads to PARAMS, an empty
// PARAMS record to STDIN, and an empty STDIN record or an abort to DONE.
enum { PHASE_NONE, PHASE_PARAMS, PHASE_STDIN, PHASE_DONE };
enum { STATE_HEADER, STATE_CONTENT, STATE_PADDING };
/* What the content of the record being read is for. */
enum { MODE_SKIP, MODE_BEGIN, MODE_BEGIN_OTHER, MODE_ABORT, MODE_PARAMS, MODE_STDIN, MODE_VALUES, MODE_UNKNOWN };
// In wire order: both lengths come before the name and the value.
enum { PAIR_NAME_LEN, PAIR_VALUE_LEN, PAIR_NAME, PAIR_VALUE };

// The bytes of one fastcgi_reader_next call. Whoever advances pos limits the step by avail(), so
// pos stays at or below len and the subtraction cannot wrap.
struct Cursor {
  const unsigned char *data;
  size_t len, pos;
  size_t avail() const { return len - pos; }
};

// Makes the error permanent through r->error, which fastcgi_reader_next tests first. The event is
// cleared because content_end may already have filled some of its fields.
int fail(FastcgiReader *r, FastcgiEvent *ev, int error) {
  r->error = error;
  memset(ev, 0, sizeof *ev);
  ev->type = FASTCGI_EV_ERROR;
  ev->error = error;
  return FASTCGI_EV_ERROR;
}

/* Room for `more` bytes in the parameter store. The caller has checked
 * that everything stored stays within what was declared, and so within the
 * bound. */
bool store_reserve(FastcgiReader *r, size_t more) {
  size_t need = r->store_used + more;
  if (need <= r->store_cap) return true;
  size_t cap = r->store_cap ? r->store_cap * 2 : 4096;
  // The cap comes before the test against need, so the request is met in any case. With a bound of
  // 1000 the first allocation is 1000 bytes, not 4096.
  if (cap > r->params_bound) cap = r->params_bound;
  if (cap < need) cap = need;
  // The store may move here, which is why entries are remembered as offsets and why a PARAM
  // event's pointers do not outlive the next call. On failure the old store and its capacity stay
  // valid for fastcgi_reader_free.
  char *p = (char *)realloc(r->store, cap);
  if (!p) return false;
  r->store = p;
  r->store_cap = cap;
  return true;
}

// Entries are packed without alignment, so their length prefixes are copied bytewise. Host byte
// order is enough, as get_u32 is what reads them back.
void put_u32(char *p, uint32_t v) { memcpy(p, &v, sizeof v); }
uint32_t get_u32(const char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

/* An entry of the reader's own, "NAME=value". */
bool store_entry(FastcgiReader *r, const char *text) {
  size_t n = strlen(text);
  // FCGI_ROLE=RESPONDER takes 4 + 19 + 1 = 24 bytes that no peer declared. The bound still holds
  // once pairs follow: the first pair is charged 32 bytes beyond its text but stores 6, which
  // leaves 26 to spare.
  if (!store_reserve(r, 4 + n + 1)) return false;
  // Same layout as a parameter from the peer, so build_params can walk both alike; the prefix
  // leaves out the final NUL.
  put_u32(r->store + r->store_used, (uint32_t)n);
  memcpy(r->store + r->store_used + 4, text, n + 1);
  r->store_used += 4 + n + 1;
  r->count++;
  return true;
}

/* A length of a name-value pair is complete: counts it against the bound. */
bool declare(FastcgiReader *r, FastcgiPairs *p, uint32_t len) {
  // Charged per length, so twice per pair: REQUEST_METHOD=GET counts 14 + 16 + 3 + 16 = 49. Empty
  // pairs cost 32 as well, which limits how many of them a request can hold.
  p->declared += (size_t)len + FASTCGI_PARAM_COST;
  return len <= r->params_bound && p->declared <= r->params_bound;
}

void pairs_reset(FastcgiPairs *p) { memset(p, 0, sizeof *p); }

// Kept apart because a GET_VALUES record may arrive between two PARAMS records that split one
// pair; sharing the state would lose the half-read parameter.
FastcgiPairs *pairs_of(FastcgiReader *r) { return r->mode == MODE_VALUES ? &r->values : &r->params; }

/* Both lengths of a pair are known: sets up its entry. */
int pair_lengths_known(FastcgiReader *r, FastcgiPairs *p, FastcgiEvent *ev) {
  if (r->mode == MODE_VALUES) {
    /* A management record is one record: its pairs cannot go on in another. */
    if ((size_t)p->name_len + p->value_len > r->content_left) return fail(r, ev, FASTCGI_ERR_PAIR_CUT);
  } else {
    /* Length prefix, name, '=', value, NUL: within the pair's declared cost. */
    if (!store_reserve(r, 4 + (size_t)p->name_len + 1 + p->value_len + 1)) return fail(r, ev, FASTCGI_ERR_NO_MEMORY);
    r->entry_start = r->store_used;
    // Counts the '=' but not the NUL: for A=1 the prefix is 3 and the whole entry takes 8 bytes.
    put_u32(r->store + r->store_used, p->name_len + 1 + p->value_len);
    r->store_used += 4;
  }
  p->have = 0;
  p->stage = PAIR_NAME;
  return FASTCGI_EV_MORE;
}

int pair_complete(FastcgiReader *r, FastcgiPairs *p, FastcgiEvent *ev) {
  // Back to the first stage before anything else, so that mid_pair sees a pair boundary if the
  // stream ends here.
  p->stage = PAIR_NAME_LEN;
  if (r->mode == MODE_VALUES) {
    // asked_name holds the first 16 bytes of a name at most, so a longer one cannot be compared.
    // The longest known name, FCGI_MPXS_CONNS, has 15. A name asked twice sets the same bit again,
    // which keeps the answer's size fixed.
    if (p->name_len < sizeof r->asked_name) {
      for (const auto &k : known_values)
        if (strlen(k.name) == p->name_len && memcmp(k.name, r->asked_name, p->name_len) == 0) r->asked |= k.bit;
    }
    return FASTCGI_EV_MORE;
  }
  r->store[r->store_used++] = 0;
  r->count++;
  const char *entry = r->store + r->entry_start + 4;
  ev->type = FASTCGI_EV_PARAM;
  ev->id = r->id;
  ev->data = entry;
  // The name is followed by '=' in the store, not by a NUL, so readers of the event must use len.
  // The value does end in a NUL.
  ev->len = p->name_len;
  ev->value = entry + p->name_len + 1;
  ev->value_len = p->value_len;
  return FASTCGI_EV_PARAM;
}

/* The name is read whole: the value follows, or the pair is complete. */
int name_done(FastcgiReader *r, FastcgiPairs *p, FastcgiEvent *ev) {
  if (r->mode != MODE_VALUES) r->store[r->store_used++] = '=';
  p->stage = PAIR_VALUE;
  p->have = 0;
  // An empty value has no byte that would bring pairs() back to finish it, so the pair is
  // completed at once.
  return p->value_len > 0 ? FASTCGI_EV_MORE : pair_complete(r, p, ev);
}

/* Reads pair bytes from the record's content; an event when a pair is
 * complete or the reader failed. */
int pairs(FastcgiReader *r, Cursor *c, FastcgiEvent *ev) {
  FastcgiPairs *p = pairs_of(r);
  while (r->content_left && c->avail()) {
    if (p->stage == PAIR_NAME_LEN || p->stage == PAIR_VALUE_LEN) {
      unsigned char b = c->data[c->pos++];
      r->content_left--;
      uint32_t len;
      // The top bit selects the four-byte form on a length's first byte alone; later bytes may
      // have it clear, hence the test of len_have.
      if (p->len_have == 0 && !(b & 0x80)) {
        len = b;
      } else {
        p->lenbuf[p->len_have++] = b;
        if (p->len_have < 4) continue;
        // The marker bit is masked off, so 80 00 00 C8 gives 200 and the largest possible length
        // is 2^31 - 1.
        len = ((uint32_t)(p->lenbuf[0] & 0x7f) << 24) | ((uint32_t)p->lenbuf[1] << 16) |
              ((uint32_t)p->lenbuf[2] << 8) | p->lenbuf[3];
        p->len_have = 0;
      }
      // Checked as soon as the length is known, before pair_lengths_known reserves any room for
      // it.
      if (!declare(r, p, len)) return fail(r, ev, FASTCGI_ERR_PARAMS_BOUND);
      if (p->stage == PAIR_NAME_LEN) {
        p->name_len = len;
        p->stage = PAIR_VALUE_LEN;
        continue;
      }
      p->value_len = len;
      int e = pair_lengths_known(r, p, ev);
      if (e != FASTCGI_EV_MORE) return e;
      // An empty name must be finished here. If the content ended right after the lengths, the
      // loop would stop and mid_pair would take the pair for a cut one.
      if (p->name_len == 0 && (e = name_done(r, p, ev)) != FASTCGI_EV_MORE) return e;
      continue;
    }
    bool naming = p->stage == PAIR_NAME;
    uint32_t whole = naming ? p->name_len : p->value_len;
    // The step is the least of what the text still lacks, what the record still holds and what was
    // fed. A parameter may therefore continue in the next chunk or the next PARAMS record.
    size_t n = whole - p->have;
    if (n > r->content_left) n = r->content_left;
    if (n > c->avail()) n = c->avail();
    const unsigned char *src = c->data + c->pos;
    if (r->mode == MODE_VALUES) {
      // Bytes of a name past the buffer, and all values of a GET_VALUES record, are counted but
      // not kept.
      if (naming && p->have < sizeof r->asked_name) {
        size_t room = sizeof r->asked_name - p->have;
        memcpy(r->asked_name + p->have, src, n < room ? n : room);
      }
    } else {
      // No room is checked here: pair_lengths_known reserved the whole entry, including '=' and
      // NUL.
      memcpy(r->store + r->store_used, src, n);
      r->store_used += n;
    }
    c->pos += n;
    r->content_left -= n;
    p->have += (uint32_t)n;
    if (p->have < whole) continue;
    int e = naming ? name_done(r, p, ev) : pair_complete(r, p, ev);
    if (e != FASTCGI_EV_MORE) return e;
  }
  return FASTCGI_EV_MORE;
}

// len_have matters because a four-byte name length that is partly read still has the stage
// PAIR_NAME_LEN.
bool mid_pair(const FastcgiPairs *p) { return p->stage != PAIR_NAME_LEN || p->len_have != 0; }

bool build_params(FastcgiReader *r) {
  // Runs after the last parameter is stored, since pointers taken earlier could be left dangling
  // by a realloc. One slot more than count holds the terminating null.
  if (r->envp_cap < r->count + 1) {
    size_t cap = r->count + 1 < 64 ? 64 : r->count + 1;
    char **p = (char **)realloc(r->envp, cap * sizeof *p);
    if (!p) return false;
    r->envp = p;
    r->envp_cap = cap;
  }
  size_t at = 0;
  for (size_t i = 0; i < r->count; i++) {
    uint32_t n = get_u32(r->store + at);
    r->envp[i] = r->store + at + 4;
    // Steps over prefix, text and NUL: with A=1 first, the next entry starts at 4 + 3 + 1 = 8.
    at += 4 + (size_t)n + 1;
  }
  r->envp[r->count] = nullptr;
  return true;
}

/* The record's content is complete: the event it makes, if any. */
int content_end(FastcgiReader *r, int mode, size_t content_len, FastcgiEvent *ev) {
  r->state = STATE_PADDING;
  ev->id = r->rid;
  switch (mode) {
    case MODE_BEGIN:
      r->id = r->rid;
      r->phase = PHASE_PARAMS;
      // The store is reused from its start, so the previous request's parameter list is no longer
      // valid from here on.
      r->store_used = 0;
      r->count = 0;
      pairs_reset(&r->params);
      ev->type = FASTCGI_EV_BEGIN;
      ev->role = (r->begin[0] << 8) | r->begin[1];
      ev->flags = r->begin[2];
      /* The role comes first among the parameters, as FCGI_ROLE, as
       * responders have always shown it (the request line in the log). */
      if (ev->role == FASTCGI_RESPONDER && !store_entry(r, "FCGI_ROLE=RESPONDER")) return fail(r, ev, FASTCGI_ERR_NO_MEMORY);
      return ev->type;
    case MODE_BEGIN_OTHER:
      // The event carries the newcomer's id, while r->id and the phase stay with the request under
      // way.
      return ev->type = FASTCGI_EV_CANT_MPX;
    case MODE_ABORT:
      // The id stays set, so a further PARAMS or STDIN record of this request is an order error
      // until the caller calls fastcgi_reader_end_request.
      r->phase = PHASE_DONE;
      return ev->type = FASTCGI_EV_ABORT;
    case MODE_UNKNOWN:
      ev->record_type = r->rtype;
      return ev->type = FASTCGI_EV_UNKNOWN;
    case MODE_VALUES:
      // Catches a length cut off by the record's end; names and values that run past it were
      // refused in pair_lengths_known.
      if (mid_pair(&r->values)) return fail(r, ev, FASTCGI_ERR_PAIR_CUT);
      ev->asked = r->asked;
      return ev->type = FASTCGI_EV_GET_VALUES;
    case MODE_PARAMS:
      // A record with content is one piece of the stream. An empty one closes it, and just then
      // may a pair no longer be open.
      if (content_len > 0) return FASTCGI_EV_MORE;
      if (mid_pair(&r->params)) return fail(r, ev, FASTCGI_ERR_PAIR_CUT);
      if (!build_params(r)) return fail(r, ev, FASTCGI_ERR_NO_MEMORY);
      r->phase = PHASE_STDIN;
      return ev->type = FASTCGI_EV_PARAMS_END;
    case MODE_STDIN:
      if (content_len > 0) return FASTCGI_EV_MORE;
      r->phase = PHASE_DONE;
      return ev->type = FASTCGI_EV_STDIN_END;
    default:
      return FASTCGI_EV_MORE;
  }
}

/* The header is complete: what its record is, or the error it makes. */
int header_done(FastcgiReader *r, FastcgiEvent *ev) {
  const unsigned char *h = r->head;
  r->head_len = 0;
  if (h[0] != FASTCGI_VERSION_1) return fail(r, ev, FASTCGI_ERR_VERSION);
  r->rtype = h[1];
  r->rid = ((unsigned)h[2] << 8) | h[3];
  r->content_left = ((size_t)h[4] << 8) | h[5];
  // Kept beside content_left, which counts down to zero, so that content_end can tell an empty
  // record from one that has been read through.
  r->content_len = r->content_left;
  r->pad_left = h[6];
  int mode;
  if (r->rid == 0) {
    if (r->rtype == FASTCGI_GET_VALUES) {
      mode = MODE_VALUES;
      r->asked = 0;
      pairs_reset(&r->values);
    } else if (r->rtype >= FASTCGI_BEGIN_REQUEST && r->rtype <= FASTCGI_DATA) {
      return fail(r, ev, FASTCGI_ERR_ID_ZERO);
    } else {
      mode = MODE_UNKNOWN;
    }
  } else if (r->rtype == FASTCGI_BEGIN_REQUEST) {
    if (r->id == r->rid) return fail(r, ev, FASTCGI_ERR_ORDER);
    if (r->id != 0) {
      mode = MODE_BEGIN_OTHER;
    } else {
      // Must be checked before any content is read, because r->begin has room for exactly 8 bytes.
      if (r->content_left != 8) return fail(r, ev, FASTCGI_ERR_BEGIN_LENGTH);
      mode = MODE_BEGIN;
      r->begin_len = 0;
    }
  } else if (r->rid != r->id) {
    mode = MODE_SKIP; /* a record of no request under way */
  } else if (r->rtype == FASTCGI_ABORT_REQUEST) {
    // Tested ahead of the phases, so an abort is accepted at any point of the request.
    mode = MODE_ABORT;
  } else if (r->rtype == FASTCGI_PARAMS && r->phase == PHASE_PARAMS) {
    mode = MODE_PARAMS;
  } else if (r->rtype == FASTCGI_STDIN && r->phase == PHASE_STDIN) {
    mode = MODE_STDIN;
  } else {
    return fail(r, ev, FASTCGI_ERR_ORDER);
  }
  r->mode = mode;
  r->state = STATE_CONTENT;
  if (r->content_left == 0) return content_end(r, mode, 0, ev);
  return FASTCGI_EV_MORE;
}

}  // namespace

// Clears without freeing: a reader that still owns a store must go through fastcgi_reader_free
// first.
void fastcgi_reader_init(FastcgiReader *r, size_t params_bound) {
  memset(r, 0, sizeof *r);
  r->params_bound = params_bound;
}

void fastcgi_reader_free(FastcgiReader *r) {
  free(r->store);
  free(r->envp);
  r->store = nullptr;
  r->envp = nullptr;
  r->store_cap = r->envp_cap = 0;
}

// The strings point into the reader's store, so they must be used before the request is ended or
// another begins.
char **fastcgi_reader_params(FastcgiReader *r) { return r->envp; }

void fastcgi_reader_end_request(FastcgiReader *r) {
  // With id 0, header_done skips what still arrives for the old request and accepts the next begin
  // record.
  r->id = 0;
  r->phase = PHASE_NONE;
  r->store_used = 0;
  r->count = 0;
  /* One request's large parameters are not kept for the next. */
  if (r->store_cap > 64 * 1024) {
    size_t bound = r->params_bound;
    fastcgi_reader_free(r);
    r->params_bound = bound;
  }
}

int fastcgi_reader_next(FastcgiReader *r, const char *data, size_t len, size_t *used, FastcgiEvent *ev) {
  memset(ev, 0, sizeof *ev);
  Cursor c = {(const unsigned char *)data, len, 0};
  int e = FASTCGI_EV_MORE;
  // Takes no bytes, so *used is 0 on every call after the failing one.
  if (r->error) {
    e = fail(r, ev, r->error);
  } else {
    /* A record whose content ended with a STDIN or PARAM event makes its
     * own event now, even with no byte fed. */
    if (r->state == STATE_CONTENT && r->content_left == 0) e = content_end(r, r->mode, r->content_len, ev);
    if (r->state == STATE_PADDING && r->pad_left == 0) r->state = STATE_HEADER;
    while (e == FASTCGI_EV_MORE && c.avail()) {
      if (r->state == STATE_HEADER) {
        size_t n = FASTCGI_HEADER_LEN - r->head_len;
        if (n > c.avail()) n = c.avail();
        memcpy(r->head + r->head_len, c.data + c.pos, n);
        r->head_len += (unsigned)n;
        c.pos += n;
        if (r->head_len == FASTCGI_HEADER_LEN) e = header_done(r, ev);
      } else if (r->state == STATE_PADDING) {
        size_t n = r->pad_left < c.avail() ? r->pad_left : c.avail();
        r->pad_left -= n;
        c.pos += n;
      } else if (r->mode == MODE_STDIN) {
        size_t n = r->content_left < c.avail() ? r->content_left : c.avail();
        ev->type = e = FASTCGI_EV_STDIN;
        ev->id = r->id;
        // Points into the caller's buffer; the body is not gathered, and one record may give
        // several events.
        ev->data = data + c.pos;
        ev->len = n;
        c.pos += n;
        r->content_left -= n;
      } else if (r->mode == MODE_PARAMS || r->mode == MODE_VALUES) {
        e = pairs(r, &c, ev);
      } else {
        size_t n = r->content_left < c.avail() ? r->content_left : c.avail();
        if (r->mode == MODE_BEGIN) memcpy(r->begin + r->begin_len, c.data + c.pos, n), r->begin_len += (unsigned)n;
        c.pos += n;
        r->content_left -= n;
      }
      // Leaves before content_end could replace the error with another event.
      if (e == FASTCGI_EV_ERROR) break;
      /* A STDIN or PARAM event already stands; the record's end makes its
       * own event on the next call. */
      if (r->state == STATE_CONTENT && r->content_left == 0 && e == FASTCGI_EV_MORE)
        e = content_end(r, r->mode, r->content_len, ev);
      if (r->state == STATE_PADDING && r->pad_left == 0) r->state = STATE_HEADER;
    }
  }
  *used = c.pos;
  return e;
}

const char *fastcgi_error_text(int error) {
  switch (error) {
    case FASTCGI_ERR_VERSION: return "a record of another protocol version";
    case FASTCGI_ERR_ID_ZERO: return "a request record with request id 0";
    case FASTCGI_ERR_BEGIN_LENGTH: return "a begin record of the wrong length";
    case FASTCGI_ERR_ORDER: return "a record out of order";
    case FASTCGI_ERR_PARAMS_BOUND: return "parameters declared past the bound";
    case FASTCGI_ERR_PAIR_CUT: return "a parameter cut short";
    case FASTCGI_ERR_NO_MEMORY: return "no memory for the parameters";
    default: return "no error";
  }
}

size_t fastcgi_values_result(unsigned char *out, unsigned asked) {
  unsigned char *p = out + FASTCGI_HEADER_LEN;
  for (const auto &k : known_values) {
    if (!(asked & k.bit)) continue;
    size_t n = strlen(k.name);
    *p++ = (unsigned char)n;
    *p++ = 1;
    memcpy(p, k.name, n);
    p += n;
    *p++ = (unsigned char)k.value;
  }
  size_t content = (size_t)(p - out) - FASTCGI_HEADER_LEN;
  // Pads the content to a multiple of 8: 18 bytes get 6 and 51 get 5, so the answer to all three
  // names is 8 + 51 + 5 = 64 bytes.
  unsigned pad = (unsigned)(-content & 7);
  memset(p, 0, pad);
  fastcgi_header(out, FASTCGI_GET_VALUES_RESULT, 0, content, pad);
  return FASTCGI_HEADER_LEN + content + pad;
}

void fastcgi_reply_init(FastcgiReplyReader *r, unsigned id) {
  memset(r, 0, sizeof *r);
  r->id = id;
}

int fastcgi_reply_next(FastcgiReplyReader *r, const char *data, size_t len, size_t *used, FastcgiReplyEvent *ev) {
  memset(ev, 0, sizeof *ev);
  size_t pos = 0;
  int e = FASTCGI_REPLY_MORE;
  while (e == FASTCGI_REPLY_MORE && !r->error && pos < len) {
    size_t avail = len - pos;
    if (!r->in_content) {
      // pad_left is set along with the header but consumed once in_content is false again, that
      // is, after the content.
      if (r->pad_left) {
        size_t n = r->pad_left < avail ? r->pad_left : avail;
        r->pad_left -= n;
        pos += n;
        continue;
      }
      size_t n = FASTCGI_HEADER_LEN - r->head_len;
      if (n > avail) n = avail;
      memcpy(r->head + r->head_len, data + pos, n);
      r->head_len += (unsigned)n;
      pos += n;
      if (r->head_len < FASTCGI_HEADER_LEN) continue;
      r->head_len = 0;
      if (r->head[0] != FASTCGI_VERSION_1) {
        r->error = true;
        break;
      }
      r->rtype = r->head[1];
      r->rid = ((unsigned)r->head[2] << 8) | r->head[3];
      r->content_left = ((size_t)r->head[4] << 8) | r->head[5];
      r->pad_left = r->head[6];
      r->end_len = 0;
      r->in_content = true;
    } else {
      size_t n = r->content_left < avail ? r->content_left : avail;
      bool ours = r->rid == r->id;
      if (ours && (r->rtype == FASTCGI_STDOUT || r->rtype == FASTCGI_STDERR) && n) {
        ev->data = data + pos;
        ev->len = n;
        e = r->rtype == FASTCGI_STDOUT ? FASTCGI_REPLY_STDOUT : FASTCGI_REPLY_STDERR;
      } else if (ours && r->rtype == FASTCGI_END_REQUEST) {
        // Keeps the first 8 bytes of the end record's content; anything beyond is passed over.
        size_t k = sizeof r->end - r->end_len;
        memcpy(r->end + r->end_len, data + pos, n < k ? n : k);
        r->end_len += (unsigned)(n < k ? n : k);
      }
      pos += n;
      r->content_left -= n;
    }
    // Also reached in the same pass as the header, so an empty record ends without waiting for
    // another byte.
    if (r->in_content && r->content_left == 0) {
      r->in_content = false;
      if (r->rid == r->id && r->rtype == FASTCGI_END_REQUEST && e == FASTCGI_REPLY_MORE) {
        if (r->end_len < 8) {
          r->error = true;
          break;
        }
        const unsigned char *b = r->end;
        ev->app_status = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
        ev->protocol_status = b[4];
        e = FASTCGI_REPLY_END;
      }
    }
  }
  if (r->error) e = FASTCGI_REPLY_ERROR;
  *used = pos;
  return e;
}
