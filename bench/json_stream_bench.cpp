/* JSON writer baseline: the time to build and dump a flow-listing-like
 * document with jansson against writing the same bytes with the streaming
 * writer, both into a sink that only counts. */
/*
 *   json_stream_bench [FLOWS [REPS]]
 *
 * Prints one line: "flows=F bytes=B jansson_us=J stream_us=S same=1|0",
 * medians over REPS runs; same=1 when both gave identical bytes.
 */
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json_stream.h"

// Fills a vector with made-up flows and renders it through two writers that must give the same
// bytes: run_jansson builds a tree per flow and dumps it, run_stream writes the members directly.
// Both end in count_sink, which shares the file-level state with main. One untimed pass of each
// runs first with capture on, and the two texts are compared. Capture is then turned off and
// median_us times each writer over the same flows. A member added to or moved in flow_jansson
// needs the same change in flow_stream, or the comparison fails and the exit status is 1.
static double now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static size_t counted;
static std::string kept;
// On only for the comparison pass; the timed runs would otherwise also measure the growth of the
// string.
static bool keep;

static int count_sink(void *, const char *data, size_t len) {
  counted += len;
  if (keep) kept.append(data, len);
  return 0;
}
// jansson passes the context last, the streaming writer's sink takes it first; this only reorders
// the arguments.
static int dump_sink(const char *data, size_t len, void *ctx) { return count_sink(ctx, data, len); }

/* The members of one flow of the listing, as the store gives them. */
struct Flow {
  char uid[32], mac[24], name[24], ip[24];
  long long up_bytes, down_bytes, up_bps, down_bps;
  int rates[4];
};

// Returns a new reference that the caller must release. json_object_set_new takes over each
// value's reference, so releasing the root frees the whole tree.
static json_t *flow_jansson(const Flow &f, long long epoch) {
  json_t *o = json_object();
  json_object_set_new(o, "uid", json_string(f.uid));
  json_object_set_new(o, "mac", json_string(f.mac));
  json_object_set_new(o, "name", json_string(f.name));
  json_object_set_new(o, "group", json_string("default"));
  json_object_set_new(o, "connections", json_integer(2));
  // The count is in bytes without the terminating NUL and must follow the literal if that is
  // changed.
  json_object_set_new(o, "protocol", json_stringn("tcp", 3));
  json_object_set_new(o, "src_ip", json_stringn(f.ip, strlen(f.ip)));
  json_object_set_new(o, "src_port", json_stringn("51234", 5));
  json_object_set_new(o, "dst_ip", json_stringn("93.184.216.34", 13));
  json_object_set_new(o, "dst_port", json_stringn("443", 3));
  json_object_set_new(o, "up_bytes", json_integer(f.up_bytes));
  json_object_set_new(o, "down_bytes", json_integer(f.down_bytes));
  json_object_set_new(o, "up_bps", json_integer(f.up_bps));
  json_object_set_new(o, "down_bps", json_integer(f.down_bps));
  json_t *p = json_object();
  // The object is attached while still empty; o owns it from here, and p stays usable for filling
  // because o keeps it alive.
  json_object_set_new(o, "policies", p);
  static const char *const profiles[4] = {"down_profile_optimal", "up_profile_optimal", "down_profile_nominal",
                                          "up_profile_nominal"};
  for (int i = 0; i < 4; i++) {
    json_t *r = json_object();
    json_object_set_new(p, profiles[i], r);
    json_object_set_new(r, "rate", json_integer(f.rates[i]));
  }
  json_object_set_new(p, "up_profile_active", json_integer(0));
  json_object_set_new(p, "down_profile_active", json_integer(1));
  json_object_set_new(o, "up_limit", json_integer(100000));
  json_object_set_new(o, "down_limit", json_integer(500000));
  json_object_set_new(o, "epoch", json_integer(epoch));
  return o;
}

// The flow is an array element, so its object is opened without a name. Each open needs its own
// close, since json_stream_close is not told what it ends.
static void flow_stream(JsonStream *s, const Flow &f, long long epoch) {
  json_stream_open_object(s, nullptr);
  json_stream_text(s, "uid", f.uid);
  json_stream_text(s, "mac", f.mac);
  json_stream_text(s, "name", f.name);
  json_stream_text(s, "group", "default");
  json_stream_int(s, "connections", 2);
  json_stream_textn(s, "protocol", "tcp", 3);
  json_stream_textn(s, "src_ip", f.ip, strlen(f.ip));
  json_stream_textn(s, "src_port", "51234", 5);
  json_stream_textn(s, "dst_ip", "93.184.216.34", 13);
  json_stream_textn(s, "dst_port", "443", 3);
  json_stream_int(s, "up_bytes", f.up_bytes);
  json_stream_int(s, "down_bytes", f.down_bytes);
  json_stream_int(s, "up_bps", f.up_bps);
  json_stream_int(s, "down_bps", f.down_bps);
  json_stream_open_object(s, "policies");
  static const char *const profiles[4] = {"down_profile_optimal", "up_profile_optimal", "down_profile_nominal",
                                          "up_profile_nominal"};
  for (int i = 0; i < 4; i++) {
    json_stream_open_object(s, profiles[i]);
    json_stream_int(s, "rate", f.rates[i]);
    json_stream_close(s);
  }
  json_stream_int(s, "up_profile_active", 0);
  json_stream_int(s, "down_profile_active", 1);
  // Ends "policies"; the limits and the epoch that follow belong to the flow itself.
  json_stream_close(s);
  json_stream_int(s, "up_limit", 100000);
  json_stream_int(s, "down_limit", 500000);
  json_stream_int(s, "epoch", epoch);
  json_stream_close(s);
}

