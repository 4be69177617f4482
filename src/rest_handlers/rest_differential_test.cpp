/* Differential test of the listings: the daemon's pipelined reads give the replies and log lines of a plain one-command model. */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "main/vumoq.h"
#include "redis_io/redis_store.h"
#include "redis_io/redis_io_pipeline.h"
#include "redis_io/redis_io_testing.h"
#include "rest/rest_request.h"
#include "rest/rest_tree.h"
#include "rest/rest_memory.h"
#include "tests/model/listing_model.h"
#include "main/resources.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

/* Texts at the edges of what the readers convert or pass on. */
const std::vector<std::string> numbers = {
    "0",          "1",          "7",           "254",         "255", "256", "-1",    "-5",
    "99999999999", "2147483647", "2147483648", "4294967295", "4294967296", "-2147483649", "abc", "",
    " 12",        "+7",         "12abc",       "18446744073709551616", "-2147483648", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809"};
const std::vector<std::string> texts = {"plain",   "two words",   "100%s %d %n",          "\xff\xfe", "caf\xc3\xa9",
                                        "",        "a\"b\\c/d",  "x:y:z",                std::string(150, 'p'),
                                        "\xc3",    "tab\tnl\n\x01\x1f\x7f", "\xf0\x9f\x98\x80 4-byte",
                                        /* Forms jansson refuses: overlong, a surrogate, beyond U+10FFFF,
                                         * a cut 4-byte sequence; and the escapes of U+2028. */
                                        "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98",
                                        "\xe2\x80\xa8<\x08\x0c\r>"};
const std::vector<std::string> connections = {"tcp,10.0.0.2,999,10.0.0.1,80",
                                              "udp,,10.0.0.2,53,,8.8.8.8,53,extra",
                                              "tcp,1,2,3",
                                              "",
                                              ",,,,,",
                                              "a,b,c,d,e,f",
                                              "tcp,\xff,1,\xfe,2",
                                              "icmp,1.1.1.1,0,2.2.2.2,0"};

/* Stored UI texts on both sides of the listing's check for texts that
 * are already jansson's compact dump: such texts, and texts one step off
 * (whitespace, an escape, a real, a repeated key, "-0", long integers,
 * depth, key count, DEL, UTF-8 jansson refuses, trailing bytes). */
const std::vector<std::string> &ui_texts() {
  static const std::vector<std::string> ui = [] {
    std::string deep, many = "{";
    for (int i = 0; i < 40; i++) deep += "[";
    deep += "1";
    for (int i = 0; i < 40; i++) deep += "]";
    for (int i = 0; i < 70; i++) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    many += "}";
    return std::vector<std::string>{
        "{\"ZoneID\":2,\"icon\":\"laptop\"}", "{}", "[]", "{\"\":0}",
        "{\"a\":{\"b\":[1,-2,true,false,null]},\"c\":\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"}",
        "[\"a/b\",999999999999999999,-999999999999999999]",
        /* Longer than the writer's buffer. */
        "{\"long\":\"" + std::string(3000, 'u') + "\"}",
        "{\"ZoneID\": 2}", " {}", "{}\n", "{\"q\":\"a\\\"b\\u00e9\\/\"}", "[1,2.5e10,null,true]", "[2.0]", "[-0.0]",
        "{\"a\":1,\"b\":2,\"a\":3}", "[-0]", "[01]", "[9223372036854775807]", "[-9223372036854775808]",
        "[9223372036854775808]", "[1000000000000000000]", deep, many, "[\"\x7f\"]", "[\"\x01\"]",
        "{\"n\":\"\xc3\"}", "{\"\xff\":1}", "[\"\xed\xa0\x80\"]", "{}x", "{bad", "5", "\xff", "\"text\""};
  }();
  return ui;
}

/* How much a store holds; 0 for a random small number. Sizes beyond the
 * batches of the pipelined reads make the listings span several. */
