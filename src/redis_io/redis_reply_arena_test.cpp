/* Tests of the answers built in an arena and of the packed listing texts:
 * each read as the client library's own answers read, over raw protocol
 * bytes and over connections that break in the middle of an answer. */
#include "redis_io/redis_compat.h"
#include "redis_io/redis_reply_arena.h"

#include <gtest/gtest.h>
#include <hiredis/read.h>
#include <dirent.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "redis_io/redis_io.h"
#include "redis_io/redis_io_testing.h"
#include "redis_io/redis_read.h"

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

/* Lengths and counts around 2^31, 2^32 and the size type's top divided by
 * the alignment, on 32 and 64 bits: what the client library would add to
 * its own sizes or allocate pointers for is refused before it parses it. */
TEST(AnswerLengths, DeclaredLengthsBeyondTheBoundsAreRefused) {
  const unsigned long long top = (unsigned long long)SIZE_MAX;
  const unsigned long long big[] = {(1ull << 31) - 1, 1ull << 31,        (1ull << 32) - 2, (1ull << 32) - 1,
                                    1ull << 32,       (1ull << 32) + 1,  top / 8,          top / 8 + 1,
                                    top / 4,          top - 7,           top,              (1ull << 63) - 1,
                                    1ull << 63};
  /* (Of these, only 32-bit top / 8 and one more are texts within bounds.) */
  for (unsigned long long n : big) {
    const std::string d = std::to_string(n);
    const int count = n > (unsigned long long)REDIS_IO_MAX_ELEMENTS ? REDIS_IO_LENGTHS_TOO_LARGE : REDIS_IO_LENGTHS_OK;
    const int text = n > (unsigned long long)REDIS_IO_MAX_TEXT ? REDIS_IO_LENGTHS_TOO_LARGE : REDIS_IO_LENGTHS_OK;
    const struct {
      std::string wire;
      int rc;
    } shapes[] = {{"*" + d + "\r\n", count},
                  {"*1\r\n$" + d + "\r\nab\r\n", text},
                  {"$" + d + "\r\nab\r\n", text},
                  {"*2\r\n:1\r\n*1\r\n$" + d + "\r\n", text}};
    for (const auto &c : shapes) EXPECT_EQ(c.rc, redis_io_check_lengths(c.wire.data(), c.wire.size())) << c.wire;
  }
  const struct {
    std::string wire;
    int rc;
  } cases[] = {
      {"*" + std::to_string(REDIS_IO_MAX_ELEMENTS) + "\r\n", REDIS_IO_LENGTHS_OK},
      {"*" + std::to_string(REDIS_IO_MAX_ELEMENTS + 1) + "\r\n", REDIS_IO_LENGTHS_TOO_LARGE},
      {"$" + std::to_string(REDIS_IO_MAX_TEXT) + "\r\nab", REDIS_IO_LENGTHS_OK},
      {"$" + std::to_string(REDIS_IO_MAX_TEXT + 1) + "\r\nab", REDIS_IO_LENGTHS_TOO_LARGE},
      {"*99999999999999999999999\r\n", REDIS_IO_LENGTHS_TOO_LARGE},
      /* A head not in whole yet is judged when it is. */
      {"*1\r\n$4294967295", REDIS_IO_LENGTHS_OK},
      {"*1\r\n$4294967295\r", REDIS_IO_LENGTHS_OK},
      /* Texts are stepped over, whatever they hold; the heads after them count. */
      {"*3\r\n$6\r\n*99999\r\n+OK\r\n:-1\r\n$-1\r\n*-1\r\n$0\r\n\r\n", REDIS_IO_LENGTHS_OK},
      {"*2\r\n$11\r\n$4294967295\r\n$4294967295\r\n", REDIS_IO_LENGTHS_TOO_LARGE},
      {"*2\r\n-ERR *4294967295\r\n$3\r\nabc\r\n", REDIS_IO_LENGTHS_OK},
      {"$-1\r\n$-4294967296\r\n", REDIS_IO_LENGTHS_TOO_LARGE},
      {"$\r\n", REDIS_IO_LENGTHS_TOO_LARGE},
      {"$1x\r\n", REDIS_IO_LENGTHS_TOO_LARGE},
      /* Bytes that are not the protocol are the reader's to refuse. */
      {"?4294967295\r\n", REDIS_IO_LENGTHS_OK},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, redis_io_check_lengths(c.wire.data(), c.wire.size())) << c.wire;
}

/* The arena's own bounds, whoever calls it: a size whose rounding or block
 * header would wrap the size type gets no memory, and the arena goes on
 * serving. */
