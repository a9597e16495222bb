# 32-bit little-endian MIPS (MIPS32r2, soft-float): OpenWrt's ramips, and the other mipsel_24kc targets.
set(AGENT_MUSL_TARGET mipsel)
set(AGENT_MUSL_TRIPLE mipsel-linux-musl)
set(AGENT_MUSL_PROCESSOR mipsel)
set(AGENT_MUSL_TOOLCHAIN mipsel-linux-musl)
set(AGENT_MUSL_SETUP_FLAG mipsel)
set(AGENT_MUSL_EMULATOR qemu-mipsel-static)
set(AGENT_MUSL_EMULATOR_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/musl-toolchain.cmake)