struct StoreSize {
  int flows, nodes;
  int ended;     /* percent of the flows that have no keys left */
  int big_node;  /* flows of the first node, beyond one round of reads */
  int max_zone, tags, blocked;
};
const StoreSize SMALL = {0, 0, 0, 0, 5, 0, 0};
const StoreSize LARGE = {150, 40, 0, 450, 130, 300, 2400};
/* Beyond the batches, yet cheap per item, for breaking at every answer. */
const StoreSize MEDIUM = {70, 34, 85, 0, 70, 70, 0};

/* One random store, written through the test's own connection. */
class StoreMaker {
 public:
  StoreMaker(redisContext *c, unsigned seed) : c_(c), rng_(seed) {}

  std::vector<std::string> uids, macs, ips, policies;

  void make(const StoreSize &size) {
    test_redis_do(c_, "FLUSHALL");
    const int nflows = size.flows ? size.flows : below(9), nnodes = size.nodes ? size.nodes : below(7);
    for (int i = 0; i < nflows; i++) uids.push_back(name(i, "f"));
    for (int i = 0; i < nnodes; i++) macs.push_back(name(i, "m"));
    for (int i = 0; i < 4; i++) policies.push_back(chance(6) ? pick(texts) : "pol:" + std::to_string(i));
    if (chance(5)) policies.push_back("pol:" + std::string(200, 'x'));
    limits();
    for (const std::string &p : policies) policy(p);
    for (size_t i = 0; i < uids.size(); i++)
      if (below(100) >= size.ended) flow(uids[i]);
    /* The large listings themselves are whole, so that they do span batches. */
    whole_ = size.flows > 0;
    collection("flowdb:flows", some(uids));
    collection("nodedb:nodeset", some(macs));
    if (!macs.empty()) node(macs[0], size.big_node);
    whole_ = false;
    for (size_t i = 1; i < macs.size(); i++) node(macs[i], below(5));
    zones(size.max_zone);
    tags(size.tags ? size.tags : below(6));
    blocked(size.blocked ? size.blocked : below(4));
  }

