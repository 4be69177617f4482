/* Tests of the pipelined reads: results, texts and log lines as the one-command operations give them. */
#include "redis_io/redis_io_pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "redis_io/redis_io_testing.h"
#include "redis_io/redis_store.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    server_ = new TestRedis();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    opts.log_level = 7;
    opts.daemon = 0;
    ASSERT_NE(nullptr, server_->ctx());
    test_redis_do(server_->ctx(), "FLUSHALL");
    rio = open(server_->sock());
  }
  void TearDown() override { close_rio(); }
  static RedisIo *open(const std::string &sock) {
    RedisIo *io = redis_io_create(nullptr, 0, sock.c_str(), 3000);
    EXPECT_EQ(0, redis_io_connect(io));
    redis_io_new_request(io);
    return io;
  }
  static void close_rio() {
    if (!rio) return;
    redis_io_disconnect(rio);
    redis_io_destroy(rio);
    rio = nullptr;
  }
  static TestRedis *server_;
};
TestRedis *PipelineTest::server_ = nullptr;

/* What one read gave: its result, its text or number, and its log lines.
 * With `pipe` NULL the read is the store client's own one-command
 * operation, which a pipelined read must match. */
struct Read {
  int rc;
  std::string value;
  std::string log;
  bool operator==(const Read &o) const { return rc == o.rc && value == o.value && log == o.log; }
};
std::ostream &operator<<(std::ostream &os, const Read &r) {
  return os << "rc " << r.rc << " value [" << r.value << "] log [" << r.log << "]";
}

enum Kind { AS_STR, AS_INT, AS_REPLY };

Read read_one(RedisPipe *pipe, size_t slot, Kind kind, const char *cmd, const char *key) {
  CaptureStderr();
  Read r{0, "", ""};
  if (kind == AS_STR) {
    const char *v = "unset";
    r.rc = pipe ? redis_io_read_str(pipe, slot, &v, cmd) : redis_io_cmd_str(rio, &v, cmd, key);
    r.value = v ? v : "(none)";
  } else if (kind == AS_INT) {
    int32_t i = 7;
    r.rc = pipe ? redis_io_read_int(pipe, slot, &i, cmd) : redis_io_cmd_int(rio, &i, cmd, key);
    r.value = std::to_string(i);
  } else {
    RedisReplyPtr hold;
    const redisReply *reply = nullptr;
    if (pipe) {
      r.rc = redis_io_read(pipe, slot, &reply, cmd);
    } else {
      redisReply *own = nullptr;
      r.rc = redis_io_cmd(rio, &own, cmd, key);
      hold.reset(own);
      reply = own;
    }
    const size_t n = redis_io_array_length(reply);
    for (size_t i = 0; i < n; i++) {
      const char *v = nullptr;
      r.value += std::to_string(redis_io_get_item(reply, i, &v)) + ":" + (v ? v : "-") + ",";
    }
  }
  r.log = GetCapturedStderr();
  return r;
}

/* Every kind of answer, read every way, gives through the pipeline what a
 * round trip of its own gives. */
TEST_F(PipelineTest, ReadsAsTheOneCommandOperations) {
  redisContext *c = server_->ctx();
  test_redis_do(c, "SET s %s", "text with spaces %s");
  test_redis_do(c, "SET n 42");
  test_redis_do(c, "SET big 99999999999");
  test_redis_do(c, "HSET h f v");
  test_redis_do(c, "RPUSH l b a 7");
  /* Texts, nil, error, integer, status and array answers. */
  const struct {
    const char *cmd, *key;
  } commands[] = {{"GET %s", "s"},          {"GET %s", "n"},           {"GET %s", "big"},
                  {"GET %s", "missing"},    {"GET %s", "h"},           {"SORT %s ALPHA", "l"},
                  {"EXISTS %s", "n"},       {"INCRBY %s 0", "big"},    {"TYPE %s", "h"},
                  {"HGET %s f", "h"},       {"SORT %s ALPHA", "missing"}, {"SORT %s ALPHA", "s"},
                  {"LRANGE %s 0 -1", "l"}};
  for (Kind kind : {AS_STR, AS_INT, AS_REPLY}) {
    RedisPipe pipe(rio);
    size_t slots[sizeof commands / sizeof commands[0]];
    size_t k = 0;
    for (const auto &cmd : commands) slots[k++] = pipe.append(cmd.cmd, cmd.key);
    pipe.collect();
    k = 0;
    for (const auto &cmd : commands) {
      Read piped = read_one(&pipe, slots[k++], kind, cmd.cmd, cmd.key);
      Read alone = read_one(nullptr, 0, kind, cmd.cmd, cmd.key);
      EXPECT_EQ(alone, piped) << cmd.cmd << " " << cmd.key << " kind " << kind;
    }
  }
}

