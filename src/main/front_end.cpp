/* The daemon's front end: listening socket, accept loop, echo and relay modes,
 * and the tie of each FastCGI request to the REST dispatcher. */
#include "main/front_end.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fastcgi/fastcgi_param.h"
#include "fastcgi/fastcgi_request.h"
#include "fastcgi/fastcgi_socket.h"
#include "base/log.h"
#include "base/proc_state.h"
#include "base/settings.h"
#include "base/vq_assert.h"
#include "platform/monotonic.h"
#include "main/resources.h"
#include "platform/os_read.h"
#include "redis_io/redis_io.h"
#include "rest/rest_tree.h"

extern char **environ;


/* Connections the kernel queues while the daemon serves another. A web
 * server opens one per request it passes on, as many at once as it has
 * clients; one that finds the queue full is dropped, and TCP retries it only
 * after a second, then two, four and so on, until the web server gives up
 * with a gateway error. A queue of 4 made that the fate of most requests
 * under a few dozen clients. */
static const int FASTCGI_LISTEN_BACKLOG = 128;

FastcgiFrontEnd::FastcgiFrontEnd() {
  memset(&req, 0, sizeof req);
  memset(&socket_file, 0, sizeof socket_file);
  conn = FastcgiSocket{-1, fastcgi_default_limits, 0, false, false, false, 0, 0, false, 0, 0};
}

/* Failures of opening the TCP socket, as the front end has always named
 * them in its log. */
enum { OPEN_SOCKET_ERROR = -4, OPEN_BIND_ERROR = -12, OPEN_LISTEN_ERROR = -5 };

static const char *open_socket_error(int rc) {
  switch (rc) {
    case OPEN_SOCKET_ERROR: return "socket() call failed";
    case OPEN_BIND_ERROR: return "bind() call failed";
    case OPEN_LISTEN_ERROR: return "listen() call failed";
    default: return "unknown error";
  }
}

/* spawn-fcgi and inetd-style supervisors hand the daemon its listening
 * socket as descriptor 0. It moves to a close-on-exec descriptor, and
 * /dev/null takes its place as standard input, which the children inherit. */
void fastcgi_adopt_listener(FastcgiFrontEnd *fe) {
  if (fe->adopted_fd >= 0) return;
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return;
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
  fe->adopted_fd = fd;
}

/* Gives the socket file just bound its group and mode. They are set on
 * the file itself, opened without following a link, never by its path: a
 * process that can write the directory could otherwise swap a link to
 * another file in between. The file found must be a socket of the daemon's
 * user, and it is remembered for the teardown. */
static bool socket_file_settle(FastcgiFrontEnd *fe, const char *path, mode_t mode, int gid) {
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fstat(fd, &fe->socket_file) == 0 && S_ISSOCK(fe->socket_file.st_mode) && fe->socket_file.st_uid == geteuid();
  if (!ok) errno = EPERM;
  if (ok && gid >= 0) ok = fchownat(fd, "", (uid_t)-1, (gid_t)gid, AT_EMPTY_PATH) == 0;
  if (ok) {
    /* A descriptor opened with O_PATH takes no fchmod; its /proc link
     * names the same file. */
    char proc_path[40];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    ok = chmod(proc_path, mode) == 0;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

static int open_unix_socket(FastcgiFrontEnd *fe, const char *path, mode_t mode, int gid, int backlog) {
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len == 0 || len >= sizeof sa.sun_path) {
    log_error("FastCGI: the socket path \"%s\" does not fit in %zu bytes\n", path, sizeof sa.sun_path - 1);
    return -1;
  }
  memcpy(sa.sun_path, path, len + 1);
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_error("FastCGI: %s exists and is not a socket\n", path);
      return -1;
    }
    /* A socket file that nobody answers on is left over from a daemon that
     * ended without its teardown; one that answers belongs to a running one. */
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answers = probe >= 0 && connect(probe, (struct sockaddr *)&sa, sizeof sa) == 0;
    if (probe >= 0) close(probe);
    if (answers) {
      log_error("FastCGI: another process listens on %s\n", path);
      return -1;
    }
    unlink(path);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("FastCGI: socket() call failed - error %d\n", errno);
    return -1;
  }
  /* Nobody but the daemon's user may connect before mode and group are set. */
  mode_t old_mask = umask(0177);
  int rc = bind(fd, (struct sockaddr *)&sa, sizeof sa);
  umask(old_mask);
  if (rc != 0) {
    log_error("FastCGI: cannot bind %s - error %d\n", path, errno);
    close(fd);
    return -1;
  }
  if (!socket_file_settle(fe, path, mode, gid) || listen(fd, backlog) != 0) {
    log_error("FastCGI: cannot set up %s (mode %04o, group %d) - error %d\n", path, (unsigned)mode, gid, errno);
    close(fd);
    unlink(path);
    return -1;
  }
  fe->socket_file_made = true;
  return fd;
}

