# Cross-compiling for 32-bit little-endian MIPS Linux (OpenWrt's ramips/mt7621,
# ath79 little-endian targets ...) with Debian's cross compiler
# (g++-mipsel-linux-gnu). glibc, libstdc++ and libatomic come with the cross
# compiler under /usr/mipsel-linux-gnu and /usr/lib/gcc-cross; the other
# libraries (OpenSSL, RE2, Boost, GoogleTest) come from Debian's mipsel packages
# unpacked by `scripts/setup.sh --mipsel` into a sysroot directory, by default
# build/sysroot-mipsel (override with -DAGENT_MIPSEL_SYSROOT=... or the
# environment variable of the same name).
#
# Test programs run under qemu-mipsel-static through CMAKE_CROSSCOMPILING_EMULATOR
# (also used by gtest_discover_tests and by add_test for targets).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(_agent_triplet mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${_agent_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_agent_triplet}-g++)

# The sysroot of target libraries. Try-compile projects re-read this file
# without the cache, so the value also travels through the environment.
if(NOT AGENT_MIPSEL_SYSROOT)
  if(DEFINED ENV{AGENT_MIPSEL_SYSROOT})
    set(AGENT_MIPSEL_SYSROOT "$ENV{AGENT_MIPSEL_SYSROOT}")
  else()
    get_filename_component(AGENT_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-mipsel" ABSOLUTE)
  endif()
endif()
set(AGENT_MIPSEL_SYSROOT "${AGENT_MIPSEL_SYSROOT}" CACHE PATH "Unpacked Debian mipsel packages (scripts/setup.sh --mipsel)")
set(ENV{AGENT_MIPSEL_SYSROOT} "${AGENT_MIPSEL_SYSROOT}")
if(NOT EXISTS "${AGENT_MIPSEL_SYSROOT}/usr/include/openssl/ssl.h")
  message(FATAL_ERROR "No mipsel libraries in ${AGENT_MIPSEL_SYSROOT}: run scripts/setup.sh --mipsel")
endif()

# Libraries, headers and CMake packages only from the target's directories;
# programs (the emulator, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${AGENT_MIPSEL_SYSROOT}" /usr/${_agent_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps an architecture's generated headers (openssl/configuration.h) in
# /usr/include/<triplet>; the cross compiler does not look there in our sysroot.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${AGENT_MIPSEL_SYSROOT}/usr/include/${_agent_triplet}")

# pkg-config (used by FindOpenSSL as a hint) must describe the target, not the host.
set(ENV{PKG_CONFIG_LIBDIR} "${AGENT_MIPSEL_SYSROOT}/usr/lib/${_agent_triplet}/pkgconfig:${AGENT_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${AGENT_MIPSEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

find_program(AGENT_QEMU_MIPSEL qemu-mipsel-static)
if(AGENT_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${AGENT_QEMU_MIPSEL}")
endif()
