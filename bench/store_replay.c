/* Store baseline: replays a list of Redis commands with one hiredis client, one by one or as one pipeline, and reports the time. */
/*
 *   store_replay SOCKET FILE seq|pipe REPS
 *
 * FILE holds one command a line, each argument hex-encoded and the
 * arguments separated by single spaces (binary-safe). The client connects
 * once to the Redis server on the unix socket SOCKET, then REPS times:
 * "seq" sends each command and waits for its reply before the next (one
 * round trip per command, as a one-command-at-a-time reader does); "pipe"
 * appends all commands and then reads all replies (one pipeline). Prints
 * one line: "commands=C errors=E median_us=M min_us=N" where errors counts
 * error replies in the last repetition.
 */
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
  int argc;
  char **argv;
  size_t *lens;
} Cmd;

static int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Parses one line into a command; returns 0 on success. */
static int parse_line(char *line, Cmd *cmd) {
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (!n) return -1;
  int argc = 1;
  for (size_t i = 0; i < n; i++)
    if (line[i] == ' ') argc++;
  cmd->argc = argc;
  cmd->argv = calloc((size_t)argc, sizeof *cmd->argv);
  cmd->lens = calloc((size_t)argc, sizeof *cmd->lens);
  char *p = line;
  for (int a = 0; a < argc; a++) {
    char *end = strchr(p, ' ');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len % 2) return -1;
    char *arg = malloc(len / 2 + 1);
    for (size_t i = 0; i < len / 2; i++) {
      int hi = hexval(p[2 * i]), lo = hexval(p[2 * i + 1]);
      if (hi < 0 || lo < 0) return -1;
      arg[i] = (char)(hi * 16 + lo);
    }
    arg[len / 2] = 0;
    cmd->argv[a] = arg;
    cmd->lens[a] = len / 2;
    p = end ? end + 1 : p + len;
  }
  return 0;
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s SOCKET FILE seq|pipe REPS\n", argv[0]);
    return 64;
  }
  int pipelined = strcmp(argv[3], "pipe") == 0;
  int reps = atoi(argv[4]);
  if (reps < 1) reps = 1;
  FILE *f = fopen(argv[2], "r");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  size_t cap = 1024, count = 0;
  Cmd *cmds = malloc(cap * sizeof *cmds);
  char *line = NULL;
  size_t linecap = 0;
  while (getline(&line, &linecap, f) > 0) {
    if (count == cap) cmds = realloc(cmds, (cap *= 2) * sizeof *cmds);
    if (parse_line(line, &cmds[count]) == 0) count++;
  }
  free(line);
  fclose(f);

  struct timeval tv = {10, 0};
  redisContext *c = redisConnectUnixWithTimeout(argv[1], tv);
  if (!c || c->err) {
    fprintf(stderr, "store_replay: cannot connect to %s\n", argv[1]);
    return 1;
  }
  double *times = calloc((size_t)reps, sizeof *times);
  long errors = 0;
  for (int r = 0; r < reps; r++) {
    errors = 0;
    double t0 = now_us();
    if (pipelined) {
      for (size_t i = 0; i < count; i++)
        redisAppendCommandArgv(c, cmds[i].argc, (const char **)cmds[i].argv, cmds[i].lens);
      for (size_t i = 0; i < count; i++) {
        redisReply *rep = NULL;
        if (redisGetReply(c, (void **)&rep) != REDIS_OK || !rep) {
          fprintf(stderr, "store_replay: connection lost\n");
          return 1;
        }
        if (rep->type == REDIS_REPLY_ERROR) errors++;
        freeReplyObject(rep);
      }
    } else {
      for (size_t i = 0; i < count; i++) {
        redisReply *rep = redisCommandArgv(c, cmds[i].argc, (const char **)cmds[i].argv, cmds[i].lens);
        if (!rep) {
          fprintf(stderr, "store_replay: connection lost\n");
          return 1;
        }
        if (rep->type == REDIS_REPLY_ERROR) errors++;
        freeReplyObject(rep);
      }
    }
    times[r] = now_us() - t0;
  }
  qsort(times, (size_t)reps, sizeof *times, cmp_double);
  double median = reps % 2 ? times[reps / 2] : (times[reps / 2 - 1] + times[reps / 2]) / 2;
  printf("commands=%zu errors=%ld median_us=%.1f min_us=%.1f\n", count, errors, median, times[0]);
  redisFree(c);
  return 0;
}
