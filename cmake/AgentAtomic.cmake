# Links libatomic when 64-bit std::atomic operations are library calls, as on
# 32-bit MIPS (no 64-bit ll/sc): the program must link, not only compile.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(_agent_atomic_src [=[
#include <atomic>
#include <cstdint>
std::atomic<std::int64_t> counter{0};
std::atomic<std::uint64_t> flags{0};
int main() {
  counter.fetch_add(3);
  flags.fetch_or(1);
  std::int64_t expected = 3;
  counter.compare_exchange_strong(expected, 7);
  return static_cast<int>(counter.load() + static_cast<std::int64_t>(flags.exchange(0)));
}
]=])

cmake_push_check_state(RESET)
if(AGENT_STATIC)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
endif()
check_cxx_source_compiles("${_agent_atomic_src}" AGENT_ATOMIC64_WITHOUT_LIBATOMIC)
if(NOT AGENT_ATOMIC64_WITHOUT_LIBATOMIC)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_agent_atomic_src}" AGENT_ATOMIC64_WITH_LIBATOMIC)
  if(NOT AGENT_ATOMIC64_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomic operations do not link, not even with libatomic")
  endif()
  # At the very end of every link line, after the static libraries that use it.
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -latomic")
endif()
cmake_pop_check_state()
