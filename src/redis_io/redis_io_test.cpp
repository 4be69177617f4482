/* Tests of the store client: reply inspection from raw protocol bytes, and
 * commands against a private redis-server on a unix socket. */
#include "redis_io/redis_io.h"

#include <gtest/gtest.h>
#include <hiredis/read.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/settings.h"
#include "redis_io/redis_io_testing.h"

namespace {

// Feeds the whole text to hiredis's reader at once, so no server is needed. The reader gives up
// its hold on a reply it hands out, which is why it can be freed first; the caller then owns the
// reply.
redisReply *parse(const std::string &wire) {
  redisReader *r = redisReaderCreate();
  redisReaderFeed(r, wire.data(), wire.size());
  void *reply = nullptr;
  EXPECT_EQ(REDIS_OK, redisReaderGetReply(r, &reply));
  redisReaderFree(r);
  // For an incomplete message the reader reports REDIS_OK with a NULL reply, so only this check
  // catches a test string cut short or with a wrong length prefix.
  EXPECT_NE(nullptr, reply) << wire;
  return (redisReply *)reply;
}

// Any scalar, an error included, counts as one item, while nil, an empty array and a NULL reply
// count as none. A loop up to the length thus needs no test of the reply's type.
TEST(RedisIoReply, LengthAndItems) {
  struct Case {
    const char *wire;
    size_t length;
  } cases[] = {
      {"$3\r\nabc\r\n", 1}, {":7\r\n", 1},  {"+OK\r\n", 1}, {"-ERR x\r\n", 1}, {"$-1\r\n", 0},
      {"*0\r\n", 0},        {"*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", 3},
  };
  for (const Case &c : cases) {
    RedisReplyPtr r(parse(c.wire));
    EXPECT_EQ(c.length, redis_io_array_length(r.get())) << c.wire;
  }
  EXPECT_EQ(0u, redis_io_array_length(nullptr));

  // One element of each kind: text, nil, integer, nested array, error. Index 5 is the first one
  // past the end.
  RedisReplyPtr arr(parse("*5\r\n$1\r\na\r\n$-1\r\n:7\r\n*1\r\n$1\r\nx\r\n-ERR bad\r\n"));
  const char *v = "unset";
  EXPECT_EQ(0, redis_io_get_item(arr.get(), 0, &v));
  EXPECT_STREQ("a", v);
  // An element without a text gives -4 and also clears `v`, so the "a" of the previous call cannot
  // pass for this element's value. The nested array below gives -4 as well.
  EXPECT_EQ(-4, redis_io_get_item(arr.get(), 1, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(0, redis_io_get_item(arr.get(), 2, &v));
  EXPECT_STREQ("7", v);
  EXPECT_EQ(-4, redis_io_get_item(arr.get(), 3, &v));
  // Error elements are handed out as plain text with result 0; at this level a caller can tell
  // them apart only by the reply's type.
  EXPECT_EQ(0, redis_io_get_item(arr.get(), 4, &v));
  EXPECT_STREQ("ERR bad", v);
  EXPECT_EQ(-3, redis_io_get_item(arr.get(), 5, &v));
  EXPECT_EQ(-1, redis_io_get_item(nullptr, 0, &v));

  RedisReplyPtr nil(parse("$-1\r\n"));
  // A reply that is no array acts as its own item 0. A nil therefore gives -4 (no text) at index
  // 0, not -3 (past the end), although its length is 0.
  EXPECT_EQ(-4, redis_io_get_item(nil.get(), 0, &v));
  RedisReplyPtr err(parse("-WRONGTYPE x\r\n"));
  EXPECT_EQ(0, redis_io_get_item(err.get(), 0, &v));
  EXPECT_STREQ("WRONGTYPE x", v);
  EXPECT_EQ(-3, redis_io_get_item(err.get(), 1, &v));
  // The smallest 64-bit integer has the longest decimal text, 20 characters with the sign, so it
  // tests the room kept for converted numbers.
  RedisReplyPtr big(parse(":-9223372036854775808\r\n"));
  EXPECT_EQ(0, redis_io_get_item(big.get(), 0, &v));
  EXPECT_STREQ("-9223372036854775808", v);
}

TEST(RedisIoReply, DumpIndentsAndClamps) {
  opts.log_level = 7;
  opts.daemon = 0;
  RedisReplyPtr r(parse("*3\r\n$2\r\nhi\r\n:5\r\n*2\r\n$-1\r\n+OK\r\n"));
  testing::internal::CaptureStderr();
  // Each level indents by four more, up to 32 spaces. Starting at 30, the elements would stand at
  // 34 and are held at 32, and the nested array's own elements stay at 32 too.
  redis_io_dump_reply(r.get(), 30);
  std::string out = testing::internal::GetCapturedStderr();
  std::string sp30(30, ' '), sp32(32, ' ');
  EXPECT_NE(std::string::npos, out.find("): " + sp30 + "Array:\n"));
  EXPECT_NE(std::string::npos, out.find("): " + sp32 + "\"hi\"\n"));
  EXPECT_NE(std::string::npos, out.find("): " + sp32 + "5\n"));
  EXPECT_NE(std::string::npos, out.find("): " + sp32 + "NIL\n"));
  EXPECT_NE(std::string::npos, out.find("): " + sp32 + "Status: OK\n"));
  // The 32 spaces followed by one more must not occur: this is what proves the limit, since the
  // searches above only show that the expected lines exist.
  EXPECT_EQ(std::string::npos, out.find("): " + sp32 + " "));
  EXPECT_EQ(0, out.rfind("(VERBOSE: redis_io.cpp:", 0));
}

/* The private store of the unit tests (redis_io_testing.h), one per suite. */
class RedisServerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestRedis(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    opts.log_level = 7;
    opts.daemon = 0;
    ASSERT_NE(nullptr, server_->ctx());
    // Has to come before the FLUSHALL below, which is itself a write. The server is shared by the
    // suite, so a test that stopped early may have left it refusing writes.
    server_->refuse_writes(false);
    io_ = redis_io_create(nullptr, 0, server_->sock().c_str(), 3000);
    ASSERT_NE(nullptr, io_);
    ASSERT_EQ(0, redis_io_connect(io_));
    ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "FLUSHALL"));
  }
  void TearDown() override {
    redis_io_disconnect(io_);
    redis_io_destroy(io_);
  }
  static TestRedis *server_;
  RedisIo *io_ = nullptr;
};
TestRedis *RedisServerFixture::server_ = nullptr;

