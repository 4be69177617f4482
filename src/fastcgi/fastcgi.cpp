/* FastCGI front end: listening socket, accept loop, echo and relay modes. */
#include "fastcgi/fastcgi.h"

#include <errno.h>
#include <fcgios.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "fastcgi/fastcgi_param.h"
#include "fastcgi/fastcgi_peer.h"
#include "main/conv.h"
#include "main/log.h"
#include "main/proc_state.h"
#include "main/settings.h"
#include "main/vq_assert.h"
#include "platform/os_read.h"
#include "redis_io/redis_store.h"

extern char **environ;

RestRequest rest_req;

static char sockpath[24];
static char request_summary[100];
static int echo_count = 0;
/* The listening descriptor. The daemon accepts connections itself and
 * hands them to libfcgi, whose request record gets no listening socket:
 * libfcgi's own accept can neither time out nor mark the connection
 * close-on-exec. */
static volatile int listen_fd = -1;

/* Connections the kernel queues while the daemon serves another. A web
 * server opens one per request it passes on, as many at once as it has
 * clients; one that finds the queue full is dropped, and TCP retries it only
 * after a second, then two, four and so on, until the web server gives up
 * with a gateway error. A queue of 4 made that the fate of most requests
 * under a few dozen clients. */
static const int FASTCGI_LISTEN_BACKLOG = 128;

static const char *const open_socket_errors[] = {
    "bind() call failed",
    "unknown error",
    "error creating pseudo file descriptor",
    "SetHandleInformation() call failed",
    "CreateNamedPipe() call failed",
    "malloc() call failed",
    "error creating pseudo file descriptor",
    "listen() call failed",
    "socket() call failed",
    "SetHandleInformation(mutex) failed",
    "CreateMutex() call failed",
};

static const char *open_socket_error(int rc) {
  int i = rc + 12;
  if (i < 0 || i >= (int)(sizeof open_socket_errors / sizeof *open_socket_errors)) return "unknown error";
  return open_socket_errors[i];
}

static void set_cloexec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

/* spawn-fcgi and inetd-style supervisors hand the daemon its listening
 * socket as descriptor 0. It moves to a close-on-exec descriptor, and
 * /dev/null takes its place as standard input, which the children inherit. */
static int inherited_listener(void) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return -1;
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
  return fd;
}

/* The unix socket the daemon made, removed again at teardown if it is
 * still the same file. */
static struct stat socket_file;
static bool socket_file_made = false;

static int open_unix_socket(const char *path, mode_t mode, int gid, int backlog) {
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
  /* Nobody but the daemon's user may connect before the mode is set. */
  mode_t old_mask = umask(0177);
  int rc = bind(fd, (struct sockaddr *)&sa, sizeof sa);
  umask(old_mask);
  if (rc != 0) {
    log_error("FastCGI: cannot bind %s - error %d\n", path, errno);
    close(fd);
    return -1;
  }
  if ((gid >= 0 && chown(path, (uid_t)-1, (gid_t)gid) != 0) || chmod(path, mode) != 0 ||
      listen(fd, backlog) != 0 || stat(path, &socket_file) != 0) {
    log_error("FastCGI: cannot set up %s (mode %04o, group %d) - error %d\n", path, (unsigned)mode, gid, errno);
    close(fd);
    unlink(path);
    return -1;
  }
  socket_file_made = true;
  return fd;
}

static void remove_socket_file(void) {
  if (!socket_file_made) return;
  socket_file_made = false;
  struct stat st;
  if (lstat(opts.socket_path, &st) == 0 && st.st_dev == socket_file.st_dev && st.st_ino == socket_file.st_ino)
    unlink(opts.socket_path);
}

