/* Store answers without a heap object per element: an arena for a batch's
 * answers, and the packed texts of a listing's answer. */
#include "redis_io/redis_reply_arena.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "main/log.h"
#include "main/vq_assert.h"
#include "redis_io/redis_compat.h"
#include "redis_io/redis_read.h"

static const size_t ALIGN = sizeof(long long) > sizeof(void *) ? sizeof(long long) : sizeof(void *);

struct ReplyArena::Block {
  Block *next;
  size_t size;
  /* The memory follows, aligned as ALIGN. */
  char *data() { return (char *)this + HEADER; }
  static const size_t HEADER = (sizeof(Block *) + sizeof(size_t) + ALIGN - 1) / ALIGN * ALIGN;
};

ReplyArena::~ReplyArena() {
  for (Block *b = first_; b;) {
    Block *next = b->next;
    free(b);
    b = next;
  }
}

void *ReplyArena::alloc(size_t size) {
  size = (size + ALIGN - 1) / ALIGN * ALIGN;
  if (size == 0) size = ALIGN;
  if (cur_ && cur_->size - used_ >= size) {
    void *p = cur_->data() + used_;
    used_ += size;
    return p;
  }
  /* The following blocks, released by a reset, serve again when they are
   * large enough; one that is not is freed, so that the arena does not
   * keep growing. */
  Block **link = cur_ ? &cur_->next : &first_;
  while (*link && (*link)->size < size) {
    Block *small = *link;
    *link = small->next;
    free(small);
  }
  Block *b = *link;
  if (!b) {
    const size_t want = size > block_ ? size : block_;
    if (want > (size_t)-1 - Block::HEADER) return nullptr;
    b = (Block *)malloc(Block::HEADER + want);
    if (!b) return nullptr;
    b->next = nullptr;
    b->size = want;
    *link = b;
  }
  cur_ = b;
  used_ = size;
  return b->data();
}

void ReplyArena::reset(Mark m) {
  cur_ = (Block *)m.block;
  used_ = m.used;
}

/* The answer builders over an arena: the library's own (hiredis.c) with
 * every allocation taken from the arena in the reader's private data, and
 * nothing to free. */
static redisReply *arena_reply(const redisReadTask *task, int type) {
  redisReply *r = (redisReply *)((ReplyArena *)task->privdata)->alloc(sizeof *r);
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->type = type;
  if (task->parent) ((redisReply *)task->parent->obj)->element[task->idx] = r;
  return r;
}

static void *arena_string(const redisReadTask *task, char *str, size_t len) {
  char *buf = (char *)((ReplyArena *)task->privdata)->alloc(len + 1);
  if (!buf) return nullptr;
  memcpy(buf, str, len);
  buf[len] = 0;
  redisReply *r = arena_reply(task, task->type);
  if (!r) return nullptr;
  r->str = buf;
  r->len = len;
  return r;
}

static void *arena_array(const redisReadTask *task, size_t elements) {
  /* A count whose pointers would not fit the address space (a 32-bit
   * one) is refused, as the library's calloc refuses it. */
  if (elements > (size_t)-1 / sizeof(redisReply *)) return nullptr;
  redisReply **element = nullptr;
  if (elements > 0) {
    element = (redisReply **)((ReplyArena *)task->privdata)->alloc((size_t)elements * sizeof *element);
    if (!element) return nullptr;
    memset(element, 0, (size_t)elements * sizeof *element);
  }
  redisReply *r = arena_reply(task, REDIS_REPLY_ARRAY);
  if (!r) return nullptr;
  r->element = element;
  r->elements = (size_t)elements;
  return r;
}

static void *arena_integer(const redisReadTask *task, long long value) {
  redisReply *r = arena_reply(task, REDIS_REPLY_INTEGER);
  if (r) r->integer = value;
  return r;
}

static void *arena_nil(const redisReadTask *task) { return arena_reply(task, REDIS_REPLY_NIL); }

static void arena_free(void *) {}

static const redisReplyObjectFunctions *const arena_functions =
    &RedisResp2Functions<arena_string, arena_array, arena_integer, arena_nil, arena_free>::table;

ReplyArenaScope::ReplyArenaScope(redisReader *reader, ReplyArena *arena)
    : reader_(reader),
      kept_(reader_ ? redis_compat_builders(reader_) : RedisReaderBuilders{nullptr, nullptr}) {
  /* An answer the library began stays its own, to be freed its way. */
  if (reader_ && redis_compat_reader_busy(reader_)) reader_ = nullptr;
  if (!reader_) return;
  redis_compat_set_builders(reader_, arena_functions, arena);
}