TEST(RedisIoCreate, AddressAndTimeout) {
  RedisIo *tcp = redis_io_create("127.0.0.1", 6379, nullptr, 3250);
  EXPECT_EQ(6379, tcp->port);
  EXPECT_STREQ("127.0.0.1", tcp->addr);
  EXPECT_EQ(3, tcp->tv.tv_sec);
  // 3250 ms splits into 3 whole seconds and a rest of 250 ms, kept as 250000 microseconds.
  EXPECT_EQ(250000, tcp->tv.tv_usec);
  redis_io_destroy(tcp);
  RedisIo *both = redis_io_create("h", 6379, "/s", 1);
  EXPECT_STREQ("h", both->addr); /* a positive port selects TCP */
  redis_io_destroy(both);
  redis_io_destroy(nullptr);
}

TEST(RedisIoConnect, ServerDown) {
  opts.log_level = 7;
  opts.daemon = 0;
  RedisIo *io = redis_io_create(nullptr, 0, "/nonexistent/redis.sock", 100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-2, redis_io_connect(io));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("io_connect: Error: "));
  // A failed connect leaves no context behind, and the commands below must cope with that by
  // failing, not by using it.
  EXPECT_EQ(nullptr, io->ctx);
  const char *v = "x";
  int32_t i = 5;
  EXPECT_EQ(-1, redis_io_cmd(io, nullptr, "PING"));
  EXPECT_EQ(-1, redis_io_cmd_int(io, &i, "PING"));
  EXPECT_EQ(-1, i);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, redis_io_cmd_str(io, &v, "GET %s", "k"));
  // The log line quotes the format, with its %s, and not the key that was filled in.
  EXPECT_EQ("(NOTICE): GET %s failed\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(REDIS_IO_LOST, redis_io_failure(io));
  redis_io_destroy(io);
}