static void remove_socket_file(FastcgiFrontEnd *fe) {
  if (!fe->socket_file_made) return;
  fe->socket_file_made = false;
  struct stat st;
  if (lstat(opts.socket_path, &st) == 0 && st.st_dev == fe->socket_file.st_dev && st.st_ino == fe->socket_file.st_ino)
    unlink(opts.socket_path);
}

/* The TCP listening socket on `host` (an IPv4 address or a name; "" for
 * every interface) and `port`; a negative OPEN_ code on failure. */
static int open_tcp_socket(const char *host, int port, int backlog) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (host[0] == '\0' || strcmp(host, "*") == 0) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    struct addrinfo hints, *found = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || !found) {
      log_error("FastCGI: cannot resolve the host name \"%s\" (%s)\n", host, gai_strerror(rc));
      errno = EINVAL;
      return OPEN_BIND_ERROR;
    }
    sa.sin_addr = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OPEN_SOCKET_ERROR;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int failure = 0;
  if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
    failure = OPEN_BIND_ERROR;
  else if (listen(fd, backlog) != 0)
    failure = OPEN_LISTEN_ERROR;
  if (failure) {
    int saved = errno;
    close(fd);
    errno = saved;
    return failure;
  }
  return fd;
}

/* Shorter limits for a test, read once at start-up: a test seam, not a
 * setting of the product, which runs on the defaults. */
static bool limits_from_environment(FastcgiFrontEnd *fe) {
  const char *text = getenv("VUMOQ_LIMITS");
  if (!text) return true;
  char why[120];
  if (!fastcgi_limits_parse(text, &fe->conn.limits, why, sizeof why)) {
    log_error("FastCGI: VUMOQ_LIMITS: %s\n", why);
    return false;
  }
  log_info("FastCGI: limits from VUMOQ_LIMITS: %s\n", text);
  return true;
}

int fastcgi_init(FastcgiFrontEnd *fe) {
  fastcgi_adopt_listener(fe);
  int sock = fe->adopted_fd;
  fe->adopted_fd = -1;
  if (sock < 0 && !opts.socket_path) {
    int n = snprintf(fe->sockpath, sizeof fe->sockpath, "%s:%d", opts.host, opts.port);
    if (n < 0 || (size_t)n >= sizeof fe->sockpath) {
      log_error("Buffer size error: sockpath is too small to hold \"%s:%d\"\n", opts.host, opts.port);
      return -1;
    }
  }
  if (!limits_from_environment(fe)) return -1;
  resources_tree_init();
  memset(&fe->req, 0, sizeof fe->req);
  FastcgiRequest *r = &fe->req.fcgi_req;
  fastcgi_request_init(r, fastcgi_socket_transport(&fe->conn), fe->raw_buf, sizeof fe->raw_buf, fe->conn.limits.params_bound);
  fastcgi_stream_init(&fe->out_stream, r, FASTCGI_STDOUT, fe->out_buf, sizeof fe->out_buf);
  fastcgi_stream_init(&fe->err_stream, r, FASTCGI_STDERR, fe->err_buf, sizeof fe->err_buf);
  r->out = &fe->out_stream;
  r->err = &fe->err_stream;
  r->input_waiting = fastcgi_socket_input_waiting;
  if (sock >= 0) {
    log_info("Listening on %s\n", "the socket handed over as descriptor 0");
  } else if (opts.socket_path) {
    sock = open_unix_socket(fe, opts.socket_path, (mode_t)opts.socket_mode, opts.socket_gid, FASTCGI_LISTEN_BACKLOG);
    if (sock < 0) {
      fastcgi_request_free(r);
      rest_tree_free();
      return -1;
    }
    log_info("Listening on %s\n", opts.socket_path);
  } else {
    sock = open_tcp_socket(opts.host, opts.port, FASTCGI_LISTEN_BACKLOG);
    if (sock < 0) {
      log_error("FastCGI: FCGX_OpenSocket failed (%s) - error %d\n", open_socket_error(sock), errno);
      fastcgi_request_free(r);
      rest_tree_free();
      return -1;
    }
    log_info("Listening on %s\n", fe->sockpath);
  }
  fe->listen_fd = sock;
  signals_watch_listener(sock);
  return 0;
}

