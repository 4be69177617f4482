/* Tables of raw record bytes through the reader, whole and in every chunking; the answer records. */
#include "fastcgi/fastcgi_record.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Builds raw FastCGI bytes by hand and checks what the readers and writers make of them. Small
// helpers return records as strings that are joined into whole conversations; events() feeds one
// to a fresh reader and renders the results as a single text, and expect_events compares that text
// under several chunkings. Error cases compare the wording of fastcgi_error_text, so changing a
// message there breaks them. The answer records are compared byte for byte, and the reply reader
// is driven by a loop of its own.
std::string rec(int type, unsigned id, const std::string &content, unsigned pad = 0, int version = 1) {
  unsigned char h[FASTCGI_HEADER_LEN];
  fastcgi_header(h, type, id, content.size(), pad);
  // Overwritten afterwards because fastcgi_header can write no version but 1, and some cases need
  // a wrong one.
  h[0] = (unsigned char)version;
  return std::string((const char *)h, sizeof h) + content + std::string(pad, '\0');
}

// Sets the marker bit and writes the length high byte first: 200 becomes 80 00 00 C8. It can also
// express lengths far beyond the data that follows, which the bound cases use.
std::string len4(uint32_t n) {
  std::string s(4, '\0');
  s[0] = (char)(0x80 | (n >> 24));
  s[1] = (char)(n >> 16);
  s[2] = (char)(n >> 8);
  s[3] = (char)n;
  return s;
}

std::string pair(const std::string &name, const std::string &value) {
  // One byte holds lengths up to 127; from 128 on the top bit would be taken for the marker of the
  // long form.
  auto len = [](size_t n) { return n < 128 ? std::string(1, (char)n) : len4((uint32_t)n); };
  return len(name.size()) + len(value.size()) + name + value;
}

std::string begin(unsigned id = 1, int role = FASTCGI_RESPONDER, int flags = 0) {
  // The content is the 8 bytes the reader insists on: the role in two bytes, the flags, then five
  // zeros.
  return rec(FASTCGI_BEGIN_REQUEST, id, std::string{0, (char)role, (char)flags, 0, 0, 0, 0, 0});
}

std::string params(const std::string &content, unsigned id = 1) {
  // Empty content must give the closing record alone. An additional empty PARAMS record would end
  // the stream early, and the one after it would be out of order.
  return (content.empty() ? "" : rec(FASTCGI_PARAMS, id, content)) + rec(FASTCGI_PARAMS, id, "");
}

std::string stdin_(const std::string &body, unsigned id = 1) {
  // As with params(), an empty body is just the closing record, since an empty STDIN record
  // already ends the stream.
  return (body.empty() ? "" : rec(FASTCGI_STDIN, id, body)) + rec(FASTCGI_STDIN, id, "");
}

const std::string GOOD_PARAMS = pair("REQUEST_METHOD", "GET") + pair("REQUEST_URI", "/api");
// Uses the string defined just above, so the two definitions must keep this order.
const std::string GOOD = begin() + params(GOOD_PARAMS) + stdin_("abc");
// The role entry shows up in the final list but gives no PARAM event, because the reader adds it
// itself. Some cases skip the first 23 characters, "BEGIN 1 role 1 flags 0|", with GOOD_EVENTS +
// 23 to put another event in between; a change to that beginning must change the offset.
const char *const GOOD_EVENTS =
    "BEGIN 1 role 1 flags 0|PARAM REQUEST_METHOD=GET|PARAM REQUEST_URI=/api|PARAMS_END FCGI_ROLE=RESPONDER,"
    "REQUEST_METHOD=GET,REQUEST_URI=/api|STDIN abc|STDIN_END";

/* The events of `input` fed in pieces of the given sizes (the rest in one),
 * as one text; body bytes of consecutive events are joined, since their
 * cut follows the chunking. */