/* The listing as the daemon writes it today: one object per flow, each
 * dumped as it is built, inside {"flows":[...]}. */
static void run_jansson(const std::vector<Flow> &flows, long long epoch) {
  count_sink(nullptr, "{\"flows\":[", 10);
  for (size_t i = 0; i < flows.size(); i++) {
    if (i) count_sink(nullptr, ",", 1);
    json_t *o = flow_jansson(flows[i], epoch);
    // Compact form leaves out the spaces after commas and colons, which would otherwise break the
    // byte comparison.
    json_dump_callback(o, dump_sink, nullptr, JSON_COMPACT);
    // Freed inside the loop, so one flow's tree exists at a time and its release is part of the
    // measured time.
    json_decref(o);
  }
  count_sink(nullptr, "]}", 2);
}

static void run_stream(const std::vector<Flow> &flows, long long epoch) {
  JsonStream s;
  json_stream_init(&s, count_sink, nullptr);
  json_stream_open_object(&s, nullptr);
  json_stream_open_array(&s, "flows");
  for (const Flow &f : flows) flow_stream(&s, f, epoch);
  // The first close ends the array, the second the outer object.
  json_stream_close(&s);
  json_stream_close(&s);
  // Must come before s goes out of scope: main compares the captured text right after the return.
  json_stream_flush(&s);
}

template <typename F>
static double median_us(int reps, F f) {
  std::vector<double> t;
  for (int i = 0; i < reps; i++) {
    double t0 = now_us();
    f();
    t.push_back(now_us() - t0);
  }
  std::sort(t.begin(), t.end());
  // With 21 runs this is index 10, the middle one; with an even number it is the upper of the two
  // middle values, such as index 2 of 4. Needs at least one run, which main ensures.
  return t[t.size() / 2];
}

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1000;
  int reps = argc > 2 ? atoi(argv[2]) : 21;
  // atoi gives 0 for text that is not a number, so such arguments end here too.
  if (n <= 0 || reps <= 0) {
    fprintf(stderr, "usage: %s [FLOWS [REPS]]\n", argv[0]);
    return 64;
  }
  std::vector<Flow> flows((size_t)n);
  for (int i = 0; i < n; i++) {
    Flow &f = flows[(size_t)i];
    snprintf(f.uid, sizeof f.uid, "flow%08d", i);
    // The low 24 bits of the index form the last three bytes: flow 66051 (0x010203) gets
    // 02:00:00:01:02:03.
    snprintf(f.mac, sizeof f.mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    snprintf(f.name, sizeof f.name, "Policy %d", i % 10);
    snprintf(f.ip, sizeof f.ip, "192.168.%d.%d", (i >> 8) & 255, i & 255);
    f.up_bytes = 1000003LL * i;
    // The LL suffix makes the product 64 bits wide; flow 1 already exceeds 32 bits.
    f.down_bytes = 7000000019LL * i;
    f.up_bps = 1234 + i;
    f.down_bps = 98765 + i;
    // Flow 8 gets 1001, 2001, 3001 and 4001, as 8 % 7 is 1.
    for (int j = 0; j < 4; j++) f.rates[j] = 1000 * (j + 1) + i % 7;
  }
  // Fixed rather than read from the clock, so that both writers are given the same value.
  const long long epoch = 1766000000;

  keep = true;
  run_jansson(flows, epoch);
  // Copied before the buffer is cleared for the second writer's output.
  std::string a = kept;
  kept.clear();
  run_stream(flows, epoch);
  bool same = a == kept;
  keep = false;
  kept.clear();

  double j = median_us(reps, [&] { run_jansson(flows, epoch); });
  double s = median_us(reps, [&] { run_stream(flows, epoch); });
  printf("flows=%d bytes=%zu jansson_us=%.1f stream_us=%.1f same=%d\n", n, a.size(), j, s, same ? 1 : 0);
  return same ? 0 : 1;
}
