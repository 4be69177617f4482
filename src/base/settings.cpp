/* The Settings record, its defaults and the argp option table. */
#include "base/settings.h"

#include <argp.h>
#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#include "base/conv.h"

// Turns the command line into the one process-wide settings record. The parser first clears the
// record and stores defaults, then argp walks argv and hands the options one by one, in
// command-line order, to a callback that writes into the same record. A later option therefore
// overrides an earlier one, and some options also reset a field that belongs to another. Text
// values are kept as pointers into argv, so argv must stay in place for as long as the record is
// read.
Settings opts;

// argp finds these two globals by name: the first makes it offer --version, the second is printed
// at the end of the help text.
const char *argp_program_version = "Vumoq 0.0.2.vumoq build-20160119";
const char *argp_program_bug_address = "<bugs@vumoq.local>";

static const char doc[] = "Vumoq -- The Web Interface Gateway";
static const char args_doc[] = "";

// The second field is the key that parse_option switches on. A letter also works as a short
// option, while the numbers from 256 up lie outside the character range and give a long option
// alone. An entry with text but no name is a heading in the help, the last field sorts the groups,
// and the all-zero entry ends the table.
static const struct argp_option options[] = {
    {"port", 'p', "<port_number>", 0, "Port to listen on. Default is 9000.", 0},
    {"host", 'h', "<local_ip>", 0, "Interface to bind to. Default is \"127.0.0.1\".", 0},
    {"uri-prefix", 264, "<uri-prefix>", 0, "URI prefix. Default is \"/cgi-bin/vumoq\".", 0},
    {"socket", 269, "<path>", 0,
     "Listen on this unix socket instead of a TCP port. A listening socket handed over as descriptor 0 "
     "(spawn-fcgi) takes precedence over both.",
     0},
    {"socket-mode", 270, "<octal mode>", 0, "Access mode of the unix socket. Default is 0660.", 0},
    {"socket-group", 271, "<group>", 0, "Group of the unix socket. Default is the daemon's own.", 0},
    {"workers", 272, "<N>", 0,
     "Serve with N worker processes (1 to 64) accepting on the one listening socket, each with its own store "
     "connections, under a supervisor that restarts them. Default is 1: a single process, no supervisor.",
     0},
    {0, 0, 0, 0, "Daemon Mode", 1},
    {"daemon", 'd', 0, 0, "Run in the background. Implies --use-syslog.", 1},
    {"no-daemon", 261, 0, 0, "Don't run in the background. This is the default.", 1},
    {"run-dir", 256, "<dir>", 0, "Specify the local directory to use in daemon mode. Used with -d.", 1},
    {"pid-file", 257, "<file>", 0, "Specify the full PID file path. Used with -d.", 1},
    {0, 0, 0, 0, "Logging and Debugging", 2},
    {"use-syslog", 259, 0, 0, "Use the syslog facility instead of the default stderr.", 2},
    {"log-level", 260, "<level>", 0, "Set the logging verbosity level (0-7). Default is 7.", 2},
    {"debug-fastcgi", 258, 0, 0, "Debug the FastCGIinterface. Cannot be used with -d.", 2},
    {"debug-fastcgi-echo", 'e', 0, 0, "FastCGI Echo mode. Requests are answered with an environment dump.", 2},
    {0, 0, 0, 0, "Redis", 3},
    {"redis-server", 265, "<hostname>", 0,
     "Hostname to use when connecting to the Redis server. Default is 127.0.0.1.", 3},
    {"redis-port", 266, "<port>", 0, "Port number of the Redis server. Default is 6379.", 3},
    {"redis-unixsocket", 267, "<unix_socket>", 0,
     "Unix socket name of the Redis server. This option is mutually exclusive with redis-server and "
     "redis-port.",
     3},
    {"redis-timeout", 268, "<milliseconds>", 0,
     "Timeout to use when connecting to the Redis server. Default is 3000.", 3},
    {0, 0, 0, 0, "Miscellaneous", 4},
    {"elog-file", 262, "<eventlog>", 0, "Event Log file", 4},
    {"elog-binary", 263, "<pradmir-path>", 0, "Full path to the pradmir binary. Default is /usr/sbin/pradmir.",
     4},
    {0, 0, 0, 0, 0, 0},
};

