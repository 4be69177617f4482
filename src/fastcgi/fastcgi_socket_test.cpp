/* The connection's limits, set small by the test, against a peer that stalls at each of them. */
#include "fastcgi/fastcgi_socket.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fastcgi/fastcgi_request.h"

namespace {

// Plays a stalling or steady peer against the daemon's side of a connected socket pair, and checks
// which peers are refused and how soon. Each socket test copies shortened limits, binds them to
// one end with fastcgi_socket_init, and then does its I/O through the transport's function
// pointers. The other end is driven by a thread or by the test itself, and a thread is joined
// before the pair closes its descriptors. The parser test needs no socket: it compares limit
// structs before and after a parse.
long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Owns both descriptors and closes them itself, so the tests never hand `ours` to
// fastcgi_socket_close or fastcgi_socket_reset.
struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) ours = fds[0], peer = fds[1];
    // Keeps the kernel from absorbing a whole 64 KiB write: a peer that reads nothing must leave
    // the writer waiting, or no write limit could fire.
    int small = 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~Pair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
};

// The 60 s grace outlasts the loops here, so the minimum rate plays no part unless a test sets
// reply_grace_ms to 0.
FastcgiLimits quick() {
  FastcgiLimits l = fastcgi_default_limits;
  l.first_byte_ms = 100;
  l.request_ms = 300;
  l.write_idle_ms = 300;
  l.reply_grace_ms = 60000;
  return l;
}

TEST(FastcgiSocket, EachLimitDropsTheStalledPeer) {
  char buf[65536] = {0};
  struct Case {
    const char *name;
    FastcgiLimits limits;
    void (*peer)(int fd); /* what the peer does, in a thread of its own */
    bool reading;         /* the daemon's side waits to read, or to write */
    long long within_ms;
  };
  // Each time is that of the one limit due to fire: first_byte_ms (100) for silence, request_ms
  // (300) once a byte has come, write_idle_ms (300), then one rate window (300).
  Case cases[] = {
      {"silent", quick(), [](int) {}, true, 100},
      {"first-byte-then-nothing", quick(), [](int fd) { (void)!write(fd, "x", 1); }, true, 300},
      {"takes-nothing", quick(), [](int) {}, false, 300},
      {"takes-too-slowly",
       [] {
         // The idle limit moves out of the way so that only the rate can drop this peer. It takes
         // 512 bytes every 50 ms, about 3 KB in a 300 ms window, where 1 MiB a second asks for
         // about 314 KB.
         FastcgiLimits l = quick();
         l.write_idle_ms = 5000;
         l.reply_grace_ms = 0;
         l.rate_window_ms = 300;
         l.min_rate = 1 << 20;
         return l;
       }(),
       [](int fd) {
         char b[512];
         for (int i = 0; i < 20; i++) {
           if (read(fd, b, sizeof b) <= 0) break;
           usleep(50 * 1000);
         }
       },
       false, 300},
  };
  for (Case &c : cases) {
    Pair p;
    FastcgiSocket s;
    fastcgi_socket_init(&s, p.ours, &c.limits);
    std::thread peer(c.peer, p.peer);
    FastcgiTransport io = fastcgi_socket_transport(&s);
    long long start = now_ms();
    bool failed = false;
    // Repeats because the first read may succeed, as with the peer that sends one byte. The 5 s
    // cap is checked only between calls.
    while (!failed && now_ms() - start < 5000)
      failed = c.reading ? io.read(io.ctx, buf, sizeof buf) < 0 : io.write(io.ctx, buf, sizeof buf) != 0;
    long long took = now_ms() - start;
    shutdown(p.ours, SHUT_RDWR); /* the peer's reads end */
    peer.join();
    EXPECT_TRUE(failed) << c.name;
    EXPECT_TRUE(s.refused) << c.name;
    // The lower bound shows that no shorter limit fired: 280 ms rules out the 100 ms first-byte
    // limit. The 2 s above allows for a busy machine.
    EXPECT_GE(took, c.within_ms - 20) << c.name;
    EXPECT_LT(took, c.within_ms + 2000) << c.name;
  }
}

/* The request's deadline holds for a peer whose bytes are always waiting:
 * it is checked before every read, not only before a wait. */