std::string events(const std::string &input, const std::vector<size_t> &pieces, size_t bound = FASTCGI_PARAMS_BOUND,
                   size_t *peak_store = nullptr) {
  FastcgiReader r;
  fastcgi_reader_init(&r, bound);
  std::string out, body;
  // Called before any other event is written and once at the end, so the joined body appears in
  // its right place even if the input stops in the middle of it.
  auto flush_body = [&] {
    if (body.empty()) return;
    out += "STDIN " + body + "|";
    body.clear();
  };
  size_t at = 0, piece = 0;
  bool failed = false;
  while (at < input.size() && !failed) {
    // Once the listed pieces are used up, the rest goes in as one. An empty list therefore feeds
    // the whole input at once.
    size_t n = piece < pieces.size() ? pieces[piece++] : input.size() - at;
    if (n > input.size() - at) n = input.size() - at;
    const char *p = input.data() + at;
    size_t left = n;
    at += n;
    // Goes on even when left is 0. A record whose last byte already gave a PARAM or STDIN event
    // may still owe its own event, so MORE is the sign to stop, not an empty chunk.
    for (;;) {
      FastcgiEvent ev;
      size_t used = 0;
      int e = fastcgi_reader_next(&r, p, left, &used, &ev);
      EXPECT_LE(used, left);
      p += used;
      left -= used;
      // Sampled after each call, so growth is seen even if the store is released later.
      if (peak_store && r.store_cap > *peak_store) *peak_store = r.store_cap;
      if (e == FASTCGI_EV_MORE) {
        // Holds the reader to its promise that MORE means the whole chunk was taken; otherwise
        // bytes would be lost here without notice.
        EXPECT_EQ(0u, left);
        break;
      }
      if (e == FASTCGI_EV_STDIN) {
        body.append(ev.data, ev.len);
        continue;
      }
      flush_body();
      char buf[64];
      switch (e) {
        case FASTCGI_EV_BEGIN:
          snprintf(buf, sizeof buf, "BEGIN %u role %d flags %d", ev.id, ev.role, ev.flags);
          out += buf;
          break;
        case FASTCGI_EV_PARAM:
          // Both lengths are used because the name is not NUL-terminated in the store.
          out += "PARAM " + std::string(ev.data, ev.len) + "=" + std::string(ev.value, ev.value_len);
          break;
        case FASTCGI_EV_PARAMS_END: {
          out += "PARAMS_END ";
          const char *sep = "";
          // Walks to the terminating null, so a list without one would show up as a failure. The
          // separator is empty before the first entry and a comma afterwards.
          for (char **e2 = fastcgi_reader_params(&r); *e2; e2++) out += sep + std::string(*e2), sep = ",";
          break;
        }
        case FASTCGI_EV_STDIN_END: out += "STDIN_END"; break;
        case FASTCGI_EV_ABORT: out += "ABORT " + std::to_string(ev.id); break;
        case FASTCGI_EV_GET_VALUES: out += "GET_VALUES " + std::to_string(ev.asked); break;
        case FASTCGI_EV_UNKNOWN: out += "UNKNOWN " + std::to_string(ev.record_type); break;
        case FASTCGI_EV_CANT_MPX: out += "CANT_MPX " + std::to_string(ev.id); break;
        case FASTCGI_EV_ERROR:
          out += std::string("ERROR ") + fastcgi_error_text(ev.error);
          // Ends both loops. The reader would repeat the error for ever, and MORE would not come
          // to end the inner one.
          failed = true;
          break;
      }
      out += "|";
      if (failed) break;
      /* A finished request, as the front end ends it. */
      if (e == FASTCGI_EV_STDIN_END || e == FASTCGI_EV_ABORT) fastcgi_reader_end_request(&r);
    }
  }
  flush_body();
  fastcgi_reader_free(&r);
  // Drops the separator after the last event, so that expected texts need none at their end.
  if (!out.empty()) out.pop_back();
  return out;
}

/* The same events whole, a byte at a time and in random pieces. */
void expect_events(const std::string &input, const std::string &expected, const char *name) {
  EXPECT_EQ(expected, events(input, {})) << name << " (whole)";
  // One piece of size 1 per byte cuts every header, length and text at every possible place.
  EXPECT_EQ(expected, events(input, std::vector<size_t>(input.size(), 1))) << name << " (bytes)";
  // A fixed seed, so a failing round can be repeated with the same pieces.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; round++) {
    std::vector<size_t> pieces;
    // Pieces of 1 to 13 bytes until they cover the input. The last may reach beyond the end, which
    // events() trims.
    for (size_t total = 0; total < input.size();) pieces.push_back(1 + rng() % 13), total += pieces.back();
    EXPECT_EQ(expected, events(input, pieces)) << name << " (random " << round << ")";
  }
}

