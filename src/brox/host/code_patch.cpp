#include "host/code_patch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "host/host_memory.h"

namespace brox {
namespace {

// One trampoline: jmp [rip+0] (FF 25 00000000), then the absolute address.
constexpr size_t kTrampolineBytes = 16;
constexpr size_t kTrampolinePageBytes = 4096;
constexpr int kTrampolineSlots = static_cast<int>(kTrampolinePageBytes / kTrampolineBytes);
// Where to look for a free page near a site: 16 MiB steps, up to about 1.9 GiB
// away, above the site first.
constexpr uintptr_t kSearchStep = uintptr_t{16} << 20;
constexpr int kSearchSteps = 120;

struct TrampolinePage {
  uint8_t* Base = nullptr;
  int Used = 0;
  uintptr_t Targets[kTrampolineSlots] = {};
};
TrampolinePage g_page;

// Sites patched through WriteJumpPatch / WriteCallPatch, with the bytes that
// were there before the first patch.
struct RoutedSite {
  uintptr_t Site;
  uint8_t Original[kRel32PatchBytes];
};
constexpr int kMaxRoutedSites = 16;
RoutedSite g_sites[kMaxRoutedSites];
int g_siteCount = 0;

bool InRel32Reach(uintptr_t site, uintptr_t destination) {
  int64_t displacement = static_cast<int64_t>(destination) - static_cast<int64_t>(site + 5);
  return displacement >= INT32_MIN && displacement <= INT32_MAX;
}

bool MapTrampolinePage(uintptr_t site) {
  uintptr_t near = site & ~(kSearchStep - 1);
  for (int step = 1; step <= 2 * kSearchSteps; ++step) {
    // Above the site for the first half of the search, then below it.
    uintptr_t offset =
        kSearchStep * static_cast<uintptr_t>(step <= kSearchSteps ? step : step - kSearchSteps);
    if (step > kSearchSteps && offset >= near) break;
    uintptr_t want = step <= kSearchSteps ? near + offset : near - offset;
    if (!InRel32Reach(site, want) || !InRel32Reach(site, want + kTrampolinePageBytes)) continue;
    void* got = mmap(reinterpret_cast<void*>(want), kTrampolinePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(got) != want) {  // an old kernel took it as a hint
      munmap(got, kTrampolinePageBytes);
      continue;
    }
    std::memset(got, 0xCC, kTrampolinePageBytes);
    if (mprotect(got, kTrampolinePageBytes, PROT_READ | PROT_EXEC) != 0) {
      munmap(got, kTrampolinePageBytes);
      return false;
    }
    g_page = TrampolinePage{};
    g_page.Base = static_cast<uint8_t*>(got);
    return true;
  }
  return false;
}

// A trampoline to `routine` within reach of `site`: the existing one, or a new one.
uintptr_t PlaceTrampoline(uintptr_t site, const void* routine) {
  uintptr_t target = reinterpret_cast<uintptr_t>(routine);
  if (!g_page.Base && !MapTrampolinePage(site)) return 0;
  for (int i = 0; i < g_page.Used; ++i) {
    uintptr_t at = reinterpret_cast<uintptr_t>(g_page.Base) + i * kTrampolineBytes;
    if (g_page.Targets[i] == target) return InRel32Reach(site, at) ? at : 0;
  }
  if (g_page.Used == kTrampolineSlots) return 0;
  uintptr_t at = reinterpret_cast<uintptr_t>(g_page.Base) + g_page.Used * kTrampolineBytes;
  if (!InRel32Reach(site, at)) return 0;
  uint8_t code[kTrampolineBytes] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(code + 6, &target, sizeof target);
  code[14] = 0xCC;
  code[15] = 0xCC;
  if (mprotect(g_page.Base, kTrampolinePageBytes, PROT_READ | PROT_WRITE) != 0) return 0;
  std::memcpy(reinterpret_cast<void*>(at), code, sizeof code);
  bool sealed = mprotect(g_page.Base, kTrampolinePageBytes, PROT_READ | PROT_EXEC) == 0;
  if (!sealed) return 0;
  g_page.Targets[g_page.Used++] = target;
  return at;
}

bool RememberSite(uintptr_t site) {
  for (int i = 0; i < g_siteCount; ++i)
    if (g_sites[i].Site == site) return true;
  if (g_siteCount == kMaxRoutedSites) return false;
  RoutedSite entry{site, {}};
  if (!ReadHostBytes(kRel32PatchBytes, site, entry.Original)) return false;
  g_sites[g_siteCount++] = entry;
  return true;
}

bool WriteRoutedPatch(uint8_t opcode, uintptr_t site, const void* routine) {
  // The site is read (and remembered) first: without host code there, no
  // trampoline page is placed for nothing.
  if (!routine || !RememberSite(site)) return false;
  uintptr_t trampoline = PlaceTrampoline(site, routine);
  uint8_t patch[kRel32PatchBytes];
  if (!trampoline || !EncodeRel32Patch(opcode, site, trampoline, patch)) return false;
  return WriteHostBytes(kRel32PatchBytes, site, patch);
}

}  // namespace

bool EncodeRel32Patch(uint8_t opcode, uintptr_t site, uintptr_t destination,
                      uint8_t out[kRel32PatchBytes]) {
  if (!InRel32Reach(site, destination)) return false;
  int32_t displacement =
      static_cast<int32_t>(static_cast<int64_t>(destination) - static_cast<int64_t>(site + 5));
  out[0] = opcode;
  std::memcpy(out + 1, &displacement, sizeof displacement);
  return true;
}

bool WriteJumpPatch(uintptr_t site, const void* routine) {
  return WriteRoutedPatch(kJumpOpcode, site, routine);
}

bool WriteCallPatch(uintptr_t site, const void* routine) {
  return WriteRoutedPatch(kCallOpcode, site, routine);
}

void RestoreRoutedPatches() {
  for (int i = 0; i < g_siteCount; ++i)
    WriteHostBytes(kRel32PatchBytes, g_sites[i].Site, g_sites[i].Original);
  g_siteCount = 0;
  if (g_page.Base) munmap(g_page.Base, kTrampolinePageBytes);
  g_page = TrampolinePage{};
}

uintptr_t TrampolineFor(const void* routine) {
  for (int i = 0; g_page.Base && i < g_page.Used; ++i)
    if (g_page.Targets[i] == reinterpret_cast<uintptr_t>(routine))
      return reinterpret_cast<uintptr_t>(g_page.Base) + i * kTrampolineBytes;
  return 0;
}

}  // namespace brox