TEST_F(PipelineTest, ValuesStayOneArgument) {
  const char *hostile = "a b %s *\r\nSET x y \"q\"";
  test_redis_do(server_->ctx(), "SET %s %s", hostile, hostile);
  RedisPipe pipe(rio);
  size_t slot = pipe.append("GET %s", hostile);
  size_t exists = pipe.append("EXISTS x");
  pipe.collect();
  const char *v = nullptr;
  EXPECT_EQ(0, redis_io_read_str(&pipe, slot, &v, "GET %s"));
  EXPECT_STREQ(hostile, v);
  int32_t i = -1;
  EXPECT_EQ(0, redis_io_read_int(&pipe, exists, &i, "EXISTS x"));
  EXPECT_EQ(0, i);
}

/* Commands that were appended and not collected are answered before the
 * pipeline goes: the connection stays in step for the next command. */
TEST_F(PipelineTest, UncollectedAnswersAreDrained) {
  test_redis_do(server_->ctx(), "SET k v");
  {
    RedisPipe pipe(rio);
    for (int i = 0; i < 100; i++) pipe.append("GET k");
    EXPECT_EQ(REDIS_PIPE_SLOTS - 100u, pipe.room());
    pipe.release(50);
    EXPECT_EQ(50u, pipe.end());
    pipe.append("GET missing");
  }
  const char *v = nullptr;
  EXPECT_EQ(0, redis_io_cmd_str(rio, &v, "GET k"));
  EXPECT_STREQ("v", v);
}

/* The connection breaks after `cut` answers of three; the reads come in
 * the order given. The first read that finds no answer, and every read
 * after it, fail as they would one command at a time, even where the
 * answer did arrive. */
TEST_F(PipelineTest, BrokenConnectionFailsEveryLaterRead) {
  test_redis_do(server_->ctx(), "SET a 1");
  const struct {
    size_t cut;
    size_t order[3];
    int rc[3];
  } cases[] = {
      {3, {0, 1, 2}, {0, 0, 0}},    {1, {0, 1, 2}, {0, -1, -1}}, {1, {1, 0, 2}, {-1, -1, -1}},
      {2, {2, 0, 1}, {-1, -1, -1}}, {2, {0, 1, 2}, {0, 0, -1}},  {0, {0, 1, 2}, {-1, -1, -1}},
  };
  for (const auto &c : cases) {
    close_rio();
    /* The connect's own question (SORT_RO) is no answer of the request. */
    CuttingRelay relay(server_->sock(), c.cut, 1);
    rio = open(relay.sock());
    {
      RedisPipe pipe(rio);
      for (int i = 0; i < 3; i++) pipe.append("GET a");
      pipe.collect();
      for (int i = 0; i < 3; i++) {
        const char *v = nullptr;
        CaptureStderr();
        EXPECT_EQ(c.rc[i], redis_io_read_str(&pipe, c.order[i], &v, "GET a")) << "cut " << c.cut << " read " << i;
        EXPECT_EQ(c.rc[i] == 0 ? "" : "(NOTICE): GET a failed\n", GetCapturedStderr());
      }
      /* A stage appended after the break waits for nothing. */
      size_t late = pipe.append("GET a");
      pipe.collect();
      EXPECT_EQ(nullptr, pipe.peek(late));
    }
    close_rio();
  }
}

std::string formatted_here(const char *cmd, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, cmd);
  int n = redis_io_vformat(buf, sizeof buf, cmd, ap);
  va_end(ap);
  return n < 0 ? "(left to the library)" : std::string(buf, (size_t)n);
}

std::string formatted_by_library(const char *cmd, ...) {
  char *out = nullptr;
  va_list ap;
  va_start(ap, cmd);
  int n = redisvFormatCommand(&out, cmd, ap);
  va_end(ap);
  std::string text(out, (size_t)n);
  free(out);
  return text;
}

/* The commands' own formatting gives the library's bytes: arguments split
 * at spaces only, values kept whole inside their argument. */
