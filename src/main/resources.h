/* The table of resources the daemon answers. */
#ifndef VUMOQ_RESOURCES_H
#define VUMOQ_RESOURCES_H

/* Builds the resource tree from the table (rest_tree_free undoes it). */
int resources_tree_init(void);

#endif
