/* Tests of the command-line parser and the 32-bit conversions. */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/conv.h"
#include "base/settings.h"

namespace {

// Runs the real parser on a list of arguments, so that the tests can compare the fields of the
// global opts, or the exit, with what they expect. The strings and the pointer array are static
// because opts keeps pointers into them after the return. They stay valid until the next call
// replaces them, so a test must check its text fields before it parses again.
int parse(std::vector<std::string> args) {
  static std::vector<std::string> keep;
  keep = args;
  // Stands in for argv[0], from which argp takes the "vumoq: " prefix that the death tests expect
  // in front of a message.
  keep.insert(keep.begin(), "vumoq");
  static std::vector<char *> argv;
  argv.clear();
  // The pointers are taken after the insert, which moves the strings and may reallocate the
  // vector.
  for (auto &a : keep) argv.push_back(&a[0]);
  // argv ends with a null pointer as it does in main; it is not part of the count passed on.
  argv.push_back(nullptr);
  return parse_options((int)keep.size(), argv.data());
}

// An empty command line shows the stored defaults. The prefix length is checked beside its text
// because the two are separate constants in the parser.
TEST(Settings, Defaults) {
  EXPECT_EQ(0, parse({}));
  EXPECT_EQ(9000, opts.port);
  EXPECT_STREQ("127.0.0.1", opts.host);
  EXPECT_EQ(7, opts.log_level);
  EXPECT_EQ(0, opts.daemon);
  EXPECT_STREQ("/cgi-bin/vumoq", opts.uri_prefix);
  EXPECT_EQ(14u, opts.uri_prefix_len);
  EXPECT_STREQ("127.0.0.1", opts.redis_server);
  EXPECT_EQ(6379, opts.redis_port);
  EXPECT_EQ(3000u, opts.redis_timeout);
  EXPECT_EQ(nullptr, opts.redis_unixsocket);
  EXPECT_STREQ("/var/run/tolvix", opts.run_dir);
  EXPECT_STREQ("/var/run/tolvix/vumoq.pid", opts.pid_file);
  EXPECT_STREQ("/var/run/tolvix/events.db", opts.elog_file);
  EXPECT_STREQ("/usr/sbin/pradmir", opts.elog_binary);
}

// Values that are accepted although they are out of range, carry trailing text or are later taken
// back. Levels are clamped to 0 and 7, "5x" and "8080x" are read up to the first non-digit, and
// "-d --no-daemon" keeps use_syslog at 1.
TEST(Settings, AcceptedValues) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    int port, level, daemon, debug_fastcgi, echo, use_syslog, redis_port;
  } cases[] = {
      {{"--log-level", "12"}, 0, 9000, 7, 0, 0, 0, 0, 6379},
      {{"--log-level", "-3"}, 0, 9000, 0, 0, 0, 0, 0, 6379},
      {{"--log-level", "99999999999"}, 0, 9000, 7, 0, 0, 0, 0, 6379},
      {{"--log-level", "5x"}, 0, 9000, 5, 0, 0, 0, 0, 6379},
      {{"-p", "8080x"}, 0, 8080, 7, 0, 0, 0, 0, 6379},
      {{"-d", "--no-daemon"}, 0, 9000, 7, 0, 0, 0, 1, 6379},
      {{"-e", "--debug-fastcgi"}, 0, 9000, 7, 0, 1, 1, 0, 6379},
      {{"--use-syslog"}, 0, 9000, 7, 0, 0, 0, 1, 6379},
      {{"--redis-port", "6380"}, 0, 9000, 7, 0, 0, 0, 0, 6380},
  };
  // Each case compares the whole row, not just the option it sets, so a side effect on another
  // field shows up. A new column needs a value in every row and a check here.
  for (const Case &c : cases) {
    std::string what;
    for (auto &a : c.args) what += a + " ";
    EXPECT_EQ(c.rc, parse(c.args)) << what;
    EXPECT_EQ(c.port, opts.port) << what;
    EXPECT_EQ(c.level, opts.log_level) << what;
    EXPECT_EQ(c.daemon, opts.daemon) << what;
    EXPECT_EQ(c.debug_fastcgi, opts.debug_fastcgi) << what;
    EXPECT_EQ(c.echo, opts.fastcgi_echo) << what;
    EXPECT_EQ(c.use_syslog, opts.use_syslog) << what;
    EXPECT_EQ(c.redis_port, opts.redis_port) << what;
  }
}