ReplyArenaScope::~ReplyArenaScope() {
  if (!reader_) return;
  /* The part of an answer that a broken connection left in the reader is
   * the arena's: the library would free it with its own builders. */
  redis_compat_reader_forget(reader_);
  redis_compat_set_builders(reader_, kept_.fn, kept_.privdata);
}

redisReply *redis_reply_copy(const redisReply *r) {
  if (!r) return nullptr;
  redisReply *c = (redisReply *)calloc(1, sizeof *c);
  if (!c) return nullptr;
  c->type = r->type;
  c->integer = r->integer;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      c->str = (char *)malloc(r->len + 1);
      if (!c->str) break;
      memcpy(c->str, r->str, r->len + 1);
      c->len = r->len;
      return c;
    case REDIS_REPLY_ARRAY:
      c->elements = r->elements;
      if (r->elements == 0) return c;
      c->element = (redisReply **)calloc(r->elements, sizeof *c->element);
      if (!c->element) break;
      for (size_t i = 0; i < r->elements; i++)
        if (r->element[i] && !(c->element[i] = redis_reply_copy(r->element[i]))) {
          freeReplyObject(c);
          return nullptr;
        }
      return c;
    default:
      return c;
  }
  freeReplyObject(c);
  return nullptr;
}

/* An element's offset that stands for no text. */
static const uint32_t NO_TEXT = (uint32_t)-1;

const redisReplyObjectFunctions *RedisTextList::functions() {
  return &RedisResp2Functions<create_string, create_array, create_integer, create_nil, free_object>::table;
}

void redis_text_list_attach(redisContext *ctx) {
  redis_compat_set_builders(redis_compat_reader(ctx), RedisTextList::functions(), nullptr);
}

RedisTextList::~RedisTextList() {
  clear();
  free(texts_);
  free(offsets_);
}

void RedisTextList::clear() {
  /* The rest of an answer not read to the end would be taken for the
   * next one's. */
  if (!done_ && link_ && *link_) {
    redisFree(*link_);
    *link_ = nullptr;
  }
  link_ = nullptr;
  done_ = true;
  reply_ = nullptr;
  arena_.reset(ReplyArena::Mark{nullptr, 0});
  texts_len_ = 0;
  base_ = have_ = 0;
  failed_ = false;
}

bool RedisTextList::append(const char *text, size_t len) {
  if (len >= NO_TEXT - texts_len_) return false;
  if (texts_len_ + len + 1 > texts_cap_) {
    size_t cap = texts_cap_ ? texts_cap_ : 4096;
    while (cap < texts_len_ + len + 1) cap *= 2;
    char *t = (char *)realloc(texts_, cap);
    if (!t) return false;
    texts_ = t;
    texts_cap_ = cap;
  }
  memcpy(texts_ + texts_len_, text, len);
  texts_[texts_len_ + len] = 0;
  texts_len_ += len + 1;
  return true;
}

/* An element of the answer: its text (NULL for none) packed; anything
 * inside an element that is an array is left out. The library only needs
 * an object that is not NULL back. */
void *RedisTextList::element(const redisReadTask *task, const char *text, size_t len) {
  if (task->parent->parent) return &placeholder_;
  const size_t i = (size_t)task->idx - base_;
  if (i >= offsets_cap_) {
    size_t cap = offsets_cap_ ? offsets_cap_ * 2 : 256;
    while (cap <= i) cap *= 2;
    uint32_t *o = cap <= (size_t)-1 / sizeof *o ? (uint32_t *)realloc(offsets_, cap * sizeof *o) : nullptr;
    if (!o) {
      failed_ = true;
      return nullptr;
    }
    offsets_ = o;
    offsets_cap_ = cap;
  }
  uint32_t at = NO_TEXT;
  if (text) {
    at = (uint32_t)texts_len_;
    if (!append(text, len)) {
      failed_ = true;
      return nullptr;
    }
  }
  offsets_[i] = at;
  have_ = (size_t)task->idx + 1;
  return &placeholder_;
}

void *RedisTextList::create_string(const redisReadTask *task, char *str, size_t len) {
  RedisTextList *list = (RedisTextList *)task->privdata;
  if (!list) return nullptr;
  if (task->parent) return list->element(task, str, len);
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  return list->reply_ = (redisReply *)arena_string(&own, str, len);
}

void *RedisTextList::create_array(const redisReadTask *task, size_t elements) {
  RedisTextList *list = (RedisTextList *)task->privdata;
  if (!list) return nullptr;
  if (task->parent) return list->element(task, nullptr, 0);
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  redisReply *r = (redisReply *)arena_array(&own, 0);
  if (r) r->elements = elements;
  return list->reply_ = r;
}