static void echo_dump(FastcgiStream *out, const char *label, char **env) {
  fastcgi_printf(out, "%s:<br>\n<pre>\n", label);
  for (; env && *env; env++) fastcgi_printf(out, "%s\n", *env);
  fastcgi_printf(out, "</pre><p>\n");
}

static void fastcgi_echo(FastcgiFrontEnd *fe) {
  FastcgiRequest *r = &fe->req.fcgi_req;
  fe->echo_count++;
  fastcgi_printf(r->out,
                 "Content-type: text/html\r\n\r\n<title>%s FastCGI module</title><h1>%s</h1>\nRequest number %d,  "
                 "Process ID: %d<p>\n",
                 "Vumoq", "FastCGI echo", fe->echo_count, (int)getpid());
  long len = fe->req.content_length;
  if (len <= 0) {
    fastcgi_printf(r->out, "No data from standard input.<p>\n");
  } else {
    fastcgi_printf(r->out, "Standard input:<br>\n<pre>\n");
    for (long i = 0; i < len; i++) {
      int c = fastcgi_getc(r);
      if (c < 0) {
        fastcgi_printf(r->err, "Error: Not enough bytesreceived!<p>\n");
        break;
      }
      fastcgi_putc(r->out, c);
    }
    fastcgi_printf(r->out, "\n</pre><p>\n");
  }
  echo_dump(r->out, "Request environment", r->envp);
  echo_dump(r->out, "Initial environment", environ);
}

static void fastcgi_relay(FastcgiFrontEnd *fe) {
  FastcgiRequest *r = &fe->req.fcgi_req;
  fputs("FastCGI request:\n", stdout);
  for (char **e = r->envp; e && *e; e++) printf("%s\n", *e);
  fputs("\n", stdout);
  fflush(stdout);

  char buf[256];
  int total = 0;
  int rc;
  int timeout = fe->conn.limits.relay_input_ms;
  for (;;) {
    rc = os_read_with_timeout(0, buf, sizeof buf, timeout);
    if (rc <= 0) break;
    fastcgi_write(r->out, buf, (size_t)rc);
    total += rc;
    timeout = 100;
  }
  if (rc == OS_READ_TIMEOUT) {
    if (total > 0)
      rc = 0;
    else
      log_error("Read from ixo timed out\n");
  } else if (rc < 0) {
    log_error("Read from ixo failed (%d)\n", rc);
  }
  log_verbose("Ixo response: piped %d bytes, returning %d\n", total, rc);
}

RestResult fastcgi_handle_request(FastcgiFrontEnd *fe) {
  char **env = fe->req.fcgi_req.envp;
  log_verbose("Received request as %s: %s %s %s from %s:%s, agent %s\n", fastcgi_get_param("FCGI_ROLE", env),
              fastcgi_get_param("REQUEST_METHOD", env), fastcgi_get_param("REQUEST_URI", env),
              fastcgi_get_param("SERVER_PROTOCOL", env), fastcgi_get_param("REMOTE_ADDR", env),
              fastcgi_get_param("REMOTE_PORT", env), fastcgi_get_param("HTTP_USER_AGENT", env));
  RestResult result = rest_handle_request(&fe->req);
  if (result == REST_NO_NODE) {
    if (opts.log_level >= 7) {
      snprintf(fe->request_summary, sizeof fe->request_summary, "%s %s", fastcgi_get_param("REQUEST_METHOD", env),
               fastcgi_get_param("REQUEST_URI", env));
      log_verbose("Unknown request: %s\n", fe->request_summary);
    }
    fastcgi_printf(fe->req.fcgi_req.out,
                   "Content-type: text/html\r\n\r\n<title>%s FastCGI module</title><h1>%s</h1>\r\n", "Vumoq",
                   "Unknown request");
  }
  return result;
}