TEST(FastcgiReader, RequestsAndManagementRecords) {
  // Longer than 127, so pair() has to use the four-byte length form.
  const std::string long_name(200, 'N');
  // One conversation and the text it must give in every chunking; the name just labels a failure.
  // Cases that end in ERROR also check which events came before it.
  struct Case {
    const char *name;
    std::string input;
    // The number after GET_VALUES is the sum of the bits asked for: 7 is 1 + 2 + 4, and 4 stays 4
    // however often its name is repeated.
    std::string expected;
  } cases[] = {
      {"good", GOOD, GOOD_EVENTS},
      {"one-byte-per-params-record", [] {
         std::string s = begin();
         for (char c : GOOD_PARAMS) s += rec(FASTCGI_PARAMS, 1, std::string(1, c));
         return s + rec(FASTCGI_PARAMS, 1, "") + stdin_("abc");
       }(), GOOD_EVENTS},
      {"full-padding", begin() + rec(FASTCGI_PARAMS, 1, GOOD_PARAMS, 255) + rec(FASTCGI_PARAMS, 1, "", 255) +
                           rec(FASTCGI_STDIN, 1, "abc", 7) + rec(FASTCGI_STDIN, 1, "", 3),
       GOOD_EVENTS},
      {"four-byte-lengths-and-empty-pairs", begin() + params(pair(long_name, "v") + pair("", "") + pair("E", "")) +
                                                stdin_(""),
       "BEGIN 1 role 1 flags 0|PARAM " + long_name + "=v|PARAM =|PARAM E=|PARAMS_END FCGI_ROLE=RESPONDER," + long_name + "=v,=,E=|STDIN_END"},
      {"keep-conn-two-requests", begin(1, 1, FASTCGI_KEEP_CONN) + params(pair("A", "1")) + stdin_("") + begin(2) +
                                     params(pair("B", "2"), 2) + stdin_("x", 2),
       "BEGIN 1 role 1 flags 1|PARAM A=1|PARAMS_END FCGI_ROLE=RESPONDER,A=1|STDIN_END|BEGIN 2 role 1 flags 0|PARAM B=2|PARAMS_END FCGI_ROLE=RESPONDER,B=2|"
       "STDIN x|STDIN_END"},
      {"other-role-reported", begin(1, 3) + params("") + stdin_(""), "BEGIN 1 role 3 flags 0|PARAMS_END |STDIN_END"},
      /* Management records, answered by the caller. */
      {"get-values-repeated-name", rec(FASTCGI_GET_VALUES, 0, pair("FCGI_MPXS_CONNS", "") + pair("FCGI_MPXS_CONNS", "") +
                                                               pair("FCGI_MPXS_CONNS", "") + pair("FCGI_MPXS_CONNS", "")),
       "GET_VALUES 4"},
      {"get-values-all-and-unknown", rec(FASTCGI_GET_VALUES, 0, pair("FCGI_MAX_CONNS", "") + pair("X", "y") +
                                                                 pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNSX", "") +
                                                                 pair("FCGI_MPXS_CONNS", "")),
       "GET_VALUES 7"},
      {"get-values-empty", rec(FASTCGI_GET_VALUES, 0, ""), "GET_VALUES 0"},
      {"unknown-management-type", rec(99, 0, "abcdefgh") + GOOD, std::string("UNKNOWN 99|") + GOOD_EVENTS},
      {"management-mid-params", begin() + rec(FASTCGI_PARAMS, 1, GOOD_PARAMS.substr(0, 5)) +
                                    rec(FASTCGI_GET_VALUES, 0, pair("FCGI_MAX_REQS", "")) +
                                    params(GOOD_PARAMS.substr(5)) + stdin_("abc"),
       std::string("BEGIN 1 role 1 flags 0|GET_VALUES 2|") + (GOOD_EVENTS + 23)},
      /* Records of other requests. */
      {"second-begin-other-id", begin() + begin(2) + params(GOOD_PARAMS) + stdin_("abc"),
       std::string("BEGIN 1 role 1 flags 0|CANT_MPX 2|") + (GOOD_EVENTS + 23)},
      {"records-of-other-ids-passed-over", rec(FASTCGI_ABORT_REQUEST, 1, "") + begin() + params(pair("X", "1"), 7) +
                                               params(GOOD_PARAMS) + rec(FASTCGI_STDIN, 3, "{x") + stdin_("abc"),
       GOOD_EVENTS},
      {"abort-during-params", begin() + rec(FASTCGI_PARAMS, 1, GOOD_PARAMS) + rec(FASTCGI_ABORT_REQUEST, 1, "") + GOOD,
       std::string("BEGIN 1 role 1 flags 0|PARAM REQUEST_METHOD=GET|PARAM REQUEST_URI=/api|ABORT 1|") + GOOD_EVENTS},
      /* Protocol errors end the connection. */
      {"version-2", rec(FASTCGI_BEGIN_REQUEST, 1, std::string(8, '\0'), 0, 2), "ERROR a record of another protocol version"},
      {"version-0-mid-stream", begin() + rec(FASTCGI_PARAMS, 1, GOOD_PARAMS, 0, 0),
       "BEGIN 1 role 1 flags 0|ERROR a record of another protocol version"},
      {"begin-id-0", begin(0), "ERROR a request record with request id 0"},
      {"params-id-0", rec(FASTCGI_PARAMS, 0, ""), "ERROR a request record with request id 0"},
      {"begin-short", rec(FASTCGI_BEGIN_REQUEST, 1, std::string(4, '\0')), "ERROR a begin record of the wrong length"},
      {"second-begin-same-id", begin() + params(GOOD_PARAMS) + begin(),
       "BEGIN 1 role 1 flags 0|PARAM REQUEST_METHOD=GET|PARAM REQUEST_URI=/api|PARAMS_END FCGI_ROLE=RESPONDER,"
       "REQUEST_METHOD=GET,REQUEST_URI=/api|ERROR a record out of order"},
      {"stdin-before-params-end", begin() + rec(FASTCGI_STDIN, 1, "x"), "BEGIN 1 role 1 flags 0|ERROR a record out of order"},
      {"params-after-their-end", begin() + params("") + rec(FASTCGI_PARAMS, 1, "x"),
       "BEGIN 1 role 1 flags 0|PARAMS_END FCGI_ROLE=RESPONDER|ERROR a record out of order"},
      {"unknown-type-of-the-request", begin() + rec(20, 1, "x"), "BEGIN 1 role 1 flags 0|ERROR a record out of order"},
      {"data-record-of-the-request", begin() + params("") + rec(FASTCGI_DATA, 1, "x"),
       "BEGIN 1 role 1 flags 0|PARAMS_END FCGI_ROLE=RESPONDER|ERROR a record out of order"},
      {"value-past-the-stream", begin() + params(std::string("\x0b\x40REQUEST_URI/cgi", 16)),
       "BEGIN 1 role 1 flags 0|ERROR a parameter cut short"},
      {"four-byte-length-cut-short", begin() + params(std::string("\x80\x00", 2)),
       "BEGIN 1 role 1 flags 0|ERROR a parameter cut short"},
      {"get-values-pair-past-its-record", rec(FASTCGI_GET_VALUES, 0, std::string("\x0e\x05", 2) + "FCGI_MAX_CONNS"),
       "ERROR a parameter cut short"},
      {"get-values-length-cut", rec(FASTCGI_GET_VALUES, 0, std::string("\x8e", 1)), "ERROR a parameter cut short"},
      /* Declared lengths are checked before anything is stored. */
      {"name-length-2^31-1", begin() + rec(FASTCGI_PARAMS, 1, len4(0x7fffffff) + "x"),
       "BEGIN 1 role 1 flags 0|ERROR parameters declared past the bound"},
      {"value-one-past-the-bound", begin() + rec(FASTCGI_PARAMS, 1, std::string(1, '\0') + len4(FASTCGI_PARAMS_BOUND)),
       "BEGIN 1 role 1 flags 0|ERROR parameters declared past the bound"},
      {"get-values-huge-name", rec(FASTCGI_GET_VALUES, 0, "\x0e" + len4(0x7ffffff0) + "FCGI_MAX_CONNS"),
       "ERROR parameters declared past the bound"},
  };
  // The bound cases run with the default of 4194304 bytes. In the one with an empty name, the name
  // has already cost 16, so a value of exactly that size brings the total to 4194336 and fails,
  // although the length by itself is not above the bound.
  for (const Case &c : cases) expect_events(c.input, c.expected, c.name);
}