 private:
  int below(int n) { return (int)(rng_() % (unsigned)n); }
  /* A plain or an odd name, unique by `i`. */
  std::string name(int i, const char *plain) { return (chance(8) ? pick(texts) : plain) + std::to_string(i); }
  bool chance(int one_in) { return below(one_in) == 0; }
  const std::string &pick(const std::vector<std::string> &v) { return v[(size_t)below((int)v.size())]; }
  std::vector<std::string> some(const std::vector<std::string> &v) {
    std::vector<std::string> out;
    for (const std::string &s : v)
      if (whole_ || !chance(5)) out.push_back(s);
    if (chance(3)) out.push_back("gone" + std::to_string(below(100)));
    return out;
  }
  void set(const std::string &key, const std::string &value) {
    test_redis_do(c_, "SET %b %b", key.data(), key.size(), value.data(), value.size());
  }
  void hset(const std::string &key, const std::string &field, const std::string &value) {
    test_redis_do(c_, "HSET %b %b %b", key.data(), key.size(), field.data(), field.size(), value.data(),
                  value.size());
  }
  /* A string key: usually the value, sometimes missing or of another type. */
  void string(const std::string &key, const std::string &value) {
    switch (whole_ ? 9 : below(10)) {
      case 0: return;
      case 1: return hset(key, "f", value);
      case 2: return test_redis_do(c_, "RPUSH %b x", key.data(), key.size());
      default: return set(key, value);
    }
  }
  /* A collection as a list, set or sorted set, or missing, or of another type. */
  void collection(const std::string &key, const std::vector<std::string> &members) {
    int kind = whole_ ? 3 + below(3) : below(12);
    if (kind == 0) return;
    if (kind == 1) return set(key, "not a collection");
    if (kind == 2) return hset(key, "f", "v");
    for (size_t i = 0; i < members.size(); i++) {
      const std::string &m = members[i];
      if (kind % 3 == 0)
        test_redis_do(c_, "RPUSH %b %b", key.data(), key.size(), m.data(), m.size());
      else if (kind % 3 == 1)
        test_redis_do(c_, "SADD %b %b", key.data(), key.size(), m.data(), m.size());
      else
        test_redis_do(c_, "ZADD %b %d %b", key.data(), key.size(), below(5), m.data(), m.size());
    }
  }
  void hash_fields(const std::string &key, const std::vector<std::pair<const char *, std::string>> &fields) {
    if (chance(10)) return set(key, "not a hash");
    for (const auto &f : fields)
      if (!chance(4)) hset(key, f.first, f.second);
  }
  void limits() {
    string("settings:bw:up", pick(numbers));
    string("settings:bw:down", pick(numbers));
    string("nodedb:type:Unknown:priority", pick(numbers));
  }
  void policy(const std::string &key) {
    hash_fields(key, {{"emit", pick(texts)},
                      {"group", pick(texts)},
                      {"type", pick(texts)},
                      {"best:down_rate", pick(numbers)},
                      {"best:up_rate", pick(numbers)},
                      {"good:down_rate", pick(numbers)},
                      {"good:up_rate", pick(numbers)}});
  }
  void flow(const std::string &uid) {
    const std::string k = "flowdb:flows:" + uid + ":";
    string(k + "macaddr", macs.empty() || chance(5) ? pick(texts) : pick(macs));
    string(k + "policy", chance(6) ? pick(texts) : pick(policies));
    std::vector<std::string> conns;
    for (int i = below(4); i > 0; i--) conns.push_back(pick(connections));
    collection(k + "connections", conns);
    hash_fields(k + "stat:up", {{"bytes", pick(numbers)}, {"rate_bps", pick(numbers)}});
    hash_fields(k + "stat:down", {{"bytes", pick(numbers)}, {"rate_bps", pick(numbers)}});
    const std::vector<std::string> words = {"best", "good", "other", ""};
    string(k + "policy:active:up", pick(words));
    string(k + "policy:active:down", pick(words));
  }
  void node(const std::string &mac, int nflows) {
    const std::string k = "nodedb:mac:" + mac + ":";
    std::vector<std::string> addrs;
    for (int i = below(3); i > 0; i--) {
      ips.push_back(chance(5) ? pick(texts) : "10.0." + std::to_string(ips.size()) + ".1");
      addrs.push_back(ips.back());
      string("nodedb:ip:" + ips.back() + ":mac", mac);
    }
    collection(k + "ipaddr", addrs);
    const std::vector<std::string> types = {"Computer", "Phone", "Game Console", "\xff", ""};
    const std::string &type = pick(types);
    string(k + "type", type);
    string("nodedb:type:" + type + ":priority", pick(numbers));
    string(k + "name", pick(texts));
    string(k + "rssi", pick(numbers));
    string(k + "connected", pick(texts));
    const std::vector<std::string> expiry = {"0", "3600", "", "00"};
    string(k + "expiry", pick(expiry));
    string(k + "uidata", pick(ui_texts()));
    std::vector<std::string> flows;
    if (uids.size() < 10) flows = some(uids);
    for (int i = uids.size() < 10 ? 0 : below(4); i > 0; i--) flows.push_back(pick(uids));
    for (int i = 0; i < nflows; i++) {
      flows.push_back("n" + std::to_string(i) + mac);
      for (const char *dir : {":stat:up", ":stat:down"})
        hash_fields("flowdb:flows:" + flows.back() + dir, {{"bytes", pick(numbers)}, {"rate_bps", pick(numbers)}});
      if (chance(2)) string("flowdb:flows:" + flows.back() + ":macaddr", chance(4) ? pick(texts) : mac);
    }
    collection("flowdb:nodes:" + mac, flows);
  }
  void zones(int max) {
    const std::vector<std::string> maxes = {"-1", "0", "3", std::to_string(max), "abc"};
    if (max > 5)
      set("settings:max_zone_id", std::to_string(max));
    else
      string("settings:max_zone_id", pick(maxes));
    const std::vector<std::string> names = {"48656c6c6f", "", "ff", "414", "41zz42", std::string(200, '4'), "C3A9"};
    for (int id = 0; id <= max; id++) {
      if (!chance(3)) continue;
      const std::string key = "settings:zone:" + std::to_string(id);
      hash_fields(key, {{"name", pick(names)},
                        {"bw:up", pick(numbers)},
                        {"bw:down", pick(numbers)},
                        {"weight:up", pick(numbers)},
                        {"weight:down", pick(numbers)}});
    }
  }
  void tags(int n) {
    if (chance(8)) return set("policydb:tags", "not a hash");
    for (int i = 0; i < n; i++)
      hset("policydb:tags", "t" + std::to_string(i), chance(5) ? pick(texts) : pick(policies));
  }
  void blocked(int keys) {
    collection("flowdb:blocked:nodes", {pick(texts), pick(texts), "n1"});
    for (int i = 0; i < keys; i++) {
      const std::string family = chance(2) ? "flowdb:blocked:flows:" : "flowdb:blocked:rules:";
      collection(family + (chance(4) ? pick(texts) : "k" + std::to_string(i)), {pick(texts), "m" + std::to_string(i)});
    }
  }