/* Waits for the next connection. Returns its descriptor, or a negative
 * errno value when the loop must end. */
static int fastcgi_accept_connection(FastcgiFrontEnd *fe) {
  /* The pause before the next try while descriptors or memory are short. */
  enum { ACCEPT_PAUSE_MS = 100 };
  static int short_of = 0; /* the shortage last reported, 0 once a connection came */
  for (;;) {
    if (vumoq_term_signal) return -EINTR;
    struct pollfd p = {fe->listen_fd, POLLIN, 0};
    int n = vumoq_poll(&p, 1, -1);
    vumoq_signal_notes_flush();
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    int fd = accept4(fe->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      short_of = 0;
      return fd;
    }
    switch (errno) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        /* A shortage passes (a child's or another process's descriptors
         * are freed): the waiting connection stays queued, and is taken
         * once there is room. Said once for each shortage. */
        if (short_of != errno) log_warning("FastCGI: accept: %s; retrying\n", strerror(errno));
        short_of = errno;
        struct pollfd none = {-1, 0, 0};
        vumoq_poll(&none, 1, ACCEPT_PAUSE_MS);
        continue;
      }
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case ETIMEDOUT:
      case ECONNRESET:
        continue;
      default: {
        const int err = errno;
        log_error("FastCGI: accept: %s\n", strerror(err));
        return -err;
      }
    }
  }
}

int fastcgi_loop(FastcgiFrontEnd *fe) {
  FastcgiRequest *r = &fe->req.fcgi_req;
  if (fe->conn.fd < 0) {
    int fd = fastcgi_accept_connection(fe);
    if (fd < 0) return fd;
    fastcgi_socket_init(&fe->conn, fd, &fe->conn.limits);
    fastcgi_request_connect(r);
  } else {
    fastcgi_socket_request_begins(&fe->conn);
  }
  int accepted = fastcgi_request_accept(r);
  vumoq_signal_notes_flush();
  if (accepted != FASTCGI_ACCEPTED) {
    /* A connection that ended, stalled or spoke garbage is closed; the
     * next pass accepts again. */
    fastcgi_socket_close(&fe->conn);
    return vumoq_term_signal ? -EINTR : 0;
  }
  rest_request_begin(&fe->req);
  if (fe->store) redis_io_new_request(fe->store);
  fe->req.store = fe->store;
  fe->req.deadline_ms = fe->conn.limits.listing_ms > 0 ? monotonic_ms() + fe->conn.limits.listing_ms : 0;
  RestResult result = REST_OK;
  if (opts.debug_fastcgi) {
    fastcgi_relay(fe);
    result = fastcgi_handle_request(fe);
  } else if (opts.fastcgi_echo) {
    fastcgi_echo(fe);
  } else {
    result = fastcgi_handle_request(fe);
  }
  if (result == REST_CUT_SHORT) {
    /* No end of the request, and a reset rather than an orderly close: a
     * web server reads the end of a connection that does not keep its
     * FastCGI link (nginx without fastcgi_keep_conn) as the end of the
     * reply, but a reset as a broken one, which its client then sees as
     * an incomplete transfer instead of a well-formed shorter reply. */
    fastcgi_request_cut(r);
    fastcgi_socket_reset(&fe->conn);
  } else if (!fastcgi_request_finish(r)) {
    fastcgi_socket_close(&fe->conn);
  }
  return 0;
}

void fastcgi_shutdown(FastcgiFrontEnd *fe) {
  if (fe->listen_fd > 0) {
    log_verbose("Closing FCGI socket.\n");
    fastcgi_socket_close(&fe->conn);
    close(fe->listen_fd);
  }
  fe->listen_fd = -1;
  signals_watch_listener(-1);
  remove_socket_file(fe);
  fastcgi_request_free(&fe->req.fcgi_req);
  rest_tree_free();
}
