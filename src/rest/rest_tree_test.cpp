/* Tests of path matching, node lookup and child iteration over the built-in tree. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "rest/rest_request.h"
#include "rest/rest_tree.h"
#include "main/resources.h"

namespace {

struct TreeFixture : ::testing::Test {
  void SetUp() override { resources_tree_init(); }
  void TearDown() override { rest_tree_free(); }
};

std::string full_path(const RestNode *n) { return std::string(n->parent_path) + "/" + n->name; }

TEST(RestPathMatch, Table) {
  struct Case {
    const char *pattern, *subject;
    int match;
    size_t extra;
  } cases[] = {
      {"/api", "/api", 1, 0},      {"/api", "/apx", 0, 0},     {"#", "42", 1, 1},       {"#", "-7", 1, 1},
      {"#", "x", 0, 0},            {"#", "-x", 0, 0},          {"/z/#/a", "/z/123/a", 1, 2},
      {"/z/#", "/z/7", 1, 0},      {"", "anything", 1, 0},
  };
  for (const Case &c : cases) {
    // 99 is a result no row expects, so a call that leaves extra unset fails in the matching rows.
    size_t extra = 99;
    // The length leaves out the NUL, so only a prefix is compared and the empty pattern matches
    // anything.
    int r = rest_path_match(c.pattern, c.subject, strlen(c.pattern), &extra);
    EXPECT_EQ(c.match, r == 0) << c.pattern << " vs " << c.subject;
    if (c.match) {
      EXPECT_EQ(c.extra, extra) << c.pattern << " vs " << c.subject;
    }
  }
}

TEST_F(TreeFixture, FindsBuiltinRows) {
  struct Case {
    const char *parent, *name;
    int method;
    const char *expect; /* full path, or NULL for none */
  } cases[] = {
      {"", "api", REST_GET, "/api"},
      {"/api", "zones", REST_GET, "/api/zones"},
      {"/api/events", "flows", REST_GET, "/api/events/flows"},
      {"/api", "flows", REST_GET, "/api/flows"},
      {"/api/debug", "top", REST_DELETE, "/api/debug/top"}, /* lookup ignores the node's methods */
      {"/api/nodes", "abc", REST_GET, nullptr},
      {"/api/nodes", "abc", REST_POST, nullptr}, /* ancestor allows no POST */
      {"/api", "zones", 0, nullptr},
      {"/api", "", REST_GET, nullptr},
      {"/api", "zonesx", REST_GET, nullptr},
      {"/api", "zone", REST_GET, nullptr},
      {"/ap", "zones", REST_GET, nullptr},
  };
  for (const Case &c : cases) {
    // No row leads to a created node, since the ancestor in the POST row lacks REST_POST, so there
    // is nothing to free.
    RestNode *n = rest_node_find(c.parent, c.name, c.method);
    if (c.expect) {
      ASSERT_NE(n, nullptr) << c.parent << "/" << c.name;
      EXPECT_EQ(c.expect, full_path(n));
    } else {
      EXPECT_EQ(n, nullptr) << c.parent << "/" << c.name;
    }
  }
}

std::vector<std::string> children(const char *parent, const char *name) {
  RestNode *p = rest_node_find(parent, name, REST_GET);
  std::vector<std::string> out;
  RestNode *cur = nullptr;
  while (rest_get_next_child(p, &cur)) out.push_back(cur->name);
  // A finished walk must leave the cursor NULL, ready to start again.
  EXPECT_EQ(cur, nullptr);
  return out;
}

TEST_F(TreeFixture, ChildrenInListOrder) {
  /* "health" is a child like any other; its flag keeps it out of the
   * default listing. */
  EXPECT_EQ((std::vector<std::string>{"flows", "nodes", "rates", "bw_config", "events", "meriko", "global",
                                      "versions", "policies", "blocked", "tovex_status", "zones", "debug", "health"}),
            children("", "api"));
  RestNode *health = rest_node_find("/api", "health", REST_GET);
  ASSERT_NE(health, nullptr);
  EXPECT_TRUE(health->flags & REST_NODE_UNLISTED);
  EXPECT_EQ((std::vector<std::string>{"brakk", "logread", "status", "ps", "version", "top"}),
            children("/api", "debug"));
  EXPECT_EQ((std::vector<std::string>{"flows"}), children("/api", "events"));
  EXPECT_TRUE(children("/api", "zones").empty());
}

TEST_F(TreeFixture, MoveFrontReordersLookupList) {
  RestNode *zones = rest_node_find("/api", "zones", REST_GET);
  // zones is already linked, so this also exercises the unlinking step.
  rest_node_move_front(zones);
  EXPECT_EQ(node_list.next, zones);
  EXPECT_EQ(zones->prev, &node_list);
  /* The order of children follows the list. */
  EXPECT_EQ("zones", children("", "api").front());
}

/* A subtree node with POST: created nodes copy the template minus BUILTIN,
 * and the dispatcher keeps or frees them. */
TEST_F(TreeFixture, CreatedNodesAndHiddenAndSubtree) {
  RestNode tmpl = {nullptr, nullptr, "items", "/api", REST_NODE_BUILTIN | REST_GET | REST_POST, nullptr, 7};
  // Self-linking marks the node as off the list; with the null pointers of the initializer,
  // rest_node_move_front would try to unlink it through them.
  tmpl.next = tmpl.prev = &tmpl;
  rest_node_move_front(&tmpl);

  RestNode *created = rest_node_find("/api/items", "new", REST_POST);
  ASSERT_NE(created, nullptr);
  EXPECT_STREQ("/api/items", created->parent_path);
  EXPECT_STREQ("new", created->name);
  EXPECT_EQ((uint32_t)(REST_GET | REST_POST), created->flags);
  EXPECT_EQ(7u, created->handler_arg);
  // Still self-linked, so the lookup did not put it on the list and the test has to free it.
  EXPECT_EQ(created->next, created);
  rest_node_free(created);

  // Without REST_NODE_SUBTREE an ancestor answers only a POST, by creating a node.
  EXPECT_EQ(nullptr, rest_node_find("/api/items", "new", REST_GET));
  tmpl.flags |= REST_NODE_SUBTREE;
  EXPECT_EQ(&tmpl, rest_node_find("/api/items/deep", "x", REST_GET));
  tmpl.flags |= REST_NODE_HIDDEN;
  // The hidden flag blocks both the direct hit and the match as an ancestor, even with
  // REST_NODE_SUBTREE set.
  EXPECT_EQ(nullptr, rest_node_find("/api", "items", REST_GET));
  EXPECT_EQ(nullptr, rest_node_find("/api/items", "x", REST_GET));
  // tmpl lives on the stack and must leave the list before the test returns, or TearDown would
  // walk into it. REST_NODE_BUILTIN keeps free() away from it.
  rest_node_free(&tmpl);

  RestNode *split = rest_node_create("/a/b/c", nullptr, &tmpl);
  ASSERT_NE(split, nullptr);
  EXPECT_STREQ("/a/b", split->parent_path);
  EXPECT_STREQ("c", split->name);
  EXPECT_EQ(0u, split->flags & REST_NODE_BUILTIN);
  rest_node_free(split);
  // Neither path has a last part after a slash: one ends in the slash, the other has none.
  EXPECT_EQ(nullptr, rest_node_create("/a/b/", nullptr, &tmpl));
  EXPECT_EQ(nullptr, rest_node_create("nodir", nullptr, &tmpl));
}

}  // namespace