  redisContext *c_;
  std::mt19937 rng_;
  bool whole_ = false; /* every key present, of its type */
};

/* One request to the dispatcher. */
struct Request {
  std::string method, uri, body;
};

/* A query value with every byte escaped. */
std::string escaped(const std::string &s) {
  std::string out;
  char buf[4];
  for (unsigned char ch : s) {
    snprintf(buf, sizeof buf, "%%%02X", ch);
    out += buf;
  }
  return out;
}

/* What a request gave: the reply bytes, the epochs set to 0 (the clock may
 * tick between two runs), and every log line. */
struct Outcome {
  std::string out, log;
  bool operator<(const Outcome &o) const { return std::tie(out, log) < std::tie(o.out, o.log); }
  bool operator==(const Outcome &o) const { return out == o.out && log == o.log; }
};
std::ostream &operator<<(std::ostream &os, const Outcome &o) { return os << o.out << "\n--- log:\n" << o.log; }

/* The request on a fresh connection to `sock`, answered by the daemon's
 * handlers or by the model's. */
Outcome run(const Request &rq, bool model, const std::string &sock) {
  opts.log_level = 0; /* not the connect's own line */
  rio = redis_io_create(nullptr, 0, sock.c_str(), 3000);
  EXPECT_EQ(0, redis_io_connect(rio));
  opts.log_level = 7;
  listing_model_install(model);
  redis_io_new_request(rio);
  std::vector<std::string> params = {"REQUEST_METHOD=" + rq.method, "REQUEST_URI=/cgi-bin/vumoq" + rq.uri};
  if (!rq.body.empty()) {
    params.push_back("CONTENT_TYPE=application/json");
    params.push_back("CONTENT_LENGTH=" + std::to_string(rq.body.size()));
  }
  std::vector<const char *> env;
  for (const std::string &t : params) env.push_back(t.c_str());
  env.push_back(nullptr);
  Outcome o;
  CaptureStderr();
  rest_memory_request(env.data(), rq.body.data(), rq.body.size(), &o.out, 0, rio);
  o.log = GetCapturedStderr();
  listing_model_install(false);
  redis_io_disconnect(rio);
  redis_io_destroy(rio);
  rio = nullptr;
  static const std::regex epoch("\"(epoch|epoch_last_change)\":[0-9]+");
  o.out = std::regex_replace(o.out, epoch, "\"$1\":0");
  return o;
}

