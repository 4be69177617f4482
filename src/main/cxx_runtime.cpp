/* Daemon only, with the C++ run-time library linked in statically: std::terminate without the verbose handler. */
#include <cstdlib>
#include <exception>

/* The library's default handler prints the type of an uncaught exception,
 * and for that links its symbol demangler, about a third of the daemon's
 * size. The daemon throws nothing; the only exceptions possible are the
 * library's own on exhausted memory, and they end the process either way.
 * Defining the handler's variable here keeps the library's definition, and
 * with it the demangler, out of the link (as a library configured with
 * --disable-libstdcxx-verbose does). */
#if defined(_LIBCPP_VERSION)
/* LLVM's libc++ and libc++abi (zig's compilers, for the musl build): the
 * three handler variables live in the object of the default handlers,
 * and its terminate handler demangles too. Defined here, that object stays
 * out of the link. */
extern "C" {
extern void (*__cxa_terminate_handler)();
extern void (*__cxa_unexpected_handler)();
extern void (*__cxa_new_handler)();
void (*__cxa_terminate_handler)() = std::abort;
void (*__cxa_unexpected_handler)() = std::terminate;
void (*__cxa_new_handler)() = nullptr;
}
#else
namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
#endif
