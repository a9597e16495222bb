# Cross-compiling the static agent with the soft-float musl toolchains that
# `scripts/setup.sh --mipsel` / `--mips` / `--musl` build from Debian's source
# packages (scripts/toolchain.sh). Included by one small file per target, which
# sets AGENT_MUSL_TARGET (the name of the target's library directory in the
# toolchain: mipsel, mips or x86_64), AGENT_MUSL_TRIPLE (the compiler's name
# prefix) and AGENT_MUSL_PROCESSOR.
#
# The toolchain lives outside the work tree: AGENT_TOOLCHAIN_CACHE (default
# /var/cache/openwrt-agent) holds a link named after the compiler's triple that
# points at the current build. Try-compile projects re-read this file without
# the cache, so the location also travels through the environment.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${AGENT_MUSL_PROCESSOR})

# A prefix that has gone since (a toolchain of older sources, removed from the
# cache) is resolved again.
if(AGENT_TOOLCHAIN_PREFIX AND NOT EXISTS "${AGENT_TOOLCHAIN_PREFIX}/bin")
  unset(AGENT_TOOLCHAIN_PREFIX CACHE)
  unset(AGENT_TOOLCHAIN_PREFIX)
endif()
if(NOT AGENT_TOOLCHAIN_PREFIX)
  if(DEFINED ENV{AGENT_TOOLCHAIN_PREFIX_${AGENT_MUSL_TARGET}})
    set(AGENT_TOOLCHAIN_PREFIX "$ENV{AGENT_TOOLCHAIN_PREFIX_${AGENT_MUSL_TARGET}}")
  else()
    set(_agent_cache "/var/cache/openwrt-agent")
    if(DEFINED ENV{AGENT_TOOLCHAIN_CACHE})
      set(_agent_cache "$ENV{AGENT_TOOLCHAIN_CACHE}")
    endif()
    # The link resolved once, so that a later toolchain build does not change
    # the compiler under an existing build directory.
    get_filename_component(AGENT_TOOLCHAIN_PREFIX "${_agent_cache}/${AGENT_MUSL_TOOLCHAIN}" REALPATH)
  endif()
endif()
set(AGENT_TOOLCHAIN_PREFIX "${AGENT_TOOLCHAIN_PREFIX}" CACHE PATH "The musl cross toolchain (scripts/toolchain.sh)")
# When the build directory moves to another toolchain, what earlier runs found
# in the old one (libraries, headers) is forgotten and looked up again.
if(DEFINED CACHE{_AGENT_TOOLCHAIN_PREFIX_USED}
   AND NOT "${_AGENT_TOOLCHAIN_PREFIX_USED}" STREQUAL "${AGENT_TOOLCHAIN_PREFIX}")
  get_cmake_property(_agent_cached CACHE_VARIABLES)
  foreach(_agent_var IN LISTS _agent_cached)
    get_property(_agent_value CACHE "${_agent_var}" PROPERTY VALUE)
    string(FIND "${_agent_value}" "${_AGENT_TOOLCHAIN_PREFIX_USED}/" _agent_at)
    if(_agent_at GREATER_EQUAL 0)
      unset("${_agent_var}" CACHE)
    endif()
  endforeach()
endif()
set(_AGENT_TOOLCHAIN_PREFIX_USED "${AGENT_TOOLCHAIN_PREFIX}" CACHE INTERNAL "")
set(ENV{AGENT_TOOLCHAIN_PREFIX_${AGENT_MUSL_TARGET}} "${AGENT_TOOLCHAIN_PREFIX}")

set(_agent_libs "${AGENT_TOOLCHAIN_PREFIX}/libs/${AGENT_MUSL_TARGET}")
if(NOT EXISTS "${_agent_libs}/include/openssl/ssl.h")
  message(FATAL_ERROR "No ${AGENT_MUSL_TARGET} toolchain in ${AGENT_TOOLCHAIN_PREFIX}: "
                      "run scripts/setup.sh --${AGENT_MUSL_SETUP_FLAG}")
endif()

set(CMAKE_C_COMPILER "${AGENT_TOOLCHAIN_PREFIX}/bin/${AGENT_MUSL_TRIPLE}-gcc")
set(CMAKE_CXX_COMPILER "${AGENT_TOOLCHAIN_PREFIX}/bin/${AGENT_MUSL_TRIPLE}-g++")
set(CMAKE_AR "${AGENT_TOOLCHAIN_PREFIX}/bin/${AGENT_MUSL_TRIPLE}-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${AGENT_TOOLCHAIN_PREFIX}/bin/${AGENT_MUSL_TRIPLE}-ranlib" CACHE FILEPATH "")
set(CMAKE_STRIP "${AGENT_TOOLCHAIN_PREFIX}/bin/${AGENT_MUSL_TRIPLE}-strip" CACHE FILEPATH "")
set(CMAKE_READELF "${AGENT_TOOLCHAIN_PREFIX}/bin/${AGENT_MUSL_TRIPLE}-readelf" CACHE FILEPATH "")

# The target's libraries (OpenSSL, RE2, GoogleTest) only from the toolchain's
# directory for this target; Boost's headers, which are the same for every
# architecture, are linked into it from the host. Programs (the emulator,
# pkg-config) come from the host.
set(CMAKE_FIND_ROOT_PATH "${_agent_libs}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH /)
set(OPENSSL_ROOT_DIR /)
set(ENV{PKG_CONFIG_LIBDIR} "${_agent_libs}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_agent_libs}")
set(ENV{PKG_CONFIG_PATH} "")

if(AGENT_MUSL_EMULATOR)
  find_program(AGENT_QEMU_${AGENT_MUSL_TARGET} ${AGENT_MUSL_EMULATOR})
  if(AGENT_QEMU_${AGENT_MUSL_TARGET})
    # A CPU without a floating-point unit, like the routers': a hard-float
    # instruction that slipped in ends the test with SIGILL.
    set(CMAKE_CROSSCOMPILING_EMULATOR "${AGENT_QEMU_${AGENT_MUSL_TARGET}};-cpu;${AGENT_MUSL_EMULATOR_CPU}")
  endif()
else()
  # Same architecture as the build machine: the tests run as they are.
  set(CMAKE_CROSSCOMPILING_EMULATOR "")
endif()

# Every warning of the link fails it: above all the one GNU ld gives when a
# hard-float object meets soft-float ones ("uses -mhard-float"), which would
# otherwise produce an executable that dies on the routers.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--fatal-warnings")