class ListingsDiffer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    static char prog[] = "vumoq";
    static char *argv[] = {prog, nullptr};
    parse_options(1, argv);
    opts.log_level = 7;
    resources_tree_init();
    server_ = new TestRedis();
  }
  static void TearDownTestSuite() {
    delete server_;
    rest_tree_free();
  }


  /* Every listing and query variant over the store `m` made. */
  static std::vector<Request> requests(const StoreMaker &m, unsigned seed) {
    std::mt19937 rng(seed);
    auto any = [&rng](const std::vector<std::string> &v, const std::string &other) {
      return v.empty() || rng() % 4 == 0 ? other : v[rng() % v.size()];
    };
    const std::string uid = any(m.uids, "nowhere"), mac = any(m.macs, "nobody"), ip = any(m.ips, "10.9.9.9");
    return {
        {"GET", "/api/flows", ""},
        {"GET", "/api/flows?uid=" + escaped(uid), ""},
        {"GET", "/api/flows?mac=" + escaped(mac), ""},
        {"GET", "/api/flows?ip=" + escaped(ip), ""},
        {"GET", "/api/nodes", ""},
        {"GET", "/api/nodes?mac=" + escaped(mac), ""},
        {"GET", "/api/nodes?ip=" + escaped(ip), ""},
        {"GET", "/api/rates", ""},
        /* Stores the same data for both paths, then lists. */
        {"PUT", "/api/nodes?uid=" + escaped(mac), "{\"UI\":{\"icon\":\"tv\"}}"},
        {"GET", "/api/zones", ""},
        {"GET", "/api/zones?zoneid=" + std::to_string(rng() % 8), ""},
        {"GET", "/api/zones?zoneid=abc", ""},
        {"GET", "/api/policies", ""},
        {"GET", "/api/blocked", ""},
    };
  }

  static TestRedis *server_;
};
TestRedis *ListingsDiffer::server_ = nullptr;

TEST_F(ListingsDiffer, RandomStores) {
  ASSERT_NE(nullptr, server_->ctx());
  for (unsigned seed = 1; seed <= 150; seed++) {
    StoreMaker m(server_->ctx(), seed);
    m.make(seed % 50 == 0 ? LARGE : SMALL);
    for (const Request &rq : requests(m, seed)) {
      Outcome model = run(rq, true, server_->sock());
      Outcome daemon = run(rq, false, server_->sock());
      ASSERT_EQ(model, daemon) << "seed " << seed << ": " << rq.method << " " << rq.uri;
    }
  }
}

/* A store that refuses every write: a PUT gets the store-failure page on
 * both paths, and the store keeps what it held. */
TEST_F(ListingsDiffer, RefusedWrites) {
  ASSERT_NE(nullptr, server_->ctx());
  StoreMaker m(server_->ctx(), 3);
  m.make(SMALL);
  test_redis_do(server_->ctx(), "SET settings:max_zone_id 3");
  const std::string mac = m.macs.empty() ? "nobody" : m.macs[0];
  auto held = [&mac]() {
    std::string text;
    for (const std::string &cmd : {"GET nodedb:mac:" + mac + ":uidata", std::string("HGET settings:zone:1 name")}) {
      redisReply *r = (redisReply *)redisCommand(server_->ctx(), cmd.c_str());
      if (!r) abort();
      text += r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "(none)";
      text += "\n";
      freeReplyObject(r);
    }
    return text;
  };
  const std::string before = held();
  server_->refuse_writes();
  const std::vector<Request> puts = {
      {"PUT", "/api/nodes?uid=" + escaped(mac), "{\"UI\":{\"icon\":\"tv\"}}"},
      {"PUT", "/api/zones", "{\"zones\":[{\"ZoneID\":1,\"name\":\"den\"}]}"},
  };
  for (const Request &rq : puts) {
    Outcome model = run(rq, true, server_->sock());
    Outcome daemon = run(rq, false, server_->sock());
    EXPECT_EQ(model, daemon) << rq.uri;
    EXPECT_NE(std::string::npos, model.out.find("<p>Redis error</p></body></html>")) << rq.uri << "\n" << model;
  }
  server_->refuse_writes(false);
  EXPECT_EQ(before, held());
}

/* The request over a connection that breaks after `cut` answers; *whole
 * tells whether the request took no more than that. */
Outcome run_cut(const Request &rq, bool model, const std::string &store, size_t cut, bool *whole) {
  /* The connect's own question (SORT_RO) is no answer of the request. */
  CuttingRelay relay(store, cut, 1);
  Outcome o = run(rq, model, relay.sock());
  *whole = relay.forwarded() < cut;
  return o;
}

