/* Fuzz target: the command-line parser over argument vectors made of the daemon's own options. */
#include <argp.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "base/settings.h"

/* Input: the arguments, one per line. argp ends the process for --help,
 * --usage, --version, an unknown or ambiguous option, a missing argument
 * or a positional argument, so those never reach it: an argument in an
 * option's place is kept only when argp is sure to take it as one of the
 * daemon's options (full or abbreviated long name, short letters, "="
 * or attached values), and the argument that follows an option needing
 * one is passed as it is, whatever it holds, as argp then takes it
 * whole. Everything else is dropped. */

struct LongOption {
  const char *name;
  bool has_arg;
  bool ours; /* false: added by argp, and it would end the process */
};

/* Every long name argp knows for the daemon, its own ones included, for
 * telling abbreviations apart as getopt does. */
static const LongOption long_options[] = {
    {"port", true, true},          {"host", true, true},           {"uri-prefix", true, true},
    {"daemon", false, true},       {"no-daemon", false, true},     {"run-dir", true, true},
    {"pid-file", true, true},      {"use-syslog", false, true},    {"log-level", true, true},
    {"debug-fastcgi", false, true}, {"debug-fastcgi-echo", false, true}, {"redis-server", true, true},
    {"redis-port", true, true},    {"redis-unixsocket", true, true}, {"redis-timeout", true, true},
    {"elog-file", true, true},     {"elog-binary", true, true},    {"socket", true, true},
    {"socket-mode", true, true},   {"socket-group", true, true},    {"help", false, false},
    {"usage", false, false},       {"version", false, false},      {"program-name", true, false},
    {"HANG", true, false},
};

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_settings_quiet();
  return 0;
}

/* The option a long name (without "--" and "=") stands for: an exact name,
 * or the only one it abbreviates. NULL when argp would not take it. */
static const LongOption *long_option(const std::string &name) {
  const LongOption *found = nullptr;
  int prefixes = 0;
  for (const LongOption &o : long_options) {
    if (name == o.name) return o.ours ? &o : nullptr;
    if (strncmp(o.name, name.c_str(), name.size()) == 0) {
      found = &o;
      prefixes++;
    }
  }
  return prefixes == 1 && found->ours ? found : nullptr;
}

/* Builds the argument vector; each kept text is a separate string. */
static std::vector<std::string> filter(const std::vector<std::string> &in) {
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size(); i++) {
    const std::string &a = in[i];
    bool next_is_value = false;
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      const LongOption *o = long_option(body.substr(0, eq));
      if (!o) continue;
      if (eq != std::string::npos && !o->has_arg) continue; /* "--daemon=x" is a usage error */
      next_is_value = o->has_arg && eq == std::string::npos;
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      /* A group of short options: -d and -e take nothing, -p and -h take
       * the rest of the group or else the next argument. */
      bool ok = true;
      for (size_t k = 1; k < a.size(); k++) {
        char c = a[k];
        if (c == 'd' || c == 'e') continue;
        if (c == 'p' || c == 'h') {
          next_is_value = k + 1 == a.size();
          break;
        }
        ok = false;
        break;
      }
      if (!ok) continue;
    } else {
      continue; /* "--", "-" and positional arguments */
    }
    if (next_is_value) {
      if (i + 1 >= in.size()) continue; /* the argument would be missing */
      out.push_back(a);
      out.push_back(in[++i]);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= size && lines.size() < 64; i++) {
    if (i == size || data[i] == '\n') {
      std::string line((const char *)data + start, i - start);
      lines.push_back(line.c_str()); /* an argument ends at a NUL */
      start = i + 1;
    }
  }
  std::vector<std::string> args = filter(lines);
  args.insert(args.begin(), "vumoq");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  /* A refused value returns its error instead of ending the process. */
  int rc = parse_options((int)args.size(), argv.data(), ARGP_NO_ERRS);

  /* What the rest of the daemon relies on, whatever the options were. */
  FUZZ_CHECK(rc == 0 || rc == EINVAL || rc == ERANGE);
  FUZZ_CHECK(opts.port >= 1 && opts.port <= 65535);
  FUZZ_CHECK(opts.log_level >= 0 && opts.log_level <= 7);
  FUZZ_CHECK(opts.host && opts.run_dir && opts.pid_file && opts.elog_file && opts.elog_binary);
  FUZZ_CHECK(opts.uri_prefix && opts.redis_server);
  FUZZ_CHECK(opts.uri_prefix_len == strlen(opts.uri_prefix));
  FUZZ_CHECK(!(opts.daemon && opts.debug_fastcgi));
  FUZZ_CHECK(!opts.daemon || opts.use_syslog);
  /* Exactly one way to the store: a TCP port, or a socket with port 0. */
  FUZZ_CHECK(opts.redis_unixsocket ? opts.redis_port == 0 : (opts.redis_port >= 1 && opts.redis_port <= 65535));
  return 0;
}