TEST(AnswerLengths, ArenaRefusesSizesThatWouldWrap) {
  ReplyArena arena;
  for (size_t k = 0; k < 16; k++) EXPECT_EQ(nullptr, arena.alloc(SIZE_MAX - k)) << k;
  EXPECT_NE(nullptr, arena.alloc(16));

  /* The builders as the reader calls them, with a length or count that a
   * 32-bit reader hands over from a head like those above. */
  redisReader *reader = redisReaderCreate();
  {
    ReplyArenaScope scope(reader, &arena);
    redisReadTask task;
    memset(&task, 0, sizeof task);
    task.type = REDIS_REPLY_STRING;
    task.privdata = &arena;
    char text[] = "ab";
    const redisReplyObjectFunctions *fn = redis_compat_builders(reader).fn;
    for (size_t len : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 6, SIZE_MAX - 7, SIZE_MAX - 8, SIZE_MAX - 15})
      EXPECT_EQ(nullptr, fn->createString(&task, text, len)) << len;
    /* Counts whose element pointers fill the address space: only a 32-bit
     * count can reach them. */
    task.type = REDIS_REPLY_ARRAY;
    const size_t most = SIZE_MAX / sizeof(redisReply *);
    if (most <= (size_t)INT_MAX) {
      for (size_t n : {most, most - 1, most / 2 + 1}) EXPECT_EQ(nullptr, fn->createArray(&task, (int)n)) << n;
    }
    EXPECT_NE(nullptr, fn->createArray(&task, 3));
  }
  redisReaderFree(reader);

  /* The three answers that ended the 32-bit daemon, read as the listing
   * keeps its answer: no answer, on either size of word. */
  RedisTextList list;
  for (const std::string &wire : {std::string("*1073741823\r\n"), std::string("*1\r\n$4294967294\r\nab\r\n"),
                                  std::string("$4294967295\r\nab\r\n")})
    EXPECT_EQ(-1, list.parse(wire.data(), wire.size())) << wire;
}

/* Whether a fuzz seed declares a count that the arena would really
 * allocate for, at great length: those only measure the allocator (the
 * fuzz target leaves them out too). Counts whose pointers come near the
 * top of the size type are kept: the arena must refuse them. */
bool only_measures_the_allocator(const std::string &wire) {
  for (size_t i = 0; i < wire.size(); i++) {
    if (wire[i] != '*') continue;
    size_t digits = 0;
    unsigned long long n = 0;
    while (i + 1 + digits < wire.size() && wire[i + 1 + digits] >= '0' && wire[i + 1 + digits] <= '9') {
      if (n < (1ull << 40)) n = n * 10 + (unsigned long long)(wire[i + 1 + digits] - '0');
      digits++;
    }
    if (digits <= 5) continue;
    if (n > (unsigned long long)INT_MAX || n < SIZE_MAX / sizeof(redisReply *) / 2) return true;
  }
  return false;
}

/* The fuzz seeds of the store answers (a first byte that splits the rest
 * in two reads, then the answers), replayed as the daemon reads them: the
 * lengths checked, then built in an arena and kept as a listing's texts.
 * On a 32-bit build a seed that the check refuses goes through the arena
 * as well, whose own bounds must then hold alone. */
TEST(AnswerLengths, FuzzSeedsReadWithoutHarm) {
  DIR *dir = opendir(VUMOQ_STORE_ANSWER_SEEDS);
  ASSERT_NE(nullptr, dir) << VUMOQ_STORE_ANSWER_SEEDS;
  size_t seeds = 0, refused = 0;
  bool hostile[3] = {false, false, false};
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(VUMOQ_STORE_ANSWER_SEEDS) + "/" + e->d_name;
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f) << path;
    std::string data;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    fclose(f);
    if (data.size() < 2) continue;
    seeds++;
    const std::string wire = data.substr(1);
    const size_t split = (unsigned char)data[0] % data.size();
    const size_t first = split < wire.size() ? split : wire.size();
    const std::string hostile_answers[] = {"*1073741823\r\n", "*1\r\n$4294967294\r\nab\r\n", "$4294967295\r\nab\r\n"};
    for (int k = 0; k < 3; k++)
      if (wire == hostile_answers[k]) hostile[k] = true;
    const bool ok = redis_io_check_lengths(wire.data(), first) == REDIS_IO_LENGTHS_OK &&
                    redis_io_check_lengths(wire.data(), wire.size()) == REDIS_IO_LENGTHS_OK;
    if (!ok) refused++;
    if (only_measures_the_allocator(wire) || (!ok && sizeof(size_t) > 4)) continue;
    ReplyArena arena;
    redisReader *reader = redisReaderCreate();
    {
      ReplyArenaScope scope(reader, &arena);
      redisReaderFeed(reader, wire.data(), first);
      bool fed = false;
      for (int k = 0; k < 64; k++) {
        void *r = nullptr;
        if (redisReaderGetReply(reader, &r) != REDIS_OK) break;
        if (r) {
          redisReply *copy = redis_reply_copy((redisReply *)r);
          if (copy) {
            EXPECT_TRUE(test_replies_same((redisReply *)r, copy)) << path;
          }
          freeReplyObject(copy);
          continue;
        }
        if (fed) break;
        fed = true;
        redisReaderFeed(reader, wire.data() + first, wire.size() - first);
      }
    }
    redisReaderFree(reader);
    RedisTextList list;
    if (list.parse(wire.data(), wire.size()) == 0)
      for (size_t i = 0; i < list.count() && i < 4096; i++) list.at(i);
  }
  closedir(dir);
  EXPECT_GT(seeds, 100u);
  EXPECT_GE(refused, 3u);
  for (int k = 0; k < 3; k++) EXPECT_TRUE(hostile[k]) << "seed of hostile answer " << k;
}

}  // namespace
