/* The readers of every kind the daemon uses, fed answers of each RESP3
 * type: hiredis 0.14 refuses their type bytes, 1.x builds them unless the
 * builders refuse; either way the answer must fail the reader, at any
 * depth, and no answer after it may be taken for its. */
#include "redis_io/redis_compat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "redis_io/redis_read.h"
#include "redis_io/redis_reply_arena.h"

namespace {

struct Resp3 {
  const char *name, *wire;
};
const Resp3 RESP3[] = {
    {"double", ",3.25\r\n"},
    {"boolean", "#t\r\n"},
    {"map", "%1\r\n$1\r\nk\r\n$1\r\nv\r\n"},
    {"empty map", "%0\r\n"},
    {"set", "~2\r\n$1\r\na\r\n$1\r\nb\r\n"},
    {"push", ">2\r\n$7\r\nmessage\r\n$1\r\nx\r\n"},
    {"verbatim", "=8\r\ntxt:abcd\r\n"},
    {"big number", "(123456789012345678901234567890\r\n"},
    {"null", "_\r\n"},
    {"nil map", "%-1\r\n"},
    {"nil verbatim", "=-1\r\n"},
};

/* Each one alone, as an array's element, and deeper (past the elements a
 * listing keeps texts of). */
std::string placed(int depth, const char *wire) {
  static const char *const around[] = {"", "*2\r\n$1\r\na\r\n", "*2\r\n:1\r\n*1\r\n"};
  return std::string(around[depth]) + wire;
}

/* A connection whose far end the test writes, readied as the daemon
 * readies its own. */
struct FakeStore {
  FakeStore() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    ctx = redisConnectFd(fds[0]);
    if (!ctx || redis_compat_error(ctx)) abort();
    redis_compat_prepare(ctx);
  }
  ~FakeStore() {
    redisFree(ctx);
    close(fds[1]);
  }
  void send(const std::string &bytes) {
    if (write(fds[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size()) abort();
  }
  int fds[2];
  redisContext *ctx;
};

/* The refusal: the reader's own error, not a hang-up or a timeout. */
void expect_refused(const redisContext *c, const std::string &what) {
  const int e = redis_compat_error(c);
  EXPECT_TRUE(e == REDIS_ERR_PROTOCOL || e == REDIS_ERR_OOM) << what << ": " << e;
}

TEST(RedisCompat, EveryReaderRefusesEachResp3Type) {
  for (const Resp3 &t : RESP3)
    for (int depth = 0; depth < 3; depth++) {
      const std::string wire = placed(depth, t.wire), what = std::string(t.name) + " at depth " +
                                                             std::to_string(depth);
      /* A sound answer follows: a reader that passed over the refused
       * one would hand it out. */
      {
        /* The library's own answers (single commands). */
        FakeStore store;
        store.send(wire + "+OK\r\n");
        void *r = nullptr;
        EXPECT_EQ(REDIS_ERR, redisGetReply(store.ctx, &r)) << what;
        EXPECT_EQ(nullptr, r) << what;
        expect_refused(store.ctx, what);
      }
      {
        /* A pipeline's answers, built in an arena. */
        FakeStore store;
        ReplyArena arena;
        ReplyArenaScope scope(redis_compat_reader(store.ctx), &arena);
        store.send(wire + "+OK\r\n");
        void *r = nullptr;
        EXPECT_EQ(REDIS_ERR, redis_io_get_reply(store.ctx, &r)) << what;
        EXPECT_EQ(nullptr, r) << what;
        expect_refused(store.ctx, what);
      }
      /* A listing's answer, packed. */
      RedisTextList list;
      EXPECT_EQ(-1, list.parse(wire.data(), wire.size())) << what;
      EXPECT_EQ(nullptr, list.reply()) << what;
    }
}

/* What the readied connections build of RESP2's answers is the library's
 * own: the same types, texts and nesting. */
void expect_same(const redisReply *a, const redisReply *b) {
  ASSERT_EQ(a->type, b->type);
  EXPECT_EQ(a->integer, b->integer);
  ASSERT_EQ(a->len, b->len);
  if (a->str) {
    EXPECT_EQ(std::string(a->str, a->len), std::string(b->str, b->len));
  }
  ASSERT_EQ(a->elements, b->elements);
  for (size_t i = 0; i < a->elements; i++) expect_same(a->element[i], b->element[i]);
}

TEST(RedisCompat, Resp2AnswersAreTheLibrarysOwn) {
  const std::string wire =
      "*7\r\n$1\r\na\r\n$-1\r\n:-7\r\n*2\r\n+st\r\n-ERR x\r\n*0\r\n*-1\r\n$0\r\n\r\n";
  redisReader *stock = redisReaderCreate();
  redisReaderFeed(stock, wire.data(), wire.size());
  void *want = nullptr;
  ASSERT_EQ(REDIS_OK, redisReaderGetReply(stock, &want));
  redisReaderFree(stock);
  ASSERT_NE(nullptr, want);
  {
    FakeStore store;
    store.send(wire);
    void *r = nullptr;
    ASSERT_EQ(REDIS_OK, redisGetReply(store.ctx, &r));
    expect_same((redisReply *)want, (redisReply *)r);
    freeReplyObject(r);
  }
  {
    FakeStore store;
    ReplyArena arena;
    ReplyArenaScope scope(redis_compat_reader(store.ctx), &arena);
    store.send(wire);
    void *r = nullptr;
    ASSERT_EQ(REDIS_OK, redis_io_get_reply(store.ctx, &r));
    expect_same((redisReply *)want, (redisReply *)r);
  }
  freeReplyObject(want);
}

}  // namespace
