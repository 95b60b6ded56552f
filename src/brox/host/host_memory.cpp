#include "host/host_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brox {
namespace {

// A patch touches one or two pages; more mappings than this in the range of
// one copy means the caller asked for something no patch needs.
constexpr int kMaxRegions = 16;

struct Region {
  uintptr_t Start;
  uintptr_t End;
  int Protection;
};

uintptr_t PageSize() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

// Parses the start of one line of /proc/self/maps ("start-end rwxp ...").
bool ParseMapsLine(const char* line, Region* region) {
  unsigned long start = 0, end = 0;
  char perms[5] = {};
  if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) return false;
  region->Start = start;
  region->End = end;
  region->Protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                       (perms[2] == 'x' ? PROT_EXEC : 0);
  return true;
}

// The mappings covering [first, last), in address order, cut to the range.
// False when a page of the range lies in no mapping (or the list is
// unreadable or too long).
bool CoveringRegions(uintptr_t first, uintptr_t last, Region* out, int* count) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *count = 0;
  uintptr_t covered = first;  // everything below is known to be mapped
  bool ok = true;
  // Only the first characters of a line matter; the rest (paths) is skipped.
  char line[128];
  size_t lineLength = 0;
  char chunk[4096];
  ssize_t got;
  while (covered < last && ok && (got = read(fd, chunk, sizeof chunk)) > 0) {
    for (ssize_t i = 0; i < got && covered < last && ok; ++i) {
      if (chunk[i] != '\n') {
        if (lineLength < sizeof line - 1) line[lineLength++] = chunk[i];
        continue;
      }
      line[lineLength] = '\0';
      lineLength = 0;
      Region region{};
      if (!ParseMapsLine(line, &region) || region.End <= covered) continue;
      if (region.Start > covered || *count == kMaxRegions) {
        ok = false;  // a hole before this mapping, or too many pieces
        break;
      }
      region.Start = covered;
      if (region.End > last) region.End = last;
      out[(*count)++] = region;
      covered = region.End;
    }
  }
  close(fd);
  return ok && covered >= last;
}

// The copy itself goes through the kernel (the process's own memory, as a
// debugger would write it): a page that vanished after the check makes it
// fail instead of faulting. Kernels or sandboxes without the call get a plain
// copy of the range just checked.
bool CopyChecked(void* to, const void* from, size_t count, bool toHost) {
  iovec local{const_cast<void*>(toHost ? from : to), count};
  iovec remote{const_cast<void*>(toHost ? to : from), count};
  ssize_t done = toHost ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                        : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (done == static_cast<ssize_t>(count)) return true;
  if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
    std::memcpy(to, from, count);
    return true;
  }
  return false;
}

bool CopyHostBytes(size_t count, uintptr_t address, void* buffer, const void* bytes) {
  if (count == 0 || address + count < address) return false;
  uintptr_t page = PageSize();
  uintptr_t first = address & ~(page - 1);
  uintptr_t last = (address + count + page - 1) & ~(page - 1);
  if (last < first) return false;
  Region regions[kMaxRegions];
  int regionCount = 0;
  if (!CoveringRegions(first, last, regions, &regionCount)) return false;
  if (mprotect(reinterpret_cast<void*>(first), last - first, PROT_READ | PROT_WRITE | PROT_EXEC) !=
      0)
    return false;
  bool copied = bytes ? CopyChecked(reinterpret_cast<void*>(address), bytes, count, true)
                      : CopyChecked(buffer, reinterpret_cast<const void*>(address), count, false);
  for (int i = 0; i < regionCount; ++i)
    mprotect(reinterpret_cast<void*>(regions[i].Start), regions[i].End - regions[i].Start,
             regions[i].Protection);
  return copied;
}

}  // namespace

bool ReadHostBytes(size_t count, uintptr_t address, void* buffer) {
  return buffer && CopyHostBytes(count, address, buffer, nullptr);
}

bool WriteHostBytes(size_t count, uintptr_t address, const void* bytes) {
  return bytes && CopyHostBytes(count, address, nullptr, bytes);
}

}  // namespace brox
