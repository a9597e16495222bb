# 32-bit big-endian MIPS (MIPS32r2, soft-float): OpenWrt's ath79, lantiq and the other mips_24kc targets. The compiler is the little-endian one's with -EB (its big-endian multilib).
set(AGENT_MUSL_TARGET mips)
set(AGENT_MUSL_TRIPLE mips-linux-musl)
set(AGENT_MUSL_PROCESSOR mips)
set(AGENT_MUSL_TOOLCHAIN mipsel-linux-musl)
set(AGENT_MUSL_SETUP_FLAG mips)
set(AGENT_MUSL_EMULATOR qemu-mips-static)
set(AGENT_MUSL_EMULATOR_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/musl-toolchain.cmake)
