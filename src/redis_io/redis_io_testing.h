/* Unit-test helpers for store access: a private redis-server (which may
 * refuse writes), and a relay that breaks connections. */
#ifndef VUMOQ_REDIS_IO_TESTING_H
#define VUMOQ_REDIS_IO_TESTING_H

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "redis_io/redis_compat.h"

/* A redis-server of the test's own on a unix socket in a fresh directory,
 * without persistence; stopped and removed with the object. */
class TestRedis {
 public:
  TestRedis() {
    char tmpl[] = "/tmp/vumoq-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/redis.sock";
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", sock_.c_str(), "--save", "",
             "--appendonly", "no", "--dir", dir_.c_str(), "--loglevel", "warning", (char *)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 250 && !(ctx_ = connect()); i++) usleep(20000);
  }
  ~TestRedis() {
    if (ctx_) redisFree(ctx_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    unlink(sock_.c_str());
    rmdir(dir_.c_str());
  }
  TestRedis(const TestRedis &) = delete;
  TestRedis &operator=(const TestRedis &) = delete;

  const std::string &sock() const { return sock_; }
  /* The test's own connection, for filling the store; NULL when the
   * server did not come up. */
  redisContext *ctx() const { return ctx_; }
  /* From now on the store answers every write with an error (NOREPLICAS:
   * it waits for a replica that never comes) and every read as before, as
   * a store that is read-only or full does. `refuse` false ends that. */
  void refuse_writes(bool refuse = true) {
    redisReply *r = (redisReply *)redisCommand(ctx_, "CONFIG SET min-replicas-to-write %d", refuse ? 1 : 0);
    if (!r || r->type == REDIS_REPLY_ERROR) abort();
    freeReplyObject(r);
  }

 private:
  redisContext *connect() const {
    redisContext *c = redisConnectUnix(sock_.c_str());
    if (c && redis_compat_error(c)) {
      redisFree(c);
      c = nullptr;
    }
    return c;
  }
  std::string dir_, sock_;
  pid_t pid_;
  redisContext *ctx_ = nullptr;
};

/* Stands between one client connection and the store: it relays both ways
 * and, after `answers` complete answers reached the client, closes the
 * client's side, as a store that goes away does. Before the first answer
 * (`answers` 0) it closes on the client's first command, so that the
 * connection looks whole until then. The first `lead` answers (those of the
 * connect's own commands) are relayed without counting. The client writes
 * to a closed socket: SIGPIPE must be ignored.
 *
 * With `error` (a whole protocol line, such as "-LOADING ...\r\n") the
 * connection is never cut: the answer that would come after `answers`
 * others reaches the client as that error instead, as from a store that
 * starts loading or runs a script just then, and the rest is relayed.
 *
 * Further connections (the client's second one, for listings) are relayed
 * as they are, the cut notwithstanding, each until the relay is stopped or
 * either side leaves: the relay breaks the one connection. */
class CuttingRelay {
 public:
  CuttingRelay(const std::string &upstream, size_t answers, size_t lead = 0, const char *error = nullptr)
      : upstream_(upstream), limit_(answers), lead_(lead), error_(error) {
    sock_ = upstream + ".relay";
    unlink(sock_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(sock_);
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 1) != 0) abort();
    if (pipe(stop_) != 0) abort();
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingRelay() {
    char c = 0;
    if (write(stop_[1], &c, 1) != 1) abort();
    thread_.join();
    for (std::thread &t : others_) t.join();
    close(stop_[0]);
    close(stop_[1]);
    close(listen_fd_);
    unlink(sock_.c_str());
  }
  CuttingRelay(const CuttingRelay &) = delete;
  CuttingRelay &operator=(const CuttingRelay &) = delete;

  const std::string &sock() const { return sock_; }
  /* Answers that reached the client so far. */
  size_t forwarded() const { return forwarded_; }
  /* The error stood in for an answer. */
  bool replaced() const { return replaced_; }

