/* Tests of the listing machinery: a listing stops at its request's deadline. */
#include "listing/listing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/settings.h"
#include "platform/monotonic.h"
#include "redis_io/redis_io_testing.h"
#include "rest/rest_memory.h"
#include "main/resources.h"
#include "rest/rest_tree.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

/* A flows listing of `flows` whole flows, more than one batch. */
struct DeadlineFixture : ::testing::Test {
  static constexpr int flows = 300;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    static char prog[] = "vumoq";
    static char *argv[] = {prog, nullptr};
    parse_options(1, argv);
    opts.log_level = 4;
    resources_tree_init();
    ASSERT_NE(nullptr, server_.ctx());
    redisContext *c = server_.ctx();
    test_redis_do(c, "HSET pol emit web");
    for (int i = 0; i < flows; i++) {
      test_redis_do(c, "SADD flowdb:flows f%03d", i);
      test_redis_do(c, "SET flowdb:flows:f%03d:macaddr m", i);
      test_redis_do(c, "SET flowdb:flows:f%03d:policy pol", i);
    }
    store_ = redis_io_create(nullptr, 0, server_.sock().c_str(), 3000);
    ASSERT_EQ(0, redis_io_connect(store_));
  }
  void TearDown() override {
    redis_io_disconnect(store_);
    redis_io_destroy(store_);
    rest_tree_free();
  }
  /* The listing's reply as a peer sees it, and what was logged. */
  std::string list(long long deadline_ms, std::string *log) {
    static const char *const env[] = {"REQUEST_METHOD=GET", "REQUEST_URI=/cgi-bin/vumoq/api/flows", nullptr};
    redis_io_new_request(store_);
    RestMemoryRequest m(env, "", 0, 0, store_);
    m.req()->deadline_ms = deadline_ms;
    CaptureStderr();
    RestResult result = rest_handle_request(m.req());
    *log = GetCapturedStderr();
    std::string out = m.out();
    if (result == REST_CUT_SHORT) out += "\n[reply cut short]";
    return out;
  }
  TestRedis server_;
  RedisIo *store_ = nullptr;
};

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(DeadlineFixture, ListingStopsOnceItsDeadlinePassed) {
  std::string log;
  /* No deadline, or one far off: the whole listing. */
  for (long long deadline : {0LL, monotonic_ms() + 60000}) {
    const std::string whole = list(deadline, &log);
    EXPECT_EQ((size_t)flows, count(whole, "\"uid\":")) << deadline;
    EXPECT_NE(std::string::npos, whole.find("]}")) << deadline;
    EXPECT_EQ("", log);
  }
  /* Passed: the batch in hand is written, then the reply is cut, never
   * ended as if it were whole. */
  const std::string cut = list(monotonic_ms() - 1, &log);
  EXPECT_LT(0u, count(cut, "\"uid\":"));
  EXPECT_GT((size_t)flows, count(cut, "\"uid\":"));
  EXPECT_NE(std::string::npos, cut.find("[reply cut short]"));
  EXPECT_EQ(std::string::npos, cut.find("]}"));
  EXPECT_EQ(1u, count(log, "Listing stopped: the request's deadline passed"));
  /* The store keeps why the request failed: its deadline, not the store. */
  EXPECT_EQ(REDIS_IO_DEADLINE, redis_io_failure(store_));
}

}  // namespace