TEST(FastcgiSocket, DeadlineHoldsWhileBytesWait) {
  Pair p;
  FastcgiLimits l = quick();
  FastcgiSocket s;
  fastcgi_socket_init(&s, p.ours, &l);
  FastcgiTransport io = fastcgi_socket_transport(&s);
  static char junk[65536];
  ASSERT_EQ(1, write(p.peer, "x", 1));
  char c;
  // Taking this byte ends the first-byte wait, leaving request_ms as the deadline under test.
  ASSERT_EQ(1, io.read(io.ctx, &c, 1));
  ASSERT_GT(write(p.peer, junk, sizeof junk), 0);
  usleep((l.request_ms + 50) * 1000);
  EXPECT_EQ(-1, io.read(io.ctx, junk, 16));
  EXPECT_TRUE(s.refused);
}

/* A peer that keeps up is never dropped, however long the reply. */
TEST(FastcgiSocket, PeerThatKeepsUpIsServed) {
  Pair p;
  FastcgiLimits l = quick();
  l.reply_grace_ms = 0;
  l.rate_window_ms = 100;
  l.min_rate = 16384;
  FastcgiSocket s;
  fastcgi_socket_init(&s, p.ours, &l);
  const size_t total = 4 << 20;
  std::thread peer([&] {
    char b[65536];
    size_t got = 0;
    while (got < total) {
      ssize_t n = read(p.peer, b, sizeof b);
      if (n <= 0) break;
      got += (size_t)n;
    }
  });
  FastcgiTransport io = fastcgi_socket_transport(&s);
  static char buf[65536];
  int rc = 0;
  // 64 writes of 65536 bytes make exactly `total`, where the peer stops reading, so the join needs
  // no shutdown.
  for (size_t sent = 0; sent < total && rc == 0; sent += sizeof buf) rc = io.write(io.ctx, buf, sizeof buf);
  peer.join();
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(s.refused);
}

// A field added to FastcgiLimits must be added here too, or a refused parse could change it
// unnoticed.
bool same(const FastcgiLimits &a, const FastcgiLimits &b) {
  return a.first_byte_ms == b.first_byte_ms && a.request_ms == b.request_ms && a.write_idle_ms == b.write_idle_ms &&
         a.reply_grace_ms == b.reply_grace_ms && a.rate_window_ms == b.rate_window_ms && a.min_rate == b.min_rate &&
         a.params_bound == b.params_bound && a.relay_input_ms == b.relay_input_ms && a.listing_ms == b.listing_ms;
}

/* The limits a test sets by name; anything it cannot use leaves them all as they were. */
TEST(FastcgiLimitsParse, SetsTheNamedLimitsOrNone) {
  struct Case {
    const char *text;
    bool ok;
    const char *why; /* part of the reason given */
  };
  // 2147483647 is the largest 32-bit int, and one more must be refused, not wrapped. A trailing
  // comma passes but an empty pair in the middle does not, and a good pair before a bad one must
  // not stick.
  const Case cases[] = {
      {"", true, ""},
      {"first_byte_ms=200,request_ms=500", true, ""},
      {"write_idle_ms=7,reply_grace_ms=0,rate_window_ms=9,min_rate=10,params_bound=11,", true, ""},
      {"first_byte_ms=2147483647", true, ""},
      {"first_byte_ms=2147483648", false, "first_byte_ms: \"2147483648\" is not a whole number"},
      {"first_byte_ms=0", false, "from 1 to"},
      {"reply_grace_ms=-1", false, "reply_grace_ms"},
      {"request_ms=", false, "request_ms"},
      {"request_ms=5s", false, "\"5s\""},
      {"request_ms=500,first_byte=1", false, "no limit \"first_byte\""},
      {"first_byte_ms", false, "no limit \"first_byte_ms\""},
      {"first_byte_ms=1,,request_ms=2", false, "no limit \"\""},
      {"first_byte_msx=1", false, "no limit"},
  };
  for (const Case &c : cases) {
    FastcgiLimits l = fastcgi_default_limits;
    char why[120] = "";
    EXPECT_EQ(c.ok, fastcgi_limits_parse(c.text, &l, why, sizeof why)) << c.text;
    EXPECT_NE(nullptr, strstr(why, c.why)) << c.text << ": " << why;
    if (!c.ok) {
      EXPECT_TRUE(same(l, fastcgi_default_limits)) << c.text;
    }
  }
  FastcgiLimits l = fastcgi_default_limits;
  char why[120];
  // Distinct values, so that a name stored in another's field shows up.
  ASSERT_TRUE(fastcgi_limits_parse(
      "first_byte_ms=1,request_ms=2,write_idle_ms=3,reply_grace_ms=4,rate_window_ms=5,min_rate=6,params_bound=7,"
      "relay_input_ms=8",
      &l, why, sizeof why));
  EXPECT_EQ(1, l.first_byte_ms);
  EXPECT_EQ(2, l.request_ms);
  EXPECT_EQ(3, l.write_idle_ms);
  EXPECT_EQ(4, l.reply_grace_ms);
  EXPECT_EQ(5, l.rate_window_ms);
  EXPECT_EQ(6, l.min_rate);
  EXPECT_EQ(7u, l.params_bound);
  EXPECT_EQ(8, l.relay_input_ms);
  ASSERT_TRUE(fastcgi_limits_parse("request_ms=9", &l, why, sizeof why));
  EXPECT_EQ(1, l.first_byte_ms); /* the others stay */
  EXPECT_EQ(9, l.request_ms);
}

}  // namespace

