/* The store's command formatter: printf-style commands and commands built
 * argument by argument, in the protocol's text. Fails by a length of -1
 * (the caller then has the client library format the command). */
#ifndef VUMOQ_REDIS_IO_FORMAT_H
#define VUMOQ_REDIS_IO_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#include <string>

/* The protocol text that the client library's formatting gives `cmd` with
 * its arguments, written to `buf`: its length, or -1 when it does not fit
 * or uses a conversion other than %s, %d and %%, which only the library
 * formats. */
int redis_io_vformat(char *buf, size_t size, const char *cmd, va_list ap) __attribute__((format(printf, 3, 0)));
/* The same, by the plan kept for `key` (the format's own address, which
 * stays the same from call to call even where `cmd` is a rewritten copy
 * of it). */
int redis_io_vformat_keyed(char *buf, size_t size, const void *key, const char *cmd, va_list ap)
    __attribute__((format(printf, 4, 0)));

/* A command in the protocol's form, built argument by argument into `out`
 * for RedisPipe::append_formatted: the batch reads whose number of
 * arguments is known only at run time (an MGET of a batch's keys).
 * redis_io_text_begin starts it with the count of arguments, the command
 * name included; redis_io_text_arg adds one argument made of the texts
 * `a`, `b` and `c` in a row. */
void redis_io_text_begin(std::string *out, size_t argc, const char *name);
void redis_io_text_arg(std::string *out, const char *a, const char *b, const char *c);

#endif
