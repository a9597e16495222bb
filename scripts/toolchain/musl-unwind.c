/* Added to libgcc_eh.a of the x86_64 musl toolchain, whose libgcc is the one
   Debian's GCC 12 was built with for glibc (scripts/toolchain.sh). It gives
   that unwinder what glibc would have given it and musl lacks. */
#define _GNU_SOURCE
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

/* _dl_find_object over dl_iterate_phdr: the unwinder asks it for the unwind
   tables of the object that maps a code address when the address is in none
   of the objects registered with it (a static program registers its own at
   start). The layout of the result is glibc's. Returns 0 and fills *result
   when an object maps address, -1 otherwise. */
struct dl_find_object {
  unsigned long long dlfo_flags;
  void *dlfo_map_start;
  void *dlfo_map_end;
  struct link_map *dlfo_link_map;
  void *dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

struct search {
  uintptr_t address;
  struct dl_find_object *result;
};

static int visit(struct dl_phdr_info *info, size_t size, void *data) {
  struct search *s = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  void *eh_frame = NULL;
  int hit = 0;
  (void)size;
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *p = &info->dlpi_phdr[i];
    uintptr_t low = info->dlpi_addr + p->p_vaddr;
    if (p->p_type == PT_LOAD) {
      if (low < start) start = low;
      if (low + p->p_memsz > end) end = low + p->p_memsz;
      if (s->address >= low && s->address - low < p->p_memsz) hit = 1;
    } else if (p->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void *)low;
    }
  }
  if (!hit) return 0;
  s->result->dlfo_flags = 0;
  s->result->dlfo_map_start = (void *)start;
  s->result->dlfo_map_end = (void *)end;
  s->result->dlfo_link_map = NULL;
  s->result->dlfo_eh_frame = eh_frame;
  return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result) {
  struct search s = {(uintptr_t)address, result};
  return dl_iterate_phdr(visit, &s) ? 0 : -1;
}

/* The unwinder decides whether the program has threads from a weak reference
   to __pthread_key_create, and takes its locks through weak references to the
   pthread functions. Weak references pull nothing out of libc.a, so in a
   static program the unwinder would run without its locks, and two threads
   unwinding for the first time at once would corrupt its list of objects.
   This file comes into every link that unwinds (for _dl_find_object above),
   and these strong references bring those functions with it. */
extern int __pthread_key_create(pthread_key_t *, void (*)(void *));

__attribute__((used)) static void *const unwinder_threads[] = {
    (void *)__pthread_key_create, (void *)pthread_mutex_lock, (void *)pthread_mutex_unlock,
    (void *)pthread_once,         (void *)pthread_getspecific, (void *)pthread_setspecific};