/* A value the daemon cannot use ends the start with a message and status 64
 * (argp_error): starting on the options before it would quietly drop every
 * option after it. */
static int port_value(struct argp_state *state, const char *option, const char *arg, int32_t *out) {
  // Trailing text is tolerated, so "8080x" gives 8080. Text without a number, such as "abc", fails
  // the range test below.
  int32_t v = conv_atoi32(arg);
  if (v < 1 || v > 65535) {
    argp_error(state, "invalid %s '%s': give a port number from 1 to 65535", option, arg);
    // Reached when argp_error returns, as under ARGP_NO_ERRS. The non-zero result stops
    // argp_parse, and *out keeps its former value.
    return ERANGE;
  }
  *out = v;
  return 0;
}

static error_t parse_option(int key, char *arg, struct argp_state *state) {
  Settings *s = (Settings *)state->input;
  switch (key) {
    case 'p':
      return port_value(state, "--port", arg, &s->port);
    case 'h':
      /* The host is an IPv4 address or a name: a unix socket is --socket. */
      if (strpbrk(arg, ":/")) {
        argp_error(state, "invalid --host '%s': give an IPv4 address or host name, without ':' or '/'", arg);
        return EINVAL;
      }
      s->host = arg;
      return 0;
    case 264:
      s->uri_prefix = arg;
      // The length is stored beside the text, so both must change together; an empty prefix gives
      // 0.
      s->uri_prefix_len = (uint32_t)strlen(arg);
      return 0;
    case 'd':
      // The clash is tested here and again under key 258, because options arrive in order and
      // whichever of the two comes second has to notice the first.
      if (s->debug_fastcgi) {
        argp_error(state, "--daemon cannot be used with --debug-fastcgi");
        return EINVAL;
      }
      s->daemon = 1;
      s->use_syslog = 1;
      return 0;
    case 261:
      // Takes back daemon but not the use_syslog that -d set: "-d --no-daemon" stays in the
      // foreground and logs to the system log.
      s->daemon = 0;
      return 0;
    case 256:
      s->run_dir = arg;
      return 0;
    case 257:
      s->pid_file = arg;
      return 0;
    case 259:
      s->use_syslog = 1;
      return 0;
    case 260: {
      char *end = nullptr;
      int32_t v = conv_strtol32(arg, &end);
      // An end pointer that has not moved means no digits were read. "5x" passes and gives 5.
      if (end == arg) {
        argp_error(state, "invalid --log-level '%s': give a number from 0 to 7", arg);
        return EINVAL;
      }
      // Out-of-range levels are clamped, not refused: 12 becomes 7 and -3 becomes 0.
      s->log_level = v < 0 ? 0 : (v > 7 ? 7 : v);
      return 0;
    }
    case 258:
      if (s->daemon) {
        argp_error(state, "--debug-fastcgi cannot be used with --daemon");
        return EINVAL;
      }
      s->debug_fastcgi = 1;
      return 0;
    case 'e':
      s->fastcgi_echo = 1;
      return 0;
    case 265:
      s->redis_server = arg;
      return 0;
    case 266: {
      int rc = port_value(state, "--redis-port", arg, &s->redis_port);
      // The later endpoint option wins: a valid port drops an earlier unix socket, since a null
      // redis_unixsocket means TCP. A refused port leaves the socket as it was.
      if (rc == 0) s->redis_unixsocket = nullptr;
      return rc;
    }
    case 267:
      s->redis_unixsocket = arg;
      s->redis_port = 0;
      return 0;
    case 268:
      s->redis_timeout = conv_strtoul32(arg, nullptr);
      return 0;
    case 269:
      // The path needs room for its terminating NUL in sun_path, hence >= and the "- 1" in the
      // message.
      if (arg[0] == '\0' || strlen(arg) >= sizeof(((struct sockaddr_un *)nullptr)->sun_path))
        argp_error(state, "--socket: the path \"%s\" is empty or longer than %zu bytes", arg,
                   sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1);
      s->socket_path = arg;
      return 0;
    case 270: {
      char *end = nullptr;
      // Base 8 makes "0600" and "600" the same mode. The test below looks at the first character
      // because strtoul itself would accept leading blanks or a sign, and at *end to refuse
      // something like "68". An overflowing number comes back as ULONG_MAX and fails the 0777
      // limit.
      unsigned long mode = strtoul(arg, &end, 8);
      /* Permission bits only: a socket has no use for setuid, setgid or
       * sticky, and a typo must not give them. */
      if (arg[0] < '0' || arg[0] > '7' || *end != '\0' || mode > 0777)
        argp_error(state, "--socket-mode: \"%s\" is not an octal mode of permission bits (0 to 0777)", arg);
      s->socket_mode = (uint32_t)mode;
      return 0;
    }
    case 271: {
      struct group *g = getgrnam(arg);
      char *end = nullptr;
      // A group name is tried first, then a decimal number. `end` is set just in the numeric case,
      // which is why the check below reads it after testing !g.
      unsigned long gid = g ? (unsigned long)g->gr_gid : strtoul(arg, &end, 10);
      // The upper limit keeps a numeric gid within int32_t, so that it cannot turn negative and be
      // taken for the -1 that means "keep the daemon's group".
      if (!g && (arg[0] < '0' || arg[0] > '9' || *end != '\0' || gid > 0x7fffffffUL))
        argp_error(state, "--socket-group: no group \"%s\"", arg);
      s->socket_gid = (int32_t)gid;
      return 0;
    }
    case 272: {
      char *end = nullptr;
      int32_t v = conv_strtol32(arg, &end);
      // Stricter than --log-level: the whole text must be the number, so "2x" is refused.
      // "4294967298" is refused too, because the conversion saturates instead of wrapping to 2.
      if (end == arg || *end != '\0' || v < 1 || v > WORKERS_MAX) {
        argp_error(state, "invalid --workers '%s': give a number of processes from 1 to %d", arg, WORKERS_MAX);
        return EINVAL;
      }
      s->workers = v;
      return 0;
    }
    case 262:
      s->elog_file = arg;
      return 0;
    case 263:
      s->elog_binary = arg;
      return 0;
    default:
      // argp also calls this function with keys of its own, for example at the start and end of
      // parsing, and takes this answer as "not handled". For a positional argument the same answer
      // leads to a usage error.
      return ARGP_ERR_UNKNOWN;
  }
}