int fastcgi_init(void) {
  int sock = inherited_listener();
  if (sock < 0 && !opts.socket_path) {
    int n = snprintf(sockpath, sizeof sockpath, "%s:%d", opts.host, opts.port);
    if (n < 0 || (size_t)n >= sizeof sockpath) {
      log_error("Buffer size error: sockpath is too small to hold \"%s:%d\"\n", opts.host, opts.port);
      return -1;
    }
  }
  rest_tree_init();
  memset(&rest_req, 0, sizeof rest_req);
  int rc = FCGX_Init();
  if (rc != 0) {
    log_error("FastCGI initialization failed (code %d)\n", rc);
    rest_tree_free();
    return rc;
  }
  if (sock >= 0) {
    log_info("Listening on %s\n", "the socket handed over as descriptor 0");
  } else if (opts.socket_path) {
    sock = open_unix_socket(opts.socket_path, (mode_t)opts.socket_mode, opts.socket_gid, FASTCGI_LISTEN_BACKLOG);
    if (sock < 0) {
      rest_tree_free();
      return -1;
    }
    log_info("Listening on %s\n", opts.socket_path);
  } else {
    sock = FCGX_OpenSocket(sockpath, FASTCGI_LISTEN_BACKLOG);
    if (sock < 0) {
      log_error("FastCGI: FCGX_OpenSocket failed (%s) - error %d\n", open_socket_error(sock), errno);
      rest_tree_free();
      return -1;
    }
    /* Neither the listening socket nor accepted connections may outlive the
     * daemon in a child it starts: the port would stay bound to the child. */
    set_cloexec(sock);
    log_info("Listening on %s\n", sockpath);
  }
  rc = FCGX_InitRequest(&rest_req.fcgi_req, -1, 0);
  if (rc != 0) {
    rest_tree_free();
    return rc;
  }
  listen_fd = sock;
  signals_watch_listener(sock);
  return 0;
}

static void echo_dump(FCGX_Stream *out, const char *label, char **env) {
  FCGX_FPrintF(out, "%s:<br>\n<pre>\n", label);
  for (; env && *env; env++) FCGX_FPrintF(out, "%s\n", *env);
  FCGX_FPrintF(out, "</pre><p>\n");
}

static void fastcgi_echo(void) {
  FCGX_Request *r = &rest_req.fcgi_req;
  echo_count++;
  FCGX_FPrintF(r->out,
               "Content-type: text/html\r\n\r\n<title>%s FastCGI module</title><h1>%s</h1>\nRequest number %d,  "
               "Process ID: %d<p>\n",
               "Vumoq", "FastCGI echo", echo_count, (int)getpid());
  const char *cl = FCGX_GetParam("CONTENT_LENGTH", r->envp);
  long len = cl ? conv_strtol32(cl, nullptr) : 0;
  if (len <= 0) {
    FCGX_FPrintF(r->out, "No data from standard input.<p>\n");
  } else {
    FCGX_FPrintF(r->out, "Standard input:<br>\n<pre>\n");
    long i;
    for (i = 0; i < len; i++) {
      int c = FCGX_GetChar(r->in);
      if (c < 0) {
        FCGX_FPrintF(r->err, "Error: Not enough bytesreceived!<p>\n");
        break;
      }
      FCGX_PutChar(c, r->out);
    }
    FCGX_FPrintF(r->out, "\n</pre><p>\n");
  }
  echo_dump(r->out, "Request environment", r->envp);
  echo_dump(r->out, "Initial environment", environ);
}

