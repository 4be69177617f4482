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
namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
