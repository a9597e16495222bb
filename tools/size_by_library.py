#!/usr/bin/env python3
"""Where the bytes of a statically linked executable come from.

usage: size_by_library.py LINK_MAP

LINK_MAP is the map GNU ld writes with -Wl,-Map=FILE, for example
  cmake --preset mipsel-static -DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=agent.map
Sums the sizes of the input sections that the linker kept and that take room
in the file (code, read-only data, data, unwind tables; not .bss or debug
sections), grouped by the archive they came from, or "agent" for the agent's
own objects and libraries, and prints one line per group, largest first.
"""
import collections
import os
import re
import sys

# An input section line: " .text.name  0xADDRESS  0xSIZE  file" (the name may
# stand alone on the line before when it is long).
SECTION = re.compile(r"^ (\.[^\s]+|COMMON)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
NOT_IN_FILE = (".bss", ".sbss", ".tbss", "COMMON", ".debug", ".comment", ".gnu.attributes",
               ".pdr", ".mdebug", ".note", ".reginfo", ".MIPS.abiflags")


def group(path):
    path = path.strip()
    archive = path.split("(", 1)[0]
    name = os.path.basename(archive)
    if "/agents/" in archive or name.startswith(("libagent_", "libopenwrt_", "libboost_url")) \
            or archive.endswith(".o") and "CMakeFiles" in archive:
        return "agent (own code, with the Asio, Beast and Boost.URL it instantiates)"
    return name


def main(map_path):
    totals = collections.Counter()
    pending = None
    in_memory_map = False
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                in_memory_map = True
                continue
            if not in_memory_map:
                continue
            stripped = line.rstrip("\n")
            # A long section name alone on its line; its numbers follow.
            m_name = re.match(r"^ (\.[^\s]+)$", stripped)
            if m_name:
                pending = m_name.group(1)
                continue
            m = SECTION.match(stripped)
            if m:
                name = m.group(1) or pending or ""
                pending = None
                size = int(m.group(3), 16)
                if size == 0 or not name or name.startswith(NOT_IN_FILE):
                    continue
                source = m.group(4)
                if "(" not in source and not source.endswith(".o"):
                    continue
                totals[group(source)] += size
            else:
                pending = None
    total = sum(totals.values())
    for name, size in totals.most_common():
        print(f"{size:>10,} bytes  {100.0 * size / total:5.1f} %  {name}")
    print(f"{total:>10,} bytes  100.0 %  in all (sections kept, before the file's own headers)")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
