/* REST framework: the resource tree the dispatcher finds nodes in.
 * Failures: NULL for a node not found or not made. */
#ifndef VUMOQ_REST_TREE_H
#define VUMOQ_REST_TREE_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include "fastcgi/fastcgi_request.h"
#include "rest/rest_request.h"

/* ---- resource tree (rest_tree.cpp) ---- */

extern RestNode node_list; /* anchor of the circular list */

/* Links `count` built-in nodes, which stay the caller's, into an empty tree. */
int rest_tree_init(RestNode *nodes, size_t count);
void rest_tree_free(void);
void rest_node_free(RestNode *node);
RestNode *rest_get_next(RestNode *node);
RestNode *rest_node_find(const char *parent_path, const char *name, int method);
/* Returns a node not yet linked into any list, or NULL. Caller owns it. */
RestNode *rest_node_create(const char *path, const char *name, const RestNode *tmpl);
int rest_get_next_child(const RestNode *parent, RestNode **cursor);
/* Compares `count` characters of `pattern` ("#" matches a decimal number)
 * with `subject`; 0 for a match. `count` may include the pattern's
 * terminator but must not reach past it. *extra (if given) gets the subject
 * characters matched beyond one per pattern character. */
int rest_path_match(const char *pattern, const char *subject, size_t count, size_t *extra);
/* Moves a node to the front of node_list (linking it if it was in none). */
void rest_node_move_front(RestNode *node);

#endif
