/* Store answers without a heap object per element: an arena for a batch's
 * answers, and the packed texts of a listing's answer. */
#include "redis_io/redis_reply_arena.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "main/log.h"

/* A batch's answers take a few tens of KiB; larger ones, or one long
 * text, get blocks of their own size. */
enum { ARENA_BLOCK = 32 * 1024 };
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
    const size_t want = size > ARENA_BLOCK ? size : (size_t)ARENA_BLOCK;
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

static void *arena_array(const redisReadTask *task, int elements) {
  if (elements < 0) return nullptr;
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

static redisReplyObjectFunctions arena_functions = {arena_string, arena_array, arena_integer, arena_nil, arena_free};

ReplyArenaScope::ReplyArenaScope(redisReader *reader, ReplyArena *arena)
    : reader_(reader),
      fn_(reader_ ? reader_->fn : nullptr),
      privdata_(reader_ ? reader_->privdata : nullptr) {
  /* An answer the library began stays its own, to be freed its way. */
  if (reader_ && reader_->reply) reader_ = nullptr;
  if (!reader_) return;
  reader_->fn = &arena_functions;
  reader_->privdata = arena;
}

ReplyArenaScope::~ReplyArenaScope() {
  if (!reader_) return;
  /* The part of an answer that a broken connection left in the reader is
   * the arena's: the library would free it with its own builders. */
  reader_->reply = nullptr;
  reader_->fn = fn_;
  reader_->privdata = privdata_;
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

redisReplyObjectFunctions RedisTextList::functions = {create_string, create_array, create_integer, create_nil,
                                                      free_object};

RedisTextList::~RedisTextList() {
  free(texts_);
  free(offsets_);
}

void RedisTextList::clear() {
  reply_ = nullptr;
  arena_.reset(ReplyArena::Mark{nullptr, 0});
  texts_len_ = 0;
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
  uint32_t at = NO_TEXT;
  if (text) {
    at = (uint32_t)texts_len_;
    if (!append(text, len)) {
      failed_ = true;
      return nullptr;
    }
  }
  offsets_[task->idx] = at;
  return &placeholder_;
}

void *RedisTextList::create_string(const redisReadTask *task, char *str, size_t len) {
  RedisTextList *list = (RedisTextList *)task->privdata;
  if (task->parent) return list->element(task, str, len);
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  return list->reply_ = (redisReply *)arena_string(&own, str, len);
}

void *RedisTextList::create_array(const redisReadTask *task, int elements) {
  RedisTextList *list = (RedisTextList *)task->privdata;
  if (task->parent) return list->element(task, nullptr, 0);
  if (elements < 0) return nullptr;
  if ((size_t)elements > list->offsets_cap_) {
    free(list->offsets_);
    list->offsets_cap_ = 0;
    list->offsets_ = (uint32_t *)malloc((size_t)elements * sizeof(uint32_t));
    if (!list->offsets_) return nullptr;
    list->offsets_cap_ = (size_t)elements;
  }
  /* Elements that a cut answer never brought give no text. */
  for (int i = 0; i < elements; i++) list->offsets_[i] = NO_TEXT;
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  redisReply *r = (redisReply *)arena_array(&own, 0);
  if (r) r->elements = (size_t)elements;
  return list->reply_ = r;
}

void *RedisTextList::create_integer(const redisReadTask *task, long long value) {
  RedisTextList *list = (RedisTextList *)task->privdata;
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
  if (task->parent) return list->element(task, nullptr, 0);
  redisReadTask own = *task;
  own.privdata = &list->arena_;
  return list->reply_ = (redisReply *)arena_nil(&own);
}

int RedisTextList::read_with(redisReader *reader, redisContext *ctx) {
  clear();
  redisReplyObjectFunctions *fn = reader->fn;
  void *privdata = reader->privdata;
  reader->fn = &functions;
  reader->privdata = this;
  void *r = nullptr;
  int rc = ctx ? redisGetReply(ctx, &r) : redisReaderGetReply(reader, &r);
  reader->reply = nullptr;
  reader->fn = fn;
  reader->privdata = privdata;
  if (rc != REDIS_OK || !r || failed_) {
    clear();
    return REDIS_ERR;
  }
  return REDIS_OK;
}

int RedisTextList::read(redisContext *ctx) { return read_with(ctx->reader, ctx); }

int RedisTextList::parse(const char *wire, size_t len) {
  redisReader *reader = redisReaderCreate();
  if (!reader) return -1;
  int rc = redisReaderFeed(reader, wire, len) == REDIS_OK ? read_with(reader, nullptr) : REDIS_ERR;
  redisReaderFree(reader);
  return rc == REDIS_OK && reply_ ? 0 : -1;
}

size_t RedisTextList::count() const {
  size_t n = 0;
  if (reply_) {
    switch (reply_->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_INTEGER:
      case REDIS_REPLY_STATUS:
      case REDIS_REPLY_ERROR:
        n = 1;
        break;
      case REDIS_REPLY_ARRAY:
        n = reply_->elements;
        break;
      default:
        n = 0;
    }
  }
  log_debug("redis_io_array_length returning %zu\n", n);
  return n;
}

const char *RedisTextList::at(size_t i) const {
  if (!reply_) return nullptr;
  switch (reply_->type) {
    case REDIS_REPLY_ARRAY:
      return i < reply_->elements && offsets_[i] != NO_TEXT ? texts_ + offsets_[i] : nullptr;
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
