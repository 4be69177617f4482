/* The connection's limits, set small by the test, against a peer that stalls at each of them. */
#include "fastcgi/fastcgi_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace {

long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) ours = fds[0], peer = fds[1];
    int small = 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~Pair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
};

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
  Case cases[] = {
      {"silent", quick(), [](int) {}, true, 100},
      {"first-byte-then-nothing", quick(), [](int fd) { (void)!write(fd, "x", 1); }, true, 300},
      {"takes-nothing", quick(), [](int) {}, false, 300},
      {"takes-too-slowly",
       [] {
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
    while (!failed && now_ms() - start < 5000)
      failed = c.reading ? io.read(io.ctx, buf, sizeof buf) < 0 : io.write(io.ctx, buf, sizeof buf) != 0;
    long long took = now_ms() - start;
    shutdown(p.ours, SHUT_RDWR); /* the peer's reads end */
    peer.join();
    EXPECT_TRUE(failed) << c.name;
    EXPECT_TRUE(s.refused) << c.name;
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
  for (size_t sent = 0; sent < total && rc == 0; sent += sizeof buf) rc = io.write(io.ctx, buf, sizeof buf);
  peer.join();
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(s.refused);
}

}  // namespace
