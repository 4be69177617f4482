/* Tests of the answers built in an arena and of the packed listing texts:
 * each read as the client library's own answers read, over raw protocol
 * bytes and over connections that break in the middle of an answer. */
#include "redis_io/redis_reply_arena.h"

#include <gtest/gtest.h>
#include <hiredis/read.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "redis_io/redis_io.h"
#include "redis_io/redis_io_testing.h"

namespace {

/* Answers of every kind the store gives, nested ones, texts with a zero
 * byte and one longer than an arena block. */
std::string long_text(size_t n) { return std::string(n, 'x'); }
const std::string WIRES[] = {
    "$3\r\nabc\r\n",
    "$0\r\n\r\n",
    std::string("$5\r\na\0b\0c\r\n", 11),
    ":7\r\n",
    ":-9223372036854775808\r\n",
    "+OK\r\n",
    "-ERR x\r\n",
    "-WRONGTYPE Operation against a key\r\n",
    "$-1\r\n",
    "*-1\r\n",
    "*0\r\n",
    "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n",
    "*6\r\n$1\r\na\r\n$-1\r\n:7\r\n*2\r\n$1\r\nx\r\n*1\r\n:1\r\n-ERR bad\r\n+st\r\n",
    "*2\r\n*0\r\n*-1\r\n",
    "*1\r\n$40000\r\n" + long_text(40000) + "\r\n",
    "*2\r\n$70000\r\n" + long_text(70000) + "\r\n$2\r\nok\r\n",
};


/* The library's own answer to `wire`. */
redisReply *library_answer(const std::string &wire) {
  redisReader *r = redisReaderCreate();
  redisReaderFeed(r, wire.data(), wire.size());
  void *reply = nullptr;
  EXPECT_EQ(REDIS_OK, redisReaderGetReply(r, &reply));
  redisReaderFree(r);
  return (redisReply *)reply;
}

/* A connection whose far end the test writes: the answers come from it. */
struct FakeStore {
  FakeStore() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    ctx = redisConnectFd(fds[0]);
    if (!ctx || redis_compat_error(ctx)) abort();
  }
  ~FakeStore() {
    if (ctx) redisFree(ctx);
    if (fds[1] >= 0) close(fds[1]);
  }
  void send(const std::string &bytes) {
    if (write(fds[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size()) abort();
  }
  void hang_up() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2];
  redisContext *ctx;
};

TEST(ReplyArena, AnswersAreTheLibrarysOwn) {
  /* All the answers read in a row over one connection into one arena,
   * fed whole and a byte at a time (an answer built over many reads). */
  for (bool bytewise : {false, true}) {
    FakeStore store;
    ReplyArena arena;
    std::string all;
    for (const std::string &w : WIRES) all += w;
    redisReply *got[sizeof WIRES / sizeof WIRES[0]];
    size_t i = 0, sent = 0;
    const size_t chunk = bytewise ? 1 : 4096;
    {
      ReplyArenaScope scope(redis_compat_reader(store.ctx), &arena);
      for (const std::string &w : WIRES) {
        void *r = nullptr;
        ASSERT_EQ(REDIS_OK, redisGetReplyFromReader(store.ctx, &r)) << w;
        while (!r) {
          ASSERT_LT(sent, all.size());
          store.send(all.substr(sent, chunk));
          sent += chunk;
          ASSERT_EQ(REDIS_OK, redisBufferRead(store.ctx));
          ASSERT_EQ(REDIS_OK, redisGetReplyFromReader(store.ctx, &r)) << w;
        }
        got[i++] = (redisReply *)r;
      }
    }
    /* Each still whole once all were read; a copy is the library's kind. */
    for (size_t k = 0; k < i; k++) {
      redisReply *own = library_answer(WIRES[k]);
      EXPECT_TRUE(test_replies_same(own, got[k])) << WIRES[k];
      redisReply *copy = redis_reply_copy(got[k]);
      EXPECT_TRUE(test_replies_same(own, copy)) << WIRES[k];
      freeReplyObject(copy);
      freeReplyObject(own);
    }
    /* The connection's own builders are back. */
    store.send(":5\r\n");
    void *r = nullptr;
    ASSERT_EQ(REDIS_OK, redisGetReply(store.ctx, &r));
    EXPECT_EQ(5, ((redisReply *)r)->integer);
    freeReplyObject(r);
  }
}

TEST(ReplyArena, ResetServesTheSameMemoryAndKeepsWhatCameBefore) {
  FakeStore store;
  ReplyArena arena;
  ReplyArenaScope scope(redis_compat_reader(store.ctx), &arena);
  store.send("$4\r\nkeep\r\n");
  void *kept = nullptr;
  ASSERT_EQ(REDIS_OK, redisGetReply(store.ctx, &kept));
  const ReplyArena::Mark m = arena.mark();
  void *first = nullptr;
  for (int round = 0; round < 3; round++) {
    store.send("*2\r\n$3\r\none\r\n$70000\r\n" + long_text(70000) + "\r\n");
    void *r = nullptr;
    ASSERT_EQ(REDIS_OK, redisGetReply(store.ctx, &r));
    if (round == 0) first = r;
    EXPECT_EQ(first, r) << "round " << round;
    EXPECT_STREQ("one", ((redisReply *)r)->element[0]->str);
    arena.reset(m);
  }
  EXPECT_STREQ("keep", ((redisReply *)kept)->str);
}

/* A connection that breaks in the middle of an answer, or a protocol
 * error: the part already built is the arena's, and neither the reader nor
 * the connection's release frees any of it (the sanitizer build sees a
 * bad free), nor leaks the library's own answers read before. */
TEST(ReplyArena, AnswerCutShortIsTheArenas) {
  const char *const cuts[] = {"*3\r\n$1\r\na\r\n*2\r\n:1\r\n", "*2\r\n$1\r\na\r\n!junk\r\n"};
  for (const char *cut : cuts) {
    FakeStore store;
    store.send("$2\r\nok\r\n");
    void *own = nullptr;
    ASSERT_EQ(REDIS_OK, redisGetReply(store.ctx, &own));
    freeReplyObject(own);
    ReplyArena arena;
    {
      ReplyArenaScope scope(redis_compat_reader(store.ctx), &arena);
      store.send(cut);
      store.hang_up();
      void *r = nullptr;
      EXPECT_EQ(REDIS_ERR, redisGetReply(store.ctx, &r)) << cut;
      EXPECT_EQ(nullptr, r);
    }
  }
}

/* Each listing answer's texts, as redis_io_get_item gives them from the
 * library's own answer. */
TEST(RedisTextList, TextsAreThoseOfTheLibrarysAnswer) {
  for (const std::string &w : WIRES) {
    RedisTextList list;
    ASSERT_EQ(0, list.parse(w.data(), w.size())) << w;
    redisReply *own = library_answer(w);
    ASSERT_EQ(redis_io_array_length(own), list.count()) << w;
    for (size_t i = 0; i <= list.count(); i++) {
      const char *v = nullptr;
      const bool has = redis_io_get_item(own, i, &v) == 0;
      const char *t = list.at(i);
      EXPECT_EQ(has, t != nullptr) << w << " item " << i;
      if (has && t) {
        EXPECT_STREQ(v, t) << w << " item " << i;
      }
    }
    EXPECT_EQ(own->type, list.reply()->type);
    freeReplyObject(own);
  }
  /* The texts are the list's: another answer read into it replaces them. */
  RedisTextList list;
  ASSERT_EQ(0, list.parse("*2\r\n:12\r\n$1\r\nb\r\n", 16));
  const char *twelve = list.at(0);
  EXPECT_STREQ("12", twelve);
  EXPECT_STREQ("b", list.at(1));
  ASSERT_EQ(0, list.parse("+OK\r\n", 5));
  EXPECT_EQ(1u, list.count());
  EXPECT_STREQ("OK", list.at(0));
  EXPECT_EQ(nullptr, list.at(1));
}

/* A negative count other than -1: the library's own builders make of it
 * an array whose elements are nowhere; these take it for no answer. */
TEST(ReplyArena, NegativeCountIsNoAnswer) {
  FakeStore store;
  ReplyArena arena;
  ReplyArenaScope scope(redis_compat_reader(store.ctx), &arena);
  store.send("*-5\r\n");
  void *r = nullptr;
  EXPECT_EQ(REDIS_ERR, redisGetReply(store.ctx, &r));
  EXPECT_EQ(nullptr, r);
  RedisTextList list;
  EXPECT_EQ(-1, list.parse("*-5\r\n", 5));
  EXPECT_EQ(0u, list.count());
}

std::string flow_id(unsigned i) {
  char id[32];
  snprintf(id, sizeof id, "%08x-%04x", i * 2654435761u, i & 0xffffu);
  return id;
}

/* A whole-list answer of `n` ids, with a nil and an integer among them. */
std::string ids_answer(unsigned n) {
  std::string wire = "*" + std::to_string(n) + "\r\n";
  for (unsigned i = 0; i < n; i++) {
    if (i == 7) wire += "$-1\r\n";
    else if (i == 8) wire += ":-42\r\n";
    else wire += "$" + std::to_string(flow_id(i).size()) + "\r\n" + flow_id(i) + "\r\n";
  }
  return wire;
}

std::string expected_id(unsigned i) { return i == 7 ? "" : i == 8 ? "-42" : flow_id(i); }

/* The listing's way through its items: two batches at a time, each read
 * when queued and again when written. */
TEST(RedisTextList, LongAnswerIsReadAsTheListingGoesInBoundedMemory) {
  const unsigned n = 50000;
  FakeStore store;
  redis_text_list_attach(store.ctx);
  const std::string wire = ids_answer(n);
  std::thread writer([&] { store.send(wire); });
  RedisTextList list;
  int failed = 0;
  ASSERT_EQ(REDIS_OK, list.begin(&store.ctx, &failed));
  ASSERT_EQ(n, list.count());
  size_t most = 0;
  for (unsigned start = 0; start < n; start += 64) {
    for (unsigned pass = 0; pass < 2; pass++)
      for (unsigned i = start; i < start + 64 && i < n; i++) {
        const char *t = list.at(i);
        if (i == 7) {
          EXPECT_EQ(nullptr, t);
          continue;
        }
        ASSERT_NE(nullptr, t) << i;
        ASSERT_EQ(expected_id(i), t) << i;
        if (start >= 64) {
          const char *back = list.at(i - 64);
          ASSERT_EQ(expected_id(i - 64), back ? back : "") << i;
        }
      }
    if (list.footprint() > most) most = list.footprint();
  }
  writer.join();
  EXPECT_EQ(nullptr, list.at(n));
  EXPECT_EQ(0, failed);
  /* In step: the connection serves the next list. */
  ASSERT_NE(nullptr, store.ctx);
  EXPECT_LE(most, 64u * 1024) << "ids held at once";
  store.send("*1\r\n$2\r\nok\r\n");
  ASSERT_EQ(REDIS_OK, list.begin(&store.ctx, &failed));
  EXPECT_STREQ("ok", list.at(0));
}

TEST(RedisTextList, ConnectionLostPartWayFailsTheRest) {
  FakeStore store;
  redis_text_list_attach(store.ctx);
  const std::string wire = ids_answer(3000);
  store.send(wire.substr(0, wire.size() / 2));
  store.hang_up();
  RedisTextList list;
  int failed = 0;
  ASSERT_EQ(REDIS_OK, list.begin(&store.ctx, &failed));
  EXPECT_EQ(3000u, list.count());
  EXPECT_EQ(expected_id(100), list.at(100));
  EXPECT_EQ(0, failed);
  EXPECT_EQ(nullptr, list.at(2999));
  EXPECT_EQ(1, failed);
  EXPECT_EQ(nullptr, store.ctx);
  EXPECT_EQ(nullptr, list.at(2998));
}

TEST(RedisTextList, LetGoBeforeTheEndClosesTheConnection) {
  FakeStore store;
  redis_text_list_attach(store.ctx);
  int failed = 0;
  {
    RedisTextList list;
    store.send("*3\r\n$1\r\na\r\n");
    ASSERT_EQ(REDIS_OK, list.begin(&store.ctx, &failed));
    EXPECT_STREQ("a", list.at(0));
  }
  EXPECT_EQ(nullptr, store.ctx);
  EXPECT_EQ(0, failed);
}

/* An answer that is no array comes whole, and leaves the connection in step. */
TEST(RedisTextList, AnswerOfOneTextOrAnError) {
  FakeStore store;
  redis_text_list_attach(store.ctx);
  int failed = 0;
  RedisTextList list;
  store.send("-LOADING Redis is loading\r\n");
  ASSERT_EQ(REDIS_OK, list.begin(&store.ctx, &failed));
  EXPECT_EQ(REDIS_REPLY_ERROR, list.reply()->type);
  EXPECT_STREQ("LOADING Redis is loading", list.reply()->str);
  store.send(":12\r\n");
  ASSERT_EQ(REDIS_OK, list.begin(&store.ctx, &failed));
  EXPECT_STREQ("12", list.at(0));
  EXPECT_EQ(0, failed);
  ASSERT_NE(nullptr, store.ctx);
}

}  // namespace