// Covers both ends of the accepted range, 1 and 64, and both ways of writing a long option's
// value. The refused neighbours 0 and 65 are in the death test.
TEST(Settings, Workers) {
  EXPECT_EQ(0, parse({}));
  EXPECT_EQ(1, opts.workers);
  EXPECT_EQ(0, parse({"--workers", "64"}));
  EXPECT_EQ(64, opts.workers);
  EXPECT_EQ(0, parse({"--workers=1"}));
  EXPECT_EQ(1, opts.workers);
}

TEST(Settings, UnixSocketOptions) {
  EXPECT_EQ(0, parse({}));
  EXPECT_EQ(nullptr, opts.socket_path);
  EXPECT_EQ(0660u, opts.socket_mode);
  EXPECT_EQ(-1, opts.socket_gid);
  // The mode is compared in octal. Group "0" goes through the numeric path unless the system has a
  // group of that name.
  EXPECT_EQ(0, parse({"--socket", "/run/v.sock", "--socket-mode", "0600", "--socket-group", "0"}));
  EXPECT_STREQ("/run/v.sock", opts.socket_path);
  EXPECT_EQ(0600u, opts.socket_mode);
  EXPECT_EQ(0, opts.socket_gid);
  // "777" without a leading zero is still octal. The name "root" is looked up in the system's
  // group database, so this line needs a group root with id 0.
  EXPECT_EQ(0, parse({"--socket-mode=777", "--socket-group=root"}));
  EXPECT_EQ(0777u, opts.socket_mode);
  EXPECT_EQ(0, opts.socket_gid);
}

// The two Redis endpoint options displace each other, and the later one decides. The socket path
// sets the port to 0, and a port given after it sets the path back to null.
TEST(Settings, RedisEndpointOrderAndTexts) {
  EXPECT_EQ(0, parse({"--redis-timeout", "250", "--redis-unixsocket", "/tmp/r.sock"}));
  EXPECT_STREQ("/tmp/r.sock", opts.redis_unixsocket);
  EXPECT_EQ(0, opts.redis_port);
  EXPECT_EQ(250u, opts.redis_timeout);
  EXPECT_EQ(0, parse({"--redis-unixsocket", "/tmp/r.sock", "--redis-port", "6380", "--redis-server", "db"}));
  EXPECT_EQ(nullptr, opts.redis_unixsocket);
  EXPECT_EQ(6380, opts.redis_port);
  EXPECT_STREQ("db", opts.redis_server);
  // An empty value is a real argument and replaces the default prefix; the stored length has to
  // follow it down to 0.
  EXPECT_EQ(0, parse({"--uri-prefix", ""}));
  EXPECT_STREQ("", opts.uri_prefix);
  EXPECT_EQ(0u, opts.uri_prefix_len);
  EXPECT_EQ(0, parse({"--redis-timeout", "abc"}));
  EXPECT_EQ(0u, opts.redis_timeout);
  EXPECT_EQ(0, parse({"--run-dir", "/r", "--pid-file", "/r/p", "--elog-file", "e", "--elog-binary", "b", "-h", "localhost"}));
  EXPECT_STREQ("/r", opts.run_dir);
  EXPECT_STREQ("/r/p", opts.pid_file);
  EXPECT_STREQ("e", opts.elog_file);
  EXPECT_STREQ("b", opts.elog_binary);
  EXPECT_STREQ("localhost", opts.host);
}

/* A refused value ends the start with status 64 and a message that names the
 * option and the value, whatever comes after it. */
