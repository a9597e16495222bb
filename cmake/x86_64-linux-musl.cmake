# x86_64 with musl, as OpenWrt's x86_64 targets.
set(AGENT_MUSL_TARGET x86_64)
set(AGENT_MUSL_TRIPLE x86_64-linux-musl)
set(AGENT_MUSL_PROCESSOR x86_64)
set(AGENT_MUSL_TOOLCHAIN x86_64-linux-musl)
set(AGENT_MUSL_SETUP_FLAG musl)
set(AGENT_MUSL_EMULATOR )
set(AGENT_MUSL_EMULATOR_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/musl-toolchain.cmake)