TEST_F(RedisServerFixture, TypedResults) {
  const char *v = "x";
  int32_t i = 0;
  EXPECT_EQ(0, redis_io_cmd_str(io_, &v, "GET missing"));
  EXPECT_EQ(nullptr, v);
  // A missing key is a success whose value is -1. Only the result code separates it from a failed
  // command, which also sets -1 but returns -1.
  EXPECT_EQ(0, redis_io_cmd_int(io_, &i, "GET missing"));
  EXPECT_EQ(-1, i);
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET n %s", "42"));
  EXPECT_EQ(0, redis_io_cmd_int(io_, &i, "GET n"));
  EXPECT_EQ(42, i);
  EXPECT_EQ(0, redis_io_cmd_int(io_, &i, "EXISTS n"));
  EXPECT_EQ(1, i);
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET big 9999999999"));
  EXPECT_EQ(0, redis_io_cmd_int(io_, &i, "INCRBY big 0"));
  // Larger integers keep their low 32 bits and are not clamped: 9999999999 - 2 * 4294967296 =
  // 1410065407.
  EXPECT_EQ((int32_t)(9999999999LL & 0xffffffff), i);

  /* A key of another type reads as a missing one, never as its error text. */
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "HSET h f v"));
  EXPECT_EQ(0, redis_io_cmd_str(io_, &v, "GET %s", "h"));
  EXPECT_EQ(nullptr, v);
  redisReply *r = nullptr;
  EXPECT_EQ(0, redis_io_cmd(io_, &r, "GET h"));
  EXPECT_EQ(0u, redis_io_array_length(r));
  EXPECT_EQ(-4, redis_io_get_item(r, 0, &v));
  redis_io_reply_free(r);
  EXPECT_EQ(0, redis_io_cmd(io_, &r, "SORT h ALPHA"));
  EXPECT_EQ(0u, redis_io_array_length(r));
  redis_io_reply_free(r);
  // The wrong-type answers above were turned into nil ones and did not mark the request as failed;
  // otherwise the commands that follow would not go out.
  EXPECT_FALSE(redis_io_failed(io_));

  testing::internal::CaptureStderr();
  // A status is no string value, so the read returns -1, yet the request goes on: the RPUSH below
  // still succeeds.
  EXPECT_EQ(-1, redis_io_cmd_str(io_, &v, "PING"));
  EXPECT_EQ("(NOTICE): PING returned status: PONG\n", testing::internal::GetCapturedStderr());

  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "RPUSH l a b"));
  testing::internal::CaptureStderr();
  // Type 2 is hiredis's array type. The unexpected answer is dumped after the notice, the array at
  // indent 4 and its elements at 8.
  EXPECT_EQ(-2, redis_io_cmd_int(io_, &i, "LRANGE l 0 -1"));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, out.rfind("(NOTICE): LRANGE l 0 -1 returned unexpected type 2\n", 0));
  EXPECT_NE(std::string::npos, out.find("):     Array:\n"));
  EXPECT_NE(std::string::npos, out.find("):         \"a\"\n"));
  EXPECT_NE(std::string::npos, out.find("):         \"b\"\n"));
}

TEST_F(RedisServerFixture, StringLifetime) {
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET a first"));
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET b second"));
  const char *a = nullptr, *b = nullptr;
  int32_t i;
  ASSERT_EQ(0, redis_io_cmd_str(io_, &a, "GET a"));
  EXPECT_EQ(0, redis_io_cmd(io_, nullptr, "SET a changed"));
  EXPECT_EQ(0, redis_io_cmd_int(io_, &i, "EXISTS a"));
  EXPECT_STREQ("first", a); /* untouched by the other command kinds */
  /* The earlier text may serve as an argument of the next string command. */
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET first third"));
  // `a` points into the reply that this very call replaces, so the command must be formatted
  // before the old reply is released. After the call `a` may no longer be used.
  ASSERT_EQ(0, redis_io_cmd_str(io_, &b, "GET %s", a));
  EXPECT_STREQ("third", b);
  // Compares pointers, not texts: the string handed out is the stored reply's own memory, not a
  // copy.
  EXPECT_EQ(io_->last_reply->str, b);
}

TEST_F(RedisServerFixture, ArgumentsStayWhole) {
  // Split at its spaces or line break, this value would send a second command, SET x y. The EXISTS
  // at the end shows that no key x came into being.
  const char *hostile = "a b %s *\r\nSET x y \"q\"";
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET nodedb:mac:%s:uidata %s", hostile, hostile));
  const char *v = nullptr;
  ASSERT_EQ(0, redis_io_cmd_str(io_, &v, "GET nodedb:mac:%s:uidata", hostile));
  EXPECT_STREQ(hostile, v);
  int32_t i;
  EXPECT_EQ(0, redis_io_cmd_int(io_, &i, "EXISTS x"));
  EXPECT_EQ(0, i);
}

