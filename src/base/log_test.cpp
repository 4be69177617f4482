/* Tests of the log line writer: line ends and the escaping of outside text. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "base/vq_assert.h"

namespace {

/* Standard error is a pipe while `fn` runs; returns what was written. */
template <typename Fn>
std::string captured(Fn fn) {
  int p[2];
  EXPECT_EQ(0, pipe(p));
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  int saved = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(p[0]);
  return out;
}

class LogLine : public testing::Test {
 protected:
  void SetUp() override {
    memset(&opts, 0, sizeof opts);
    opts.log_level = 7;
  }
};

TEST_F(LogLine, OutsideTextIsEscapedAndEachLineEndsOnce) {
  struct Case {
    const char *fmt;
    std::string arg;
    std::string expected;
  } cases[] = {
      {"agent %s\n", "curl/8.0", "agent curl/8.0\n"},
      {"agent %s\n", "a\x1b[31mred\bX", "agent a\\x1b[31mred\\x08X\n"},
      {"uri %s\n", "/api/\xff\xfe", "uri /api/\\xff\\xfe\n"},
      {"uri %s\n", "x\r\nforged line", "uri x\\x0d\\x0aforged line\n"},
      {"tab, DEL %s|\n", "\t\x7f", "tab, DEL \\x09\\x7f|\n"},
      {"name %s\n", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "name caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
      /* overlong, surrogate, beyond U+10FFFF, a cut sequence, a lone continuation */
      {"%s\n", "\xc0\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82|\x80",
       "\\xc0\\x80|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82|\\x80\n"},
      {"%s\n", "\xe2\x82", "\\xe2\\x82\n"},
      {"%s\n", "\xc2\x9b" "2J \x7f", "\\xc2\\x9b2J \\x7f\n"},
      /* the line end is the format's; one that comes with the text is text */
      {"zones_j is null returning REST_INVALID_REQUEST", "", "zones_j is null returning REST_INVALID_REQUEST\n"},
      {"value %s", "x\n", "value x\\x0a\n"},
      {"value %s\n", "x\n", "value x\\x0a\n"},
      {"%s", "", "\n"},
  };
  for (const Case &c : cases) {
    std::string out = captured([&] { log_write(LOG_INFO, c.fmt, c.arg.c_str()); });
    EXPECT_EQ(c.expected, out) << c.fmt << " / " << c.arg;
  }
  EXPECT_EQ("nul \\x00.\n", captured([] { log_write(LOG_INFO, "nul %c.\n", 0); }));
}

TEST_F(LogLine, LongLineIsWrittenWhole) {
  std::string agent(5000, 'a');
  agent[2500] = '\x1b';
  agent += "\xc3\xa9";
  std::string expected = "(VERBOSE: x): agent " + agent.substr(0, 2500) + "\\x1b" + agent.substr(2501) + "\n";
  EXPECT_EQ(expected, captured([&] { log_write(LOG_DEBUG, "(VERBOSE: x): agent %s\n", agent.c_str()); }));
}

TEST_F(LogLine, LevelDecidesAndArgumentsAreNotEvaluated) {
  opts.log_level = 4;
  int evaluated = 0;
  auto arg = [&] {
    evaluated++;
    return "x";
  };
  std::string out = captured([&] {
    log_error("e %s\n", arg());
    log_warning("w %s\n", arg());
    log_notice("n %s\n", arg());
    log_info("i %s\n", arg());
    log_verbose("v %s\n", arg());
  });
  EXPECT_EQ("e x\nw x\n", out);
  EXPECT_EQ(2, evaluated);
}

}  // namespace

namespace {

/* A failed check names the condition as written, the file, the line and
 * the function, which is all a bug report from a router has to go on. */
void checked(int value) { VQ_ASSERT(value == 2); }

TEST(AssertDeathTest, NamesTheConditionWhereItFailed) {
  checked(2);
  EXPECT_DEATH(checked(3), "vumoq: log_test.cpp:[0-9]+: checked: Assertion `value == 2' failed.");
}

}  // namespace
