/* Fuzz target: path pattern matching and node lookup over the built-in resource tree. */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "rest/rest_request.h"
#include "rest/rest_tree.h"
#include "main/resources.h"

/* Input: one byte that picks the match count, one that picks the method
 * and the list order, then two lines. The lines are a pattern and a
 * subject for rest_path_match, and a parent path and a name for
 * rest_node_find. */

struct Row {
  std::string parent, name;
  RestNode *node;
};
static std::vector<Row> rows; /* the built-in table as it was linked */

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_settings_quiet();
  resources_tree_init();
  for (RestNode *n = node_list.next; n != &node_list; n = n->next) rows.push_back({n->parent_path, n->name, n});
  return 0;
}

/* Pattern matching written out one character at a time: "#" takes a
 * decimal number (a digit, or "-" and a digit, then more digits); every
 * other character, the pattern's terminator included, must equal the
 * subject's. */
static bool reference_match(const char *pattern, const char *subject, size_t count, size_t *extra) {
  *extra = 0;
  for (size_t i = 0; i < count; i++) {
    char c = pattern[i];
    if (c == '#') {
      bool digit0 = subject[0] >= '0' && subject[0] <= '9';
      bool neg = subject[0] == '-' && subject[1] >= '0' && subject[1] <= '9';
      if (!digit0 && !neg) return false;
      subject++;
      while (*subject >= '0' && *subject <= '9') {
        subject++;
        ++*extra;
      }
      continue;
    }
    if (c != *subject) return false;
    if (c == 0) return true; /* both ended: the rest is not compared */
    subject++;
  }
  return true;
}

static void check_match(const std::string &pattern, const std::string &subject, uint8_t count_byte) {
  /* The callers' bound: the count never reaches past the pattern's
   * terminator. Copies of exact size let the address checker see any
   * read beyond either text. */
  size_t plen = pattern.size();
  size_t count = count_byte % (plen + 2);
  std::vector<char> p(pattern.c_str(), pattern.c_str() + plen + 1);
  std::vector<char> s(subject.c_str(), subject.c_str() + subject.size() + 1);

  size_t extra = 999;
  int r = rest_path_match(p.data(), s.data(), count, &extra);
  size_t ref_extra = 0;
  bool ref = reference_match(p.data(), s.data(), count, &ref_extra);
  FUZZ_CHECK((r == 0) == ref);
  if (ref) FUZZ_CHECK(extra == ref_extra);
  FUZZ_CHECK(rest_path_match(p.data(), s.data(), count, nullptr) == r);
}

static void check_find(const std::string &parent, const std::string &name, int method, bool to_front) {
  RestNode *n = rest_node_find(parent.c_str(), name.c_str(), method);
  /* The table has no "#", no hidden row, no subtree and no POST: a node
   * is found exactly when a row has this parent path and name. */
  const Row *expect = nullptr;
  if (method != 0 && !name.empty())
    for (const Row &r : rows)
      if (r.parent == parent && r.name == name) expect = &r;
  /* Two rows named "flows" differ by parent; no two rows share both. */
  FUZZ_CHECK(n == (expect ? expect->node : nullptr));
  if (n && to_front) {
    rest_node_move_front(n);
    FUZZ_CHECK(node_list.next == n);
  }

  /* Whatever the order, every row stays listed once and the children of
   * the found node are the rows below it. */
  size_t count = 0;
  for (RestNode *x = node_list.next; x != &node_list; x = x->next) {
    FUZZ_CHECK(x->next->prev == x);
    FUZZ_CHECK(++count <= rows.size());
  }
  FUZZ_CHECK(count == rows.size());
  if (n) {
    std::string full = std::string(n->parent_path) + "/" + n->name;
    size_t children = 0;
    RestNode *cursor = nullptr;
    while (rest_get_next_child(n, &cursor)) {
      FUZZ_CHECK(full == cursor->parent_path);
      children++;
    }
    size_t want = 0;
    for (const Row &r : rows) want += r.parent == full;
    FUZZ_CHECK(children == want);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint8_t count_byte = data[0];
  uint8_t method_byte = data[1];
  std::vector<std::string> f = fuzz_split_lines(data + 2, size - 2, 1);
  /* The functions take C texts: each line ends at a NUL. */
  std::string a = f[0].c_str();
  std::string b = f.size() > 1 ? f[1].c_str() : "";

  check_match(a, b, count_byte);
  check_match(b, a, count_byte);

  /* Low four bits: the method as the dispatcher passes it (one bit or 0)
   * or any other combination; the top bit moves the found node to the
   * front, as a served request does. */
  int method = method_byte & 0x0f;
  if (method_byte & 0x40) method = (int8_t)method_byte;
  check_find(a, b, method, (method_byte & 0x80) != 0);
  return 0;
}
