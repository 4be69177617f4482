/* FastCGI 1.0 records: the wire format, and the reader that turns what a
 * web server sends a responder into request events. The reader does no
 * I/O: it is fed bytes in any chunking, and every length a peer declares is
 * checked against its bound before anything is allocated or copied.
 * Failures: sticky in the reader: the first FastcgiError stops it
 * (FASTCGI_EV_ERROR) and stays. */
#ifndef VUMOQ_FASTCGI_RECORD_H
#define VUMOQ_FASTCGI_RECORD_H

#include <stddef.h>
#include <stdint.h>

enum {
  FASTCGI_VERSION_1 = 1,
  FASTCGI_HEADER_LEN = 8,
  FASTCGI_CONTENT_MAX = 65535,
  /* Record types. */
  FASTCGI_BEGIN_REQUEST = 1,
  FASTCGI_ABORT_REQUEST = 2,
  FASTCGI_END_REQUEST = 3,
  FASTCGI_PARAMS = 4,
  FASTCGI_STDIN = 5,
  FASTCGI_STDOUT = 6,
  FASTCGI_STDERR = 7,
  FASTCGI_DATA = 8,
  FASTCGI_GET_VALUES = 9,
  FASTCGI_GET_VALUES_RESULT = 10,
  FASTCGI_UNKNOWN_TYPE = 11,
  /* Roles, the begin record's flag, protocol statuses. */
  FASTCGI_RESPONDER = 1,
  FASTCGI_KEEP_CONN = 1,
  FASTCGI_REQUEST_COMPLETE = 0,
  FASTCGI_CANT_MPX_CONN = 1,
  FASTCGI_UNKNOWN_ROLE = 3,
  /* What one parameter costs beyond its name and value: each of its two
   * lengths is counted with this much more, for the entry's bookkeeping. */
  FASTCGI_PARAM_COST = 16,
  /* The default bound on what the parameters of one request declare in
   * all (names, values and FASTCGI_PARAM_COST for each length). A web
   * server sends a few KiB. */
  FASTCGI_PARAMS_BOUND = 4 << 20,
};

/* The names a GET_VALUES record may ask about, as bits. */
enum {
  FASTCGI_ASK_MAX_CONNS = 1,
  FASTCGI_ASK_MAX_REQS = 2,
  FASTCGI_ASK_MPXS_CONNS = 4,
};

/* Writes a record header for `content_len` bytes of content and `pad`
 * bytes of padding. */
void fastcgi_header(unsigned char *h, int type, unsigned id, size_t content_len, unsigned pad);
/* The GET_VALUES_RESULT record (header included) that answers the names in
 * `asked`, each once, into `out` (at least FASTCGI_VALUES_RESULT_MAX
 * bytes); returns its length. */
enum { FASTCGI_VALUES_RESULT_MAX = 80 };
size_t fastcgi_values_result(unsigned char *out, unsigned asked);
/* An END_REQUEST record (16 bytes). */
void fastcgi_end_request(unsigned char *out, unsigned id, uint32_t app_status, int protocol_status);

enum FastcgiEventType {
  FASTCGI_EV_MORE = 0,    /* every byte fed was taken: feed more */
  FASTCGI_EV_BEGIN,       /* id, role, flags */
  FASTCGI_EV_PARAM,       /* name and value: valid until the next call */
  FASTCGI_EV_PARAMS_END,  /* fastcgi_reader_params() holds them all now */
  FASTCGI_EV_STDIN,       /* data and len: body bytes, inside the bytes fed */
  FASTCGI_EV_STDIN_END,   /* the request has arrived whole */
  FASTCGI_EV_ABORT,       /* the web server abandons the request */
  FASTCGI_EV_GET_VALUES,  /* asked: the FASTCGI_ASK_ bits of the names asked */
  FASTCGI_EV_UNKNOWN,     /* a management record of type `record_type` */
  FASTCGI_EV_CANT_MPX,    /* id: a second request begun on the connection */
  FASTCGI_EV_ERROR,       /* error: the connection must end */
};