void *RedisTextList::create_integer(const redisReadTask *task, long long value) {
  RedisTextList *list = (RedisTextList *)task->privdata;
  if (!list) return nullptr;
  char text[24];
  const int n = snprintf(text, sizeof text, "%lld", value);
  if (task->parent) return list->element(task, text, (size_t)n);
  /* Its text, as redis_io_get_item writes it, is the one element's. */
  if (!list->append(text, (size_t)n)) return nullptr;
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  return list->reply_ = (redisReply *)arena_integer(&own, value);
}

void *RedisTextList::create_nil(const redisReadTask *task) {
  RedisTextList *list = (RedisTextList *)task->privdata;
  if (!list) return nullptr;
  if (task->parent) return list->element(task, nullptr, 0);
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  return list->reply_ = (redisReply *)arena_nil(&own);
}

void RedisTextList::fail() {
  if (failed_flag_) *failed_flag_ = 1;
  if (link_ && *link_) {
    redisFree(*link_);
    *link_ = nullptr;
  }
  link_ = nullptr;
  done_ = true;
}

/* One read from the connection, and the elements it completes. */
bool RedisTextList::pull() {
  if (done_) return false;
  redisContext *c = link_ ? *link_ : nullptr;
  void *r = nullptr;
  if (!c || redis_compat_error(c) || !redis_io_read_more(c) ||
      redisReaderGetReply(redis_compat_reader(c), &r) != REDIS_OK || failed_) {
    fail();
    return false;
  }
  if (r) {
    redis_compat_set_privdata(redis_compat_reader(c), nullptr);
    link_ = nullptr;
    done_ = true;
  }
  return true;
}

int RedisTextList::begin(redisContext **link, int *failed) {
  clear();
  redisContext *c = *link;
  link_ = link;
  failed_flag_ = failed;
  done_ = false;
  redis_compat_set_privdata(redis_compat_reader(c), this);
  int written = 0;
  while (!written)
    if (redisBufferWrite(c, &written) != REDIS_OK) {
      fail();
      return REDIS_ERR;
    }
  while (!reply_ && pull()) {
  }
  return reply_ ? REDIS_OK : REDIS_ERR;
}

int RedisTextList::parse(const char *wire, size_t len) {
  clear();
  redisReader *reader = redis_compat_reader_create(functions());
  if (!reader) return -1;
  redis_compat_set_privdata(reader, this);
  void *r = nullptr;
  int rc = redisReaderFeed(reader, wire, len) == REDIS_OK && redisReaderGetReply(reader, &r) == REDIS_OK && r &&
                   !failed_
               ? 0
               : -1;
  redisReaderFree(reader);
  if (rc != 0) clear();
  return rc;
}

/* Lets go of the elements before `first`. */
void RedisTextList::drop_before(size_t first) {
  if (first <= base_) return;
  if (first > have_) first = have_;
  const size_t n = first - base_, kept = have_ - first;
  size_t from = texts_len_;
  for (size_t k = 0; k < kept; k++)
    if (offsets_[n + k] != NO_TEXT) {
      from = offsets_[n + k];
      break;
    }
  memmove(texts_, texts_ + from, texts_len_ - from);
  texts_len_ -= from;
  for (size_t k = 0; k < kept; k++) offsets_[k] = offsets_[n + k] == NO_TEXT ? NO_TEXT : offsets_[n + k] - (uint32_t)from;
  base_ = first;
}

size_t RedisTextList::count() const {
  const size_t n = redis_reply_length(reply_);
  log_debug("redis_io_array_length returning %zu\n", n);
  return n;
}

const char *RedisTextList::at(size_t i) {
  if (!reply_) return nullptr;
  switch (reply_->type) {
    case REDIS_REPLY_ARRAY:
      if (i >= reply_->elements) return nullptr;
      if (i >= have_ && !done_) {
        drop_before(i > LISTING_WINDOW ? i - LISTING_WINDOW : 0);
        while (i >= have_ && pull()) {
        }
      }
      /* A listing reads its items in order, never further back than the
       * window. */
      VQ_ASSERT(i >= base_);
      if (i < base_ || i >= have_ || offsets_[i - base_] == NO_TEXT) return nullptr;
      return texts_ + offsets_[i - base_];
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return i == 0 ? reply_->str : nullptr;
    case REDIS_REPLY_INTEGER:
      return i == 0 ? texts_ : nullptr;
    default:
      return nullptr;
  }
}