/* Lengths that add up past the bound fail at the first that does; the
 * store never grows past the bound. */
TEST(FastcgiReader, BoundCountsEveryLengthAndHoldsTheStore) {
  // Less than the 4096 bytes the store would otherwise start with, so the cap in store_reserve
  // takes effect at the first allocation.
  const size_t bound = 1000;
  std::string within = begin();
  std::string p;
  // These declare 846 bytes but store less: 24 for the role and 9 * 68 for the pairs, 636 in all.
  for (int i = 0; i < 9; i++) p += pair("N" + std::to_string(i), std::string(60, 'v'));  // 9 * (2 + 60 + 32)
  size_t peak = 0;
  std::string out = events(begin() + params(p) + stdin_(""), {}, bound, &peak);
  EXPECT_NE(std::string::npos, out.find("PARAMS_END")) << out;
  EXPECT_LE(peak, bound);
  // The name length still fits, at 846 + 4 + 16 = 866. The value length then brings the sum to
  // 1082, so the failure comes at the second length of the last pair.
  p += pair("LAST", std::string(200, 'v'));  // 846 + 4 + 200 + 32 > 1000
  // events() raises the peak but does not clear it, so it is reset between the two runs.
  peak = 0;
  out = events(begin() + params(p) + stdin_(""), {}, bound, &peak);
  EXPECT_NE(std::string::npos, out.find("ERROR parameters declared past the bound")) << out;
  // The pair is refused on its declared length, before its name is read, so no event may mention
  // it.
  EXPECT_EQ(std::string::npos, out.find("PARAM LAST")) << out;
  EXPECT_LE(peak, bound);
}