enum FastcgiError {
  FASTCGI_OK = 0,
  FASTCGI_ERR_VERSION,      /* a record of another protocol version */
  FASTCGI_ERR_ID_ZERO,      /* a request's record with request id 0 */
  FASTCGI_ERR_BEGIN_LENGTH, /* a begin record of another length than 8 */
  FASTCGI_ERR_ORDER,        /* a record that the request's state does not allow */
  FASTCGI_ERR_PARAMS_BOUND, /* the parameters declared more than the bound */
  FASTCGI_ERR_PAIR_CUT,     /* a name-value pair cut short by the end of its stream */
  FASTCGI_ERR_NO_MEMORY,
};

struct FastcgiEvent {
  int type;
  unsigned id;
  int role, flags;
  int record_type;
  unsigned asked;
  int error;
  const char *data; /* STDIN: body bytes; PARAM: the name */
  size_t len;
  const char *value; /* PARAM */
  size_t value_len;
};

/* A stream of name-value pairs as it is read: the request's parameters,
 * or the names a management record asks about. */
struct FastcgiPairs {
  int stage;
  unsigned char lenbuf[4];
  unsigned len_have;
  uint32_t name_len, value_len, have;
  size_t declared; /* lengths declared so far, with their cost */
};

/* The reader's whole state. The parameters of the request under way are
 * kept as "NAME=value" texts, NUL-terminated, in one store that it grows
 * up to the bound; fastcgi_reader_params() gives them as a NULL-terminated
 * list once they have all arrived. */
struct FastcgiReader {
  size_t params_bound;
  int error;
  /* The record being read. */
  int state, mode;
  unsigned char head[FASTCGI_HEADER_LEN];
  unsigned head_len;
  int rtype;
  unsigned rid;
  size_t content_len, content_left, pad_left;
  unsigned char begin[8];
  unsigned begin_len;
  /* The request under way: id 0 for none. */
  unsigned id;
  int phase;
  FastcgiPairs params, values;
  /* GET_VALUES: the start of the name being read, and what was asked. */
  char asked_name[16];
  unsigned asked;
  /* The parameter store. */
  char *store;
  size_t store_cap, store_used;
  size_t entry_start;
  size_t count;
  char **envp;
  size_t envp_cap;
};

void fastcgi_reader_init(FastcgiReader *r, size_t params_bound);
/* Releases the store; the reader may be initialised again. */
void fastcgi_reader_free(FastcgiReader *r);
/* Takes bytes from `data` (`len` of them) up to the next event and stores
 * it in *ev; *used receives how many it took. FASTCGI_EV_MORE means all
 * were taken. After FASTCGI_EV_ERROR every call gives the error again. */
int fastcgi_reader_next(FastcgiReader *r, const char *data, size_t len, size_t *used, FastcgiEvent *ev);
/* The request's parameters, after FASTCGI_EV_PARAMS_END. */
char **fastcgi_reader_params(FastcgiReader *r);
/* The request is over (answered, refused or abandoned): its later records
 * are passed over, and the next begin record starts a new one. */
void fastcgi_reader_end_request(FastcgiReader *r);
/* What an error code means, for the log. */
const char *fastcgi_error_text(int error);

/* The other direction: a responder's reply as the web server reads it
 * (the CGI bridge; the tests' in-memory requests). Records of other
 * requests and management answers are passed over. */
enum FastcgiReplyEventType {
  FASTCGI_REPLY_MORE = 0,
  FASTCGI_REPLY_STDOUT, /* data and len, inside the bytes fed */
  FASTCGI_REPLY_STDERR,
  FASTCGI_REPLY_END,    /* app_status and protocol_status */
  FASTCGI_REPLY_ERROR,  /* not a FastCGI reply */
};

struct FastcgiReplyEvent {
  int type;
  const char *data;
  size_t len;
  uint32_t app_status;
  int protocol_status;
};

struct FastcgiReplyReader {
  unsigned id;
  bool error;
  bool in_content;
  unsigned char head[FASTCGI_HEADER_LEN];
  unsigned head_len;
  int rtype;
  unsigned rid;
  size_t content_left, pad_left;
  unsigned char end[8];
  unsigned end_len;
};

void fastcgi_reply_init(FastcgiReplyReader *r, unsigned id);
int fastcgi_reply_next(FastcgiReplyReader *r, const char *data, size_t len, size_t *used, FastcgiReplyEvent *ev);

#endif