TEST(PipelineFormat, SameBytesAsTheLibrary) {
  const char *values[] = {"", "x", "a b", "%s", "%d %%", "\r\n", "q\"u'o", "\xff\xfe", "*", " ", "  lead", "trail  "};
  /* too long to be kept parsed: parsed on every call */
  static const char long_format[] =
      "HMGET %s:%s aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb "
      "cccccccccccccccccccccccccccccccccccccccc %%d  %";
  const char *formats[] = {"GET %s",      "GET flowdb:flows:%s:macaddr", "SORT %s ALPHA", "HGET %s %s",
                           "  GET  %s  ", "%s%s",                        "KEYS %s*",      "a%%b %s",
                           "x %s %",      "%s:%s:x",                     "PING",          "HGET %s best:down_rate",
                           long_format};
  for (const char *f : formats)
    for (const char *a : values)
      for (const char *b : values) EXPECT_EQ(formatted_by_library(f, a, b), formatted_here(f, a, b)) << f;
  /* The same formats again after others: each keeps its own bytes. */
  for (const char *f : formats) EXPECT_EQ(formatted_by_library(f, "k", "v"), formatted_here(f, "k", "v")) << f;
  const int numbers[] = {0, 7, -1, 256, INT32_MIN, INT32_MAX};
  for (int i : numbers)
    for (const char *a : values) {
      const char *field = "HGET settings:zone:%d %s";
      EXPECT_EQ(formatted_by_library(field, i, a), formatted_here(field, i, a));
      EXPECT_EQ(formatted_by_library("EXISTS settings:zone:%d", i), formatted_here("EXISTS settings:zone:%d", i));
    }
  /* What it does not format, the library does. */
  const std::string long_value(600, 'v');
  EXPECT_EQ("(left to the library)", formatted_here("GET %s", long_value.c_str()));
  EXPECT_EQ("(left to the library)", formatted_here("GET %b", "ab", (size_t)2));
  EXPECT_EQ("(left to the library)", formatted_here("GET %u", 5u));
  EXPECT_EQ("(left to the library)", formatted_here("A B C D E F G H I J K L M"));
}

/* Appended through the library's formatting or not, sent straight or
 * behind what the library holds, each command reaches the store whole
 * and in its turn: every slot gets its own answer. */
TEST_F(PipelineTest, LongValuesGoThroughTheLibrary) {
  const std::string key(600, 'k');
  test_redis_do(server_->ctx(), "SET %s long", key.c_str());
  test_redis_do(server_->ctx(), "SET a 1");
  test_redis_do(server_->ctx(), "SET b 2");
  /* An MGET too large to be copied into the pending commands. */
  std::string mget;
  redis_io_text_begin(&mget, 1 + 800, "MGET");
  for (int i = 0; i < 800; i++) redis_io_text_arg(&mget, "b", "", "");
  const char *seqs[] = {"L", "aLb", "aLbM", "aMLb", "MaL", "abMab", "LMLa"};
  for (const char *seq : seqs) {
    RedisPipe pipe(rio);
    std::vector<std::pair<size_t, std::string>> want;
    for (const char *c = seq; *c; c++) {
      if (*c == 'L') want.emplace_back(pipe.append("GET %s", key.c_str()), "long");
      if (*c == 'a') want.emplace_back(pipe.append("GET a"), "1");
      if (*c == 'b') want.emplace_back(pipe.append("GET b"), "2");
      if (*c == 'M') want.emplace_back(pipe.append_formatted("MGET", mget.data(), mget.size()), "[800]");
    }
    pipe.collect();
    for (const auto &w : want) {
      const redisReply *r = pipe.peek(w.first);
      ASSERT_NE(nullptr, r) << seq;
      if (r->type == REDIS_REPLY_ARRAY)
        EXPECT_EQ(w.second, "[" + std::to_string(r->elements) + "]") << seq;
      else
        EXPECT_EQ(w.second, std::string(r->str ? r->str : "(none)")) << seq;
    }
  }
}

/* A pipeline whose connection is gone before anything was sent. */
TEST_F(PipelineTest, NoConnection) {
  redis_io_disconnect(rio);
  rio->link_checked = 1;
  RedisPipe pipe(rio);
  size_t slot = pipe.append("GET a");
  pipe.collect();
  int32_t i = 5;
  EXPECT_EQ(-1, redis_io_read_int(&pipe, slot, &i, "GET a"));
  EXPECT_EQ(-1, i);
}

}  // namespace