TEST(FastcgiReader, ErrorStays) {
  FastcgiReader r;
  fastcgi_reader_init(&r, FASTCGI_PARAMS_BOUND);
  // The sound request behind the bad record shows that the reader does not look for a fresh start
  // further on.
  std::string bad = rec(FASTCGI_BEGIN_REQUEST, 1, std::string(8, '\0'), 0, 2) + GOOD;
  FastcgiEvent ev;
  size_t used;
  EXPECT_EQ(FASTCGI_EV_ERROR, fastcgi_reader_next(&r, bad.data(), bad.size(), &used, &ev));
  EXPECT_EQ(FASTCGI_EV_ERROR, fastcgi_reader_next(&r, GOOD.data(), GOOD.size(), &used, &ev));
  // The second call is given a sound request from its first byte and must still take nothing, as
  // the error belongs to the connection.
  EXPECT_EQ(0u, used);
  fastcgi_reader_free(&r);
}

TEST(FastcgiRecords, Answers) {
  unsigned char buf[FASTCGI_VALUES_RESULT_MAX];
  memset(buf, 0xAA, sizeof buf); /* whatever was there before must not show */
  size_t n = fastcgi_values_result(buf, FASTCGI_ASK_MPXS_CONNS);
  // The content is 2 + 15 + 1 = 18 bytes, 0x12, with 6 of padding. The literal is split before the
  // name because F and C are hex digits and would be drawn into the \x01 escape.
  const char mpxs[] = "\x01\x0a\x00\x00\x00\x12\x06\x00\x0f\x01" "FCGI_MPXS_CONNS0" "\0\0\0\0\0\0";
  // The literal's own closing NUL is not part of the record, hence the - 1.
  EXPECT_EQ(std::string(mpxs, sizeof mpxs - 1), std::string((const char *)buf, n));

  memset(buf, 0xAA, sizeof buf);
  n = fastcgi_values_result(buf, FASTCGI_ASK_MAX_CONNS | FASTCGI_ASK_MAX_REQS | FASTCGI_ASK_MPXS_CONNS);
  // The content is 17 + 16 + 18 = 51 bytes, 0x33, with 5 of padding. The answers follow the order
  // of the table in the code under test, not that of the request.
  const char all[] = "\x01\x0a\x00\x00\x00\x33\x05\x00"
                     "\x0e\x01" "FCGI_MAX_CONNS1" "\x0d\x01" "FCGI_MAX_REQS1" "\x0f\x01" "FCGI_MPXS_CONNS0" "\0\0\0\0\0";
  EXPECT_EQ(std::string(all, sizeof all - 1), std::string((const char *)buf, n));
  EXPECT_LE(n, (size_t)FASTCGI_VALUES_RESULT_MAX);

  // Nothing asked still gives an answer: a bare header with no content and no padding.
  n = fastcgi_values_result(buf, 0);
  EXPECT_EQ(std::string("\x01\x0a\x00\x00\x00\x00\x00\x00", 8), std::string((const char *)buf, n));

  unsigned char end[16];
  // All bytes of the id and the status differ, so a swapped byte order would show.
  fastcgi_end_request(end, 0x1234, 0x01020304, FASTCGI_UNKNOWN_ROLE);
  EXPECT_EQ(std::string("\x01\x03\x12\x34\x00\x08\x00\x00\x01\x02\x03\x04\x03\x00\x00\x00", 16),
            std::string((const char *)end, sizeof end));
}

