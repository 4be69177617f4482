/* Resource tree: the built-in nodes it is given, kept as a most-recently-used list. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "base/vq_assert.h"
#include "rest/rest_request.h"
#include "rest/rest_tree.h"

RestNode node_list = {&node_list, &node_list, nullptr, nullptr, 0, nullptr, 0};

// A node off the list points at itself; rest_node_move_front relies on this to tell linked from
// unlinked nodes.
static void link_self(RestNode *n) { n->next = n->prev = n; }

static void link_before(RestNode *n, RestNode *pos) {
  n->prev = pos->prev;
  n->next = pos;
  pos->prev->next = n;
  pos->prev = n;
}

static void unlink_node(RestNode *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  link_self(n);
}

int rest_tree_init(RestNode *nodes, size_t count) {
  link_self(&node_list);
  for (size_t i = 0; i < count; i++) link_before(&nodes[i], &node_list);
  return 0;
}

void rest_tree_free(void) {
  while (node_list.next != &node_list) rest_node_free(node_list.next);
}

void rest_node_free(RestNode *node) {
  if (!node) return;
  unlink_node(node);
  if (!(node->flags & REST_NODE_BUILTIN)) free(node);
}

void rest_node_move_front(RestNode *node) {
  // Unlinking comes first: were the node already at the front, node_list.next would be the node
  // itself and it would be linked before itself.
  if (node->next != node) unlink_node(node);
  link_before(node, node_list.next);
}

RestNode *rest_get_next(RestNode *node) {
  VQ_ASSERT(node != ((void *)0));
  return node->next;
}

// Compares count bytes of pattern with the start of subject and returns 0 on a match; "#" stands
// for an integer with an optional minus sign. *extra is how many more characters the subject used
// than the pattern: "/z/#/a" against "/z/123/a" gives 2. Text left over in subject is ignored
// unless count takes in the pattern's NUL.
int rest_path_match(const char *pattern, const char *subject, size_t count, size_t *extra) {
  size_t ex = 0;
  int result = 0;
  while (result == 0 && count > 0) {
    const char *hash = (const char *)memchr(pattern, '#', count);
    size_t n = hash ? (size_t)(hash - pattern) : count;
    if (n > 0) {
      result = strncmp(pattern, subject, n);
      pattern += n;
      subject += n;
      count -= n;
    } else {
      if (isdigit((unsigned char)subject[0]) || (subject[0] == '-' && isdigit((unsigned char)subject[1]))) {
        subject++;
        while (isdigit((unsigned char)*subject)) {
          subject++;
          ex++;
        }
      } else {
        result = 1;
      }
      pattern++;
      count--;
    }
  }
  if (extra) *extra = ex;
  return result;
}

RestNode *rest_node_find(const char *parent_path, const char *name, int method) {
  if (!parent_path || !name || !*name || !method) return nullptr;
  const char *P = parent_path;
  size_t plen_req = strlen(P);
  RestNode *best = nullptr;
  size_t best_len = 0;
  for (RestNode *x = node_list.next; x != &node_list; x = x->next) {
    size_t plen = strlen(x->parent_path);
    // A parent path shorter than the best one so far is skipped, so the ancestor with the longest
    // parent path wins.
    if (plen < best_len || plen > plen_req) continue;
    size_t e = 0;
    if (rest_path_match(x->parent_path, P, plen, &e) != 0) continue;
    size_t nlen = strlen(x->name);
    if (plen + e == plen_req) {
      // nlen + 1 includes the NUL, so the whole name must match; this direct hit ends the search,
      // ahead of ancestors found earlier.
      if (rest_path_match(x->name, name, nlen + 1, nullptr) == 0)
        return (x->flags & REST_NODE_HIDDEN) ? nullptr : x;
      continue;
    }
    if (plen + e + 1 + nlen > plen_req) continue;
    if (P[plen + e] != '/') continue;
    size_t e2 = 0;
    if (rest_path_match(x->name, P + plen + e + 1, nlen, &e2) != 0) continue;
    // The ancestor's name must stop at a slash or at the end of the path, otherwise "zone" would
    // match inside "zones".
    char after = P[plen + e + 1 + nlen + e2];
    if (after != '/' && after != 0) continue;
    if (x->flags & REST_NODE_HIDDEN) return nullptr;
    best = x;
    best_len = plen;
  }
  if (!best) return nullptr;
  if (best->flags & REST_NODE_SUBTREE) return best;
  if (method == REST_POST && (best->flags & REST_POST)) return rest_node_create(P, name, best);
  return nullptr;
}

// Builds an unlinked node that the caller must link or free. Without a name, path is split at its
// last slash: "/a/b/c" gives "/a/b" and "c"; no slash, or nothing after it, gives NULL.
RestNode *rest_node_create(const char *path, const char *name, const RestNode *parent) {
  VQ_ASSERT(path != ((void *)0));
  VQ_ASSERT(parent != ((void *)0));
  size_t plen, nlen;
  const char *pname;
  if (name) {
    VQ_ASSERT(*name != 0);
    plen = strlen(path);
    pname = name;
  } else {
    const char *slash = strrchr(path, '/');
    if (!slash || !slash[1]) return nullptr;
    plen = (size_t)(slash - path);
    pname = slash + 1;
  }
  nlen = strlen(pname);
  /* One allocation: the record, then the parent path and name copies. */
  RestNode *n = (RestNode *)calloc(1, sizeof(RestNode) + plen + 1 + nlen + 1);
  if (!n) return nullptr;
  char *pp = (char *)(n + 1);
  memcpy(pp, path, plen);
  char *nm = pp + plen + 1;
  memcpy(nm, pname, nlen);
  n->parent_path = pp;
  n->name = nm;
  link_self(n);
  n->flags = parent->flags & REST_NODE_INHERITED;
  n->handler_fn = parent->handler_fn;
  n->handler_arg = parent->handler_arg;
  return n;
}

// Start with *cursor NULL; a return of 1 leaves it on the child, and 0 sets it back to NULL. The
// node at the cursor must stay linked between calls, since the walk goes on from its next pointer.
int rest_get_next_child(const RestNode *parent, RestNode **cursor) {
  size_t parent_full = strlen(parent->parent_path) + 1 + strlen(parent->name);
  RestNode *q = *cursor ? *cursor : &node_list;
  for (;;) {
    q = q->next;
    if (q == &node_list) {
      *cursor = nullptr;
      return 0;
    }
    const char *pp = q->parent_path;
    if (strlen(pp) < parent_full) continue;
    const char *p = strrchr(pp, '/');
    if (!p) continue;
    VQ_ASSERT(*(p + 1) != 0);
    size_t before = (size_t)(p - pp);
    if (rest_path_match(pp, parent->parent_path, before, nullptr) != 0) continue;
    // strcmp covers a parent whose own name is "#", which as a pattern would match only a number.
    if (strcmp(p + 1, parent->name) == 0 || rest_path_match(p + 1, parent->name, strlen(p + 1) + 1, nullptr) == 0) {
      *cursor = q;
      return 1;
    }
  }
}
