# Cross build for 32-bit ARM with hardware floating point (armhf), with
# Debian's cross toolchain (crossbuild-essential-armhf) and the :armhf
# development packages of the dependencies installed side by side
# (multiarch, under /usr/lib/arm-linux-gnueabihf):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=deploy/toolchain-armhf.cmake -DVUMOQ_TESTS=OFF
#   cmake --build build-armhf
#
# For another sysroot (a router SDK's staging directory, say) set
# VUMOQ_ARMHF_SYSROOT; the compilers can be changed with VUMOQ_ARMHF_TRIPLET.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT VUMOQ_ARMHF_TRIPLET)
  set(VUMOQ_ARMHF_TRIPLET arm-linux-gnueabihf)
endif()
set(CMAKE_C_COMPILER ${VUMOQ_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VUMOQ_ARMHF_TRIPLET}-g++)

if(VUMOQ_ARMHF_SYSROOT)
  # A separate sysroot: search only inside it for libraries and headers.
  set(CMAKE_SYSROOT ${VUMOQ_ARMHF_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${VUMOQ_ARMHF_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VUMOQ_ARMHF_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${VUMOQ_ARMHF_SYSROOT}/usr/lib/pkgconfig:${VUMOQ_ARMHF_SYSROOT}/usr/share/pkgconfig")
else()
  # Debian multiarch: the cross compiler already searches
  # /usr/include/arm-linux-gnueabihf and /usr/lib/arm-linux-gnueabihf, and
  # pkg-config must see only the armhf .pc files.
  set(CMAKE_LIBRARY_ARCHITECTURE ${VUMOQ_ARMHF_TRIPLET})
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VUMOQ_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()

# Programs built here run under qemu-user on the build machine (the man page
# is generated from the daemon's --help this way). With multiarch the armhf
# C library and loader are installed in the host's own /lib, so qemu needs no
# -L; pointing -L at /usr/arm-linux-gnueabihf instead mixes the cross
# toolchain's libc with the multiarch one, and forked children then crash.
find_program(VUMOQ_QEMU_ARM qemu-arm)
if(VUMOQ_QEMU_ARM)
  if(VUMOQ_ARMHF_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VUMOQ_QEMU_ARM} -L ${VUMOQ_ARMHF_SYSROOT})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VUMOQ_QEMU_ARM})
  endif()
endif()