static void fastcgi_relay(void) {
  FCGX_Request *r = &rest_req.fcgi_req;
  fputs("FastCGI request:\n", stdout);
  for (char **e = r->envp; e && *e; e++) printf("%s\n", *e);
  fputs("\n", stdout);
  fflush(stdout);

  char buf[256];
  int total = 0;
  int rc;
  int timeout = 10000;
  for (;;) {
    rc = os_read_with_timeout(0, buf, sizeof buf, timeout);
    if (rc <= 0) break;
    FCGX_PutStr(buf, rc, r->out);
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

int fastcgi_handle_request(void) {
  FCGX_ParamArray env = rest_req.fcgi_req.envp;
  log_verbose("Received request as %s: %s %s %s from %s:%s, agent %s\n", fastcgi_get_param("FCGI_ROLE", env),
              fastcgi_get_param("REQUEST_METHOD", env), fastcgi_get_param("REQUEST_URI", env),
              fastcgi_get_param("SERVER_PROTOCOL", env), fastcgi_get_param("REMOTE_ADDR", env),
              fastcgi_get_param("REMOTE_PORT", env), fastcgi_get_param("HTTP_USER_AGENT", env));
  int result = rest_handle_request(&rest_req);
  if (rest_req.cut_short) {
    /* No end of the request, and a reset rather than an orderly close: a
     * web server reads the end of a connection that does not keep its
     * FastCGI link (nginx without fastcgi_keep_conn) as the end of the
     * reply, but a reset as a broken one, which its client then sees as
     * an incomplete transfer instead of a well-formed shorter reply. */
    rest_req.cut_short = 0;
    FCGX_Request *r = &rest_req.fcgi_req;
    FCGX_FFlush(r->out);
    const int fd = r->ipcFd;
    FCGX_Free(r, 0);
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    r->ipcFd = -1;
    return 0;
  }
  if (result <= 0) return result;
  if (result == REST_NO_NODE) {
    if (opts.log_level >= 7) {
      snprintf(request_summary, sizeof request_summary, "%s %s", fastcgi_get_param("REQUEST_METHOD", env),
               fastcgi_get_param("REQUEST_URI", env));
      log_verbose("Unknown request: %s\n", request_summary);
    }
    FCGX_FPrintF(rest_req.fcgi_req.out, "Content-type: text/html\r\n\r\n<title>%s FastCGI module</title><h1>%s</h1>\r\n",
                 "Vumoq", "Unknown request");
  }
  return 0;
}

/* Waits for the next connection. Returns 0 with r->ipcFd set, or a
 * negative errno value when the loop must end. */
static int fastcgi_accept_connection(FCGX_Request *r) {
  for (;;) {
    if (vumoq_term_signal) return -EINTR;
    struct pollfd p = {listen_fd, POLLIN, 0};
    int n = vumoq_poll(&p, 1, -1);
    vumoq_signal_notes_flush();
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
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
        default:
          return -errno;
      }
    }
    r->ipcFd = fd;
    fastcgi_peer_connected(fd);
    /* FCGX_Accept_r first finishes the previous request and would close a
     * descriptor it believes is not kept; the begin record sets the real
     * value again. */
    r->keepConnection = 1;
    return 0;
  }
}

/* A request answered without reading its body (a refusal, a 414) may still
 * be arriving. The rest is read before the close, which then never waits:
 * bytes that arrived after the close would make the kernel answer with a
 * reset, and a web server that gets the reset before it has read the reply
 * may lose the reply with it. The request's deadline bounds the wait. */
static void fastcgi_drain_request(FCGX_Request *r) {
  if (r->ipcFd < 0 || !r->in || !r->out) return;
  FCGX_FFlush(r->out);
  char buf[512];
  while (FCGX_GetStr(buf, sizeof buf, r->in) > 0) {
  }
}

int fastcgi_loop(void) {
  FCGX_Request *r = &rest_req.fcgi_req;
  fastcgi_drain_request(r);
  FCGX_Finish_r(r);
  if (r->ipcFd < 0) {
    int rc = fastcgi_accept_connection(r);
    if (rc < 0) return rc;
  } else {
    fastcgi_peer_request_begins();
  }
  fastcgi_peer_in_accept(true);
  int rc = FCGX_Accept_r(r);
  fastcgi_peer_in_accept(false);
  vumoq_signal_notes_flush();
  if (rc < 0) {
    /* libfcgi drops a connection that broke off, stalled or spoke garbage
     * and then tries its own accept on the absent listening socket: the
     * next pass accepts again. */
    if (!vumoq_term_signal && r->ipcFd < 0) return 0;
    return rc;
  }
  VQ_ASSERT(r->ipcFd >= 0);
  if (FCGX_GetError(r->in) != 0 || fastcgi_peer_refused()) {
    /* The parameters ended in a read error (a stalled or broken peer, or
     * one past the bound on declared lengths): libfcgi would hand over what
     * it had; drop the connection instead. */
    FCGX_Free(r, 1);
    return 0;
  }
  if (rio) redis_io_new_request(rio);
  if (opts.debug_fastcgi) {
    fastcgi_relay();
    return fastcgi_handle_request();
  }
  if (opts.fastcgi_echo) {
    fastcgi_echo();
    return 0;
  }
  return fastcgi_handle_request();
}

void fastcgi_shutdown(void) {
  FCGX_ShutdownPending();
  if (listen_fd > 0) {
    log_verbose("Closing FCGI socket.\n");
    FCGX_Finish_r(&rest_req.fcgi_req);
  }
  listen_fd = -1;
  signals_watch_listener(-1);
  remove_socket_file();
  rest_tree_free();
}
