# Tests of the static agent binary as it is shipped (tests/static_test.sh):
#   static.linkage     `file` says statically linked and stripped, a MIPS binary
#                      is soft-float; size reported
#   static.timezone    a POSIX TZ string (as OpenWrt keeps in /etc/TZ) sets the log's local time
#   static.smoke       delivery over HTTPS of a logread line and a Suricata alert
#   static.init        the OpenWrt init script: TZ from /etc/TZ, respawn, syslog, stop in time
#   static.empty_root  the binary alone in an empty root resolves a name from
#                      /etc/hosts and delivers (needs root for chroot)
# In a cross build the agent runs under CMAKE_CROSSCOMPILING_EMULATOR and the
# collector is a host program: AGENT_HOST_COLLECTOR (by default the debug
# build's). Test programs that start the agent binary themselves (the agent_*
# end-to-end tests) cannot start a foreign binary without binfmt_misc, so a
# cross build leaves them out (tests/CMakeLists.txt); static.smoke covers that
# path instead.
enable_testing()

if(NOT CMAKE_CROSSCOMPILING AND TARGET collector)
  set(_agent_default_collector "$<TARGET_FILE:collector>")
else()
  set(_agent_default_collector "${PROJECT_SOURCE_DIR}/build/debug/tools/collector")
endif()
set(AGENT_HOST_COLLECTOR "" CACHE FILEPATH
    "Collector (tools/collector) built for the build machine; empty: ${_agent_default_collector}")
if(AGENT_HOST_COLLECTOR)
  set(_agent_collector "${AGENT_HOST_COLLECTOR}")
else()
  set(_agent_collector "${_agent_default_collector}")
endif()

set(_agent_check_args --agent "$<TARGET_FILE:openwrt-agent>" --collector "${_agent_collector}")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # The emulator with its arguments (-cpu ...), as one word for the script.
  string(JOIN " " _agent_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(APPEND _agent_check_args --emulator "${_agent_emulator}")
endif()

foreach(_check linkage timezone smoke init empty_root)
  add_test(NAME static.${_check}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/static_test.sh ${_check} ${_agent_check_args})
  set_tests_properties(static.${_check} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endforeach()
