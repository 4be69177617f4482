/* Recognises stored JSON texts that are already in jansson's compact form,
 * so that a listing can copy them instead of parsing and dumping them.
 * Nothing fails: a text is compact (1) or not (0). */
#ifndef VUMOQ_JSON_COMPACT_H
#define VUMOQ_JSON_COMPACT_H

#include <stddef.h>

/* Nesting and the keys held for the open objects (for the duplicate check)
 * beyond which a text is not looked at further. */
enum { JSON_COMPACT_DEPTH = 32, JSON_COMPACT_KEYS = 64 };

/* 1 when the `len` bytes at `text` are byte for byte what
 * json_dumps(json_loads(text, 0, NULL), JSON_COMPACT) gives, so that they
 * can be written as they are; 0 otherwise, including for every text this
 * conservative check does not follow (then load and dump it). A text it
 * accepts is an object or an array with no whitespace outside strings and
 * no NUL byte; its strings hold printable ASCII other than '"' and '\\',
 * or UTF-8 as jansson accepts it, and no escapes; its numbers are integers
 * in json_int_t's range without leading zeros, never "-0", never reals;
 * no object repeats a key; at most JSON_COMPACT_DEPTH levels and
 * JSON_COMPACT_KEYS keys in the objects open at any point. One pass, no
 * allocation. */
int json_is_compact_dump(const char *text, size_t len);

#endif