/* The connection breaks after each number of answers in turn: whatever
 * the daemon answers then, the model answers too when
 * its connection breaks at the corresponding command. */
TEST_F(ListingsDiffer, BrokenConnection) {
  ASSERT_NE(nullptr, server_->ctx());
  const std::string store = server_->sock();
  for (unsigned seed = 1000; seed < 1012; seed++) {
    StoreMaker m(server_->ctx(), seed);
    m.make(seed == 1000 ? MEDIUM : SMALL);
    for (const Request &rq : requests(m, seed)) {
      if (rq.method != "GET") continue;
      std::set<Outcome> model;
      bool whole = false;
      for (size_t cut = 0; !whole; cut++) model.insert(run_cut(rq, true, store, cut, &whole));
      whole = false;
      for (size_t cut = 0; !whole; cut++) {
        Outcome daemon = run_cut(rq, false, store, cut, &whole);
        EXPECT_EQ(1u, model.count(daemon)) << "seed " << seed << " cut " << cut << ": " << rq.uri << "\n"
                                                   << daemon;
      }
    }
  }
}

/* The request with the answer after `at` others replaced by the store's
 * `error`; *whole tells whether the request took no more than `at`. */
Outcome run_error(const Request &rq, bool model, const std::string &store, size_t at, const char *error,
                  bool *whole) {
  CuttingRelay relay(store, at, 1, error);
  Outcome o = run(rq, model, relay.sock());
  *whole = !relay.replaced();
  return o;
}

/* The store answers one command with an error (it starts loading, or runs
 * a script) at each answer in turn: the merged reads of the daemon
 * fail where the single reads they stand for fail, with the same log line
 * (the command text of the single read) and the same reply. */
TEST_F(ListingsDiffer, ErrorAnswers) {
  ASSERT_NE(nullptr, server_->ctx());
  const std::string store = server_->sock();
  static const char *const errors[] = {"-LOADING Redis is loading the dataset in memory\r\n",
                                       "-BUSY Redis is busy running a script.\r\n"};
  for (unsigned seed = 2000; seed < 2008; seed++) {
    StoreMaker m(server_->ctx(), seed);
    m.make(seed == 2000 ? MEDIUM : SMALL);
    const char *error = errors[seed % 2];
    for (const Request &rq : requests(m, seed)) {
      if (rq.method != "GET") continue;
      std::set<Outcome> model;
      bool whole = false;
      for (size_t at = 0; !whole; at++) model.insert(run_error(rq, true, store, at, error, &whole));
      whole = false;
      for (size_t at = 0; !whole; at++) {
        Outcome daemon = run_error(rq, false, store, at, error, &whole);
        EXPECT_EQ(1u, model.count(daemon)) << "seed " << seed << " error at " << at << ": " << rq.uri << "\n"
                                                   << daemon;
      }
    }
  }
}

/* A node with many flows: the daemon reads their byte counts with
 * its flows in one answer, the model with two reads per flow.
 * Breaks at every answer of the daemon, each matched by a break of
 * the model before its byte count reads, or by its whole reply. */
TEST_F(ListingsDiffer, BrokenConnectionInLongNode) {
  ASSERT_NE(nullptr, server_->ctx());
  const std::string store = server_->sock();
  StoreMaker m(server_->ctx(), 7);
  m.make(StoreSize{1, 1, 0, 600, 0, 1, 1});
  const Request rq = {"GET", "/api/nodes?mac=" + escaped(m.macs[0]), ""};
  std::set<Outcome> model;
  bool whole = false;
  for (size_t cut = 0; cut < 16; cut++) model.insert(run_cut(rq, true, store, cut, &whole));
  model.insert(run_cut(rq, true, store, (size_t)-1, &whole));
  ASSERT_TRUE(whole);
  whole = false;
  for (size_t cut = 0; !whole; cut++) {
    Outcome daemon = run_cut(rq, false, store, cut, &whole);
    EXPECT_EQ(1u, model.count(daemon)) << "cut " << cut << "\n" << daemon;
  }
}

}  // namespace
