# Cross build for 32-bit ARM with hardware floating point on musl, the C
# library of an OpenWrt router, fully static:
#
#   cmake -S . -B build-musl/vumoq -DCMAKE_TOOLCHAIN_FILE=deploy/toolchain-armhf-musl.cmake \
#     -DVUMOQ_MUSL_TOOLS=DIR -DVUMOQ_MUSL_PREFIX=PREFIX -DVUMOQ_STATIC=ON \
#     -DARGP_LIBRARY=PREFIX/lib/libargp.a -DARGP_INCLUDE_DIR=PREFIX/include
#
# VUMOQ_MUSL_TOOLS holds the compilers as single programs:
# arm-linux-musleabihf-cc, -c++, -ar and -ranlib (scripts/lib.sh makes them
# as wrappers of `zig cc -target arm-linux-musleabihf`, `zig c++ ...`,
# `zig ar` and `zig ranlib`; another musl cross toolchain with these names
# serves as well). VUMOQ_MUSL_PREFIX is where the static jansson, hiredis,
# argp (and, for the tests, GoogleTest) for that target are installed:
# only it is searched for libraries, headers and .pc files.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# try_compile projects read this file again without the cache: they get
# both settings passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VUMOQ_MUSL_TOOLS VUMOQ_MUSL_PREFIX)
if(NOT VUMOQ_MUSL_TOOLS OR NOT VUMOQ_MUSL_PREFIX)
  message(FATAL_ERROR "toolchain-armhf-musl.cmake needs -DVUMOQ_MUSL_TOOLS=DIR and -DVUMOQ_MUSL_PREFIX=DIR")
endif()

set(CMAKE_C_COMPILER ${VUMOQ_MUSL_TOOLS}/arm-linux-musleabihf-cc)
set(CMAKE_CXX_COMPILER ${VUMOQ_MUSL_TOOLS}/arm-linux-musleabihf-c++)
set(CMAKE_AR ${VUMOQ_MUSL_TOOLS}/arm-linux-musleabihf-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${VUMOQ_MUSL_TOOLS}/arm-linux-musleabihf-ranlib CACHE FILEPATH "ranlib")

set(CMAKE_FIND_ROOT_PATH ${VUMOQ_MUSL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The .pc files name their own prefix (inside VUMOQ_MUSL_PREFIX): no
# sysroot to add, and none of the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VUMOQ_MUSL_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# A static musl program runs under qemu-user as it is: no loader, no -L.
find_program(VUMOQ_QEMU_ARM qemu-arm)
if(VUMOQ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VUMOQ_QEMU_ARM})
endif()
