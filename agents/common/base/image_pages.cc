#include "agents/common/base/image_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace agent {

namespace {

// Whether the object's dynamic section asks for text relocations.
bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

}  // namespace

unsigned long releaseImagePages() {
  unsigned long released = 0;
  // The first object listed is the executable itself.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (hasTextRelocations(*info)) return 1;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          // Whole pages inside the segment only: a page it shares with a
          // writable neighbour keeps its mapping.
          std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          std::uintptr_t end = begin + ph.p_memsz;
          begin = (begin + page - 1) & ~(page - 1);
          end &= ~(page - 1);
          if (end <= begin) continue;
          if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
            *static_cast<unsigned long*>(data) += end - begin;
        }
        return 1;
      },
      &released);
  return released;
}

}  // namespace agent