 private:
  static sockaddr_un address(const std::string &path) {
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  }
  bool wait_readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }
  void run() {
    if (!wait_readable(listen_fd_)) return;
    int client = accept(listen_fd_, nullptr, nullptr);
    int store = connect_upstream();
    if (client < 0) abort();
    redisReader *reader = redisReaderCreate();
    relay(client, store, reader);
    redisReaderFree(reader);
    if (client >= 0) close(client);
    close(store);
  }
  int connect_upstream() const {
    int store = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(upstream_);
    if (connect(store, (sockaddr *)&a, sizeof a) != 0) abort();
    return store;
  }
  /* A further connection, relayed as it is. */
  void accept_other() {
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    others_.emplace_back([this, client] {
      int store = connect_upstream();
      char buf[4096];
      for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {store, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) continue;
        if (p[2].revents & POLLIN) break;
        const int from = (p[0].revents & (POLLIN | POLLHUP)) ? client : store, to = from == client ? store : client;
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0 || write(to, buf, (size_t)n) != n) break;
      }
      close(client);
      close(store);
    });
  }
  /* Relays until the client leaves, the relay is stopped, or the cut. */
  void relay(int &client, int store, redisReader *reader) {
    char buf[4096];
    for (;;) {
      pollfd p[4] = {{client, POLLIN, 0}, {store, POLLIN, 0}, {stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      if (poll(p, 4, -1) < 0) continue;
      if (p[2].revents & POLLIN) return;
      if (p[3].revents & POLLIN) accept_other();
      if (p[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) return;
        if (limit_ == 0 && lead_ == 0 && !error_) return cut(client);
        if (write(store, buf, (size_t)n) != n) return;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(store, buf, sizeof buf);
        if (n <= 0) return;
        /* Parsed byte by byte, so that the cut falls right after an answer. */
        ssize_t end = 0, from = 0;
        bool cut_here = false;
        while (end < n && !cut_here) {
          /* The bytes of the answer that the error stands for are dropped. */
          const bool dropped = error_ && !replaced_ && lead_ == 0 && forwarded_ == limit_;
          if (dropped && from < end && write(client, buf + from, (size_t)(end - from)) != end - from) return;
          redisReaderFeed(reader, buf + end++, 1);
          if (dropped) from = end;
          void *reply = nullptr;
          if (redisReaderGetReply(reader, &reply) != REDIS_OK) abort();
          if (!reply) continue;
          freeReplyObject(reply);
          if (lead_ > 0) {
            lead_--;
            continue;
          }
          if (dropped) {
            /* Counted before the client can see it and end its request. */
            replaced_ = true;
            const ssize_t len = (ssize_t)strlen(error_);
            if (write(client, error_, (size_t)len) != len) return;
          }
          cut_here = ++forwarded_ == limit_ && !error_;
        }
        if (write(client, buf + from, (size_t)(end - from)) != end - from) return;
        if (cut_here) return cut(client);
      }
    }
  }
  void cut(int &client) {
    close(client);
    client = -1;
    /* Stay until stopped, so that the client sees the close and no relay;
     * further connections are still served. */
    for (;;) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) return;
      if (p[1].revents & POLLIN) accept_other();
    }
  }

  std::string upstream_, sock_;
  size_t limit_, lead_;
  const char *error_;
  std::atomic<size_t> forwarded_{0};
  std::atomic<bool> replaced_{false};
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> others_;
};

/* Whether two answers are the same: types, texts (their terminators
 * included), integers and elements, a nil with no text. */
static inline bool test_replies_same(const redisReply *a, const redisReply *b) {
  if (!a || !b) return a == b;
  if (a->type != b->type) return false;
  switch (a->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return a->len == b->len && memcmp(a->str, b->str, a->len + 1) == 0;
    case REDIS_REPLY_INTEGER:
      return a->integer == b->integer;
    case REDIS_REPLY_ARRAY:
      if (a->elements != b->elements) return false;
      for (size_t i = 0; i < a->elements; i++)
        if (!test_replies_same(a->element[i], b->element[i])) return false;
      return true;
    default:
      return a->str == nullptr && b->str == nullptr;
  }
}

/* One command on the test's own connection (hiredis conversions, %b
 * included), its answer released. */
static inline void test_redis_do(redisContext *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  void *r = redisvCommand(c, fmt, ap);
  va_end(ap);
  if (!r) abort();
  freeReplyObject(r);
}

#endif