namespace {

std::string record(int type, const std::string &content) {
  unsigned char h[FASTCGI_HEADER_LEN];
  fastcgi_header(h, type, 1, content.size(), 0);
  return std::string((const char *)h, sizeof h) + content;
}

}  // namespace

/* Between a reply's pieces, the web server's abort is read from what has
 * arrived, without a wait; body bytes met on the way stay the body's, and
 * the peer's end of sending leaves the reply free to go out. */
TEST(FastcgiSocket, RequestGoneReadsOnlyWhatHasArrived) {
  const std::string request = record(FASTCGI_BEGIN_REQUEST, std::string("\0\1\0\0\0\0\0\0", 8)) +
                              record(FASTCGI_PARAMS, std::string("\1\1Ab", 4)) + record(FASTCGI_PARAMS, "");
  const std::string abort_record = record(FASTCGI_ABORT_REQUEST, "");
  struct Case {
    const char *name;
    std::string after; /* what the peer sends after the parameters */
    bool half_close;   /* and then ends its sending */
    bool gone;
    const char *body;  /* what the body then reads */
  } cases[] = {
      {"nothing", "", false, false, ""},
      {"end-of-sending", "", true, false, ""},
      {"abort", abort_record, false, true, ""},
      {"body-then-abort", record(FASTCGI_STDIN, "abc") + abort_record, false, false, "abc"},
      {"body-end-then-abort", record(FASTCGI_STDIN, "") + abort_record, false, true, ""},
  };
  /* The bytes after the parameters come with them (read in the same
   * piece), or once the request was taken. */
  for (bool together : {true, false})
  for (Case &c : cases) {
    Pair p;
    FastcgiLimits l = quick();
    l.request_ms = 60000;
    FastcgiSocket s;
    fastcgi_socket_init(&s, p.ours, &l);
    static char raw[16384];
    FastcgiRequest r;
    fastcgi_request_init(&r, fastcgi_socket_transport(&s), raw, sizeof raw, FASTCGI_PARAMS_BOUND);
    r.input_waiting = fastcgi_socket_input_waiting;
    const std::string first = together ? request + c.after : request, then = together ? "" : c.after;
    ASSERT_EQ((ssize_t)first.size(), write(p.peer, first.data(), first.size())) << c.name;
    if (c.half_close && together) shutdown(p.peer, SHUT_WR);
    ASSERT_EQ(FASTCGI_ACCEPTED, fastcgi_request_accept(&r)) << c.name;
    if (!then.empty()) {
      ASSERT_EQ((ssize_t)then.size(), write(p.peer, then.data(), then.size())) << c.name;
    }
    if (c.half_close && !together) shutdown(p.peer, SHUT_WR);
    long long start = now_ms();
    EXPECT_EQ(c.gone, fastcgi_request_gone(&r)) << c.name << together;
    EXPECT_EQ(c.gone, fastcgi_request_gone(&r)) << c.name << together;
    EXPECT_LT(now_ms() - start, 50) << c.name;
    if (!c.gone) {
      char body[16] = {0};
      shutdown(p.peer, SHUT_WR); /* a body read to its end does not wait */
      EXPECT_EQ((int)strlen(c.body), fastcgi_read(&r, body, (int)sizeof body - 1)) << c.name;
      EXPECT_STREQ(c.body, body) << c.name;
    }
    fastcgi_request_free(&r);
  }
}