TEST_F(RedisServerFixture, StaleTextSurvivesFailedCommand) {
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET a kept"));
  const char *a = nullptr, *b = "x";
  ASSERT_EQ(0, redis_io_cmd_str(io_, &a, "GET a"));
  redis_io_disconnect(io_);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, redis_io_cmd_str(io_, &b, "GET a"));
  testing::internal::GetCapturedStderr();
  // Neither the disconnect nor the failed command releases the earlier reply; only a string
  // command that gets an answer replaces it.
  EXPECT_STREQ("kept", a);
  EXPECT_EQ(0, redis_io_connect(io_));
}

}  // namespace

/* An error answer is a failure of the request, never data: logged, and no
 * later command of the request goes out; the next request starts afresh. */
TEST_F(RedisServerFixture, ErrorAnswerFailsTheRequest) {
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET a kept"));
  redisReply *r = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, redis_io_cmd(io_, &r, "NOSUCHCOMMAND %s", "x"));
  EXPECT_EQ(nullptr, r);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix; the
  // rest of the server's wording may vary.
  EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind("NOSUCHCOMMAND %s returned error: ERR unknown command", 0));
  EXPECT_EQ(REDIS_IO_ERROR_ANSWER, redis_io_failure(io_));
  const char *v = "x";
  testing::internal::CaptureStderr();
  // The key exists and the connection still works, so this failure can come only from the mark
  // left by the error answer.
  EXPECT_EQ(-1, redis_io_cmd_str(io_, &v, "GET a"));
  EXPECT_EQ("(NOTICE): GET a failed\n", testing::internal::GetCapturedStderr());
  int32_t i = 0;
  EXPECT_EQ(-1, redis_io_cmd_int(io_, &i, "EXISTS a"));
  EXPECT_EQ(-1, i);
  // Clears the failure without connecting again: an error answer leaves the connection in step, so
  // the next command can use it at once.
  redis_io_new_request(io_);
  EXPECT_EQ(0, redis_io_cmd_str(io_, &v, "GET a"));
  EXPECT_STREQ("kept", v);
}

/* A store that refuses writes still answers reads; the refused write is an
 * error answer, which fails the request as any other. */
TEST_F(RedisServerFixture, RefusedWriteFailsTheRequest) {
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "SET a kept"));
  server_->refuse_writes();
  const char *v = nullptr;
  EXPECT_EQ(0, redis_io_cmd_str(io_, &v, "GET a"));
  EXPECT_STREQ("kept", v);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, redis_io_cmd(io_, nullptr, "SET a %s", "lost"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("SET a %s returned error: NOREPLICAS"));
  EXPECT_EQ(REDIS_IO_ERROR_ANSWER, redis_io_failure(io_));
  server_->refuse_writes(false);
  // Allowing writes again is not enough, since the request stays failed until a new one begins.
  // The GET then shows that the refused SET changed nothing.
  redis_io_new_request(io_);
  EXPECT_EQ(0, redis_io_cmd_str(io_, &v, "GET a"));
  EXPECT_STREQ("kept", v);
}

/* Redis 7 offers SORT_RO, which a full or read-only store still answers:
 * the listings' SORT goes out in that form. */
TEST_F(RedisServerFixture, SortGoesOutReadOnly) {
  EXPECT_EQ(1, io_->sort_ro);
  char buf[64];
  // Only the command's name changes; the %s stays in place, to be filled when the command is
  // formatted.
  EXPECT_STREQ("SORT_RO flowdb:nodes:%s ALPHA", redis_io_send_format(io_, "SORT flowdb:nodes:%s ALPHA", buf, sizeof buf));
  EXPECT_STREQ("GET a", redis_io_send_format(io_, "GET a", buf, sizeof buf));
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "RPUSH l b a"));
  // With a limit of one byte the server is over its memory at once and refuses commands that may
  // add data. Plain SORT is among them because it can store its result, so the SORT below succeeds
  // only as SORT_RO.
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "CONFIG SET maxmemory 1"));
  redisReply *r = nullptr;
  EXPECT_EQ(0, redis_io_cmd(io_, &r, "SORT l ALPHA"));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2u, redis_io_array_length(r));
  redis_io_reply_free(r);
  // SetUp does not reset this limit, and the server is shared, so later tests could not write if
  // it stayed.
  ASSERT_EQ(0, redis_io_cmd(io_, nullptr, "CONFIG SET maxmemory 0"));
  // Clearing the flag by hand plays a server without SORT_RO: the format must then go out
  // unchanged.
  io_->sort_ro = 0;
  EXPECT_STREQ("SORT l ALPHA", redis_io_send_format(io_, "SORT l ALPHA", buf, sizeof buf));
}