/* The web server's side: a reply's streams and its end, in any chunking. */
TEST(FastcgiReplyReader, StreamsAndEnd) {
  unsigned char end[16];
  // A status other than 0, so that the value read back cannot be a field that was merely cleared.
  fastcgi_end_request(end, 1, 7, 0);
  // Records for request 2 and for id 0 lie between those of request 1 and must leave no trace. The
  // three padding bytes after the first record check that the next header is found behind them.
  std::string reply = rec(FASTCGI_STDOUT, 1, "Content-type: x\r\n\r\nab", 3) + rec(FASTCGI_STDOUT, 2, "other") +
                      rec(FASTCGI_GET_VALUES_RESULT, 0, "zz") + rec(FASTCGI_STDERR, 1, "oops") +
                      rec(FASTCGI_STDOUT, 1, "cd") + rec(FASTCGI_STDOUT, 1, "") + std::string((char *)end, 16);
  // Whole, bytewise, and in fives, which cuts the 8-byte headers and the end record's content.
  for (size_t step : {reply.size(), (size_t)1, (size_t)5}) {
    FastcgiReplyReader r;
    fastcgi_reply_init(&r, 1);
    std::string out, err;
    // Stays -1 if no end event arrives, so a missing one fails the last comparison.
    int status = -1;
    for (size_t at = 0; at < reply.size(); at += step) {
      size_t left = std::min(step, reply.size() - at);
      const char *p = reply.data() + at;
      // Unlike in events(), stopping at left == 0 is enough: the reply reader gives its end event
      // together with the last content byte and owes nothing afterwards.
      while (left) {
        FastcgiReplyEvent ev;
        size_t used;
        int e = fastcgi_reply_next(&r, p, left, &used, &ev);
        p += used;
        left -= used;
        if (e == FASTCGI_REPLY_STDOUT) out.append(ev.data, ev.len);
        if (e == FASTCGI_REPLY_STDERR) err.append(ev.data, ev.len);
        if (e == FASTCGI_REPLY_END) status = (int)ev.app_status;
        ASSERT_NE(FASTCGI_REPLY_ERROR, e);
      }
    }
    // Output from two records, in however many events, must join without a gap, and "other" must
    // not appear.
    EXPECT_EQ("Content-type: x\r\n\r\nabcd", out) << step;
    EXPECT_EQ("oops", err) << step;
    EXPECT_EQ(7, status) << step;
  }
}

}  // namespace
