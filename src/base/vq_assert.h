/* Programming-error checks: print the condition, file, line and function, then abort.
 * A failed check is a programming error, never a peer's: the process ends. */
#ifndef VUMOQ_VQ_ASSERT_H
#define VUMOQ_VQ_ASSERT_H

[[noreturn]] void vq_assert_fail(const char *cond, const char *file, int line, const char *func);

/* Conditions are written in the code exactly as they should read in the
 * message, e.g. VQ_ASSERT(rio != ((void *)0)). */
#define VQ_ASSERT(cond) \
  ((cond) ? (void)0 : vq_assert_fail(#cond, LOG_FILE_BASE_A, __LINE__, __func__))

#ifdef __FILE_NAME__
#define LOG_FILE_BASE_A __FILE_NAME__
#else
#define LOG_FILE_BASE_A __FILE__
#endif

#endif