static const struct argp argp_desc = {options, parse_option, args_doc, doc, nullptr, nullptr, nullptr};

int parse_options(int argc, char **argv, unsigned argp_flags) {
  // Fields without a default below rely on this: zero switches the flags off, and null socket
  // paths mean TCP. It also lets the function be called again without traces of the previous run.
  memset(&opts, 0, sizeof opts);
  opts.port = 9000;
  opts.host = "127.0.0.1";
  opts.run_dir = "/var/run/tolvix";
  opts.pid_file = "/var/run/tolvix/vumoq.pid";
  opts.log_level = 7;
  opts.elog_file = "/var/run/tolvix/events.db";
  opts.elog_binary = "/usr/sbin/pradmir";
  opts.uri_prefix = "/cgi-bin/vumoq";
  // The length of "/cgi-bin/vumoq", 8 + 6 characters; change it together with the text above.
  opts.uri_prefix_len = 14;
  opts.redis_server = "127.0.0.1";
  opts.redis_port = 6379;
  opts.redis_timeout = 3000;
  opts.socket_mode = 0660;
  // Zero is a real group id, so "not given" needs a value of its own.
  opts.socket_gid = -1;
  opts.workers = 1;
  // Must be set before argp_parse, which ends the process with this status on a usage error.
  argp_err_exit_status = 64;
  return argp_parse(&argp_desc, argc, argv, argp_flags, nullptr, &opts);
}