TEST(SettingsDeathTest, RefusedValuesEndTheStart) {
  // The message is a pattern searched for in the output, so a row may give just its beginning. The
  // large numbers guard against wrapping: cut to 32 bits, 4294967297 would be the valid port 1,
  // and 4294967298 would pass as 2 workers.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--port", "0", "--log-level", "3"}, "invalid --port '0': give a port number from 1 to 65535"},
      {{"-p", "99999"}, "invalid --port '99999'"},
      {{"--port=abc"}, "invalid --port 'abc'"},
      {{"--port", "4294967297"}, "invalid --port '4294967297'"},
      {{"--redis-port", "0", "--redis-unixsocket", "/tmp/r.sock"}, "invalid --redis-port '0'"},
      {{"--redis-port", "65536"}, "invalid --redis-port '65536'"},
      {{"--log-level=verbose"}, "invalid --log-level 'verbose': give a number from 0 to 7"},
      {{"--log-level", ""}, "invalid --log-level ''"},
      {{"--host", "::1"}, "invalid --host '::1'"},
      {{"-h", "/tmp/fcgi.sock"}, "invalid --host '/tmp/fcgi.sock'"},
      {{"--host=127.0.0.1:9001"}, "invalid --host '127.0.0.1:9001'"},
      /* Permission bits only: no setuid, setgid or sticky bit on the socket. */
      {{"--socket-mode", "7777"}, "--socket-mode: \"7777\" is not an octal mode of permission bits"},
      {{"--socket-mode=1660"}, "--socket-mode: \"1660\" is not an octal mode of permission bits"},
      {{"-d", "--debug-fastcgi"}, "--debug-fastcgi cannot be used with --daemon"},
      {{"--debug-fastcgi", "-d"}, "--daemon cannot be used with --debug-fastcgi"},
      {{"--workers", "0"}, "invalid --workers '0': give a number of processes from 1 to 64"},
      {{"--workers=65"}, "invalid --workers '65'"},
      {{"--workers", "2x"}, "invalid --workers '2x'"},
      {{"--workers", "4294967298"}, "invalid --workers '4294967298'"},
  };
  for (const Case &c : cases) {
    std::string what;
    for (auto &a : c.args) what += a + " ";
    // EXPECT_EXIT runs the parse in a child process, so the exit does not end the test program and
    // opts in the parent is left alone.
    EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(64), std::string("vumoq: ") + c.message) << what;
  }
}

// Pins the conversions to 32 bits whatever the width of long. The signed one saturates:
// "2147483648" gives INT32_MAX. The unsigned one wraps a negative number that fits, so "-7x" gives
// 2^32 - 7 = 4294967289, and goes to UINT32_MAX with ERANGE when the magnitude does not fit.
TEST(Conv, ThirtyTwoBitResults) {
  struct Case {
    const char *text;
    int32_t l;
    uint32_t ul;
    bool ul_range;
  } cases[] = {
      {"42", 42, 42, false},
      {"  -7x", -7, 4294967289u, false},
      {"abc", 0, 0, false},
      {"2147483648", INT32_MAX, 2147483648u, false},
      {"-2147483649", INT32_MIN, 2147483647u, false},
      {"99999999999", INT32_MAX, UINT32_MAX, true},
      {"4294967295", INT32_MAX, UINT32_MAX, false},
      {"-1", -1, UINT32_MAX, false},
      {"-99999999999", INT32_MIN, UINT32_MAX, true},
      {"12abc", 12, 12, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.l, conv_strtol32(c.text, nullptr)) << c.text;
    // Cleared after the signed conversion and before the unsigned one, so that ERANGE can come
    // from the latter alone. Otherwise the row "99999999999" could leave its error behind for
    // "4294967295", which fits exactly and must not report one.
    errno = 0;
    char *end = nullptr;
    EXPECT_EQ(c.ul, conv_strtoul32(c.text, &end)) << c.text;
    EXPECT_EQ(c.ul_range, errno == ERANGE) << c.text;
  }
}

}  // namespace
