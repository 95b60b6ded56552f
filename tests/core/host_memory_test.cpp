// Reading and writing host code in this process: real pages with real
// protections, checked against /proc/self/maps before and after.
#include "host/host_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using brox::ReadHostBytes;
using brox::WriteHostBytes;

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

// The permission letters /proc/self/maps gives the page at `address`, or ""
// when it is not mapped.
std::string PermsOf(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && address >= start &&
        address < end)
      return std::string(perms, 3);
  }
  return "";
}

// Four pages, each with its own protection; the last one unmapped.
class Pages {
 public:
  explicit Pages(const std::vector<int>& protections) {
    count_ = protections.size() + 1;
    void* got =
        mmap(nullptr, count_ * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = got == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(got);
    for (size_t i = 0; base_ && i < protections.size(); ++i) {
      std::memset(reinterpret_cast<void*>(Page(i)), 0x11 * static_cast<int>(i + 1), kPage);
      mprotect(reinterpret_cast<void*>(Page(i)), kPage, protections[i]);
    }
    if (base_) munmap(reinterpret_cast<void*>(Page(protections.size())), kPage);
  }
  ~Pages() {
    if (base_) munmap(reinterpret_cast<void*>(base_), (count_ - 1) * kPage);
  }
  uintptr_t Page(size_t i) const { return base_ + i * kPage; }
  bool Ok() const { return base_ != 0; }

 private:
  uintptr_t base_ = 0;
  size_t count_ = 0;
};

// Reads a byte through a temporary read permission (the test's own look).
uint8_t Peek(uintptr_t address) {
  uint8_t value = 0;
  EXPECT_TRUE(ReadHostBytes(1, address, &value));
  return value;
}

TEST(HostMemory, WritesIntoPagesOfEveryProtectionAndGivesEachItsProtectionBack) {
  struct Case {
    const char* name;
    std::vector<int> protections;
    size_t firstPage;
    size_t offset;  // from the start of that page
    size_t count;
  } cases[] = {
      {"read and execute (code)", {PROT_READ | PROT_EXEC}, 0, 100, 5},
      {"read only", {PROT_READ}, 0, 0, 16},
      {"no access at all", {PROT_NONE}, 0, 40, 4},
      {"already writable", {PROT_READ | PROT_WRITE}, 0, 8, 1},
      {"across two pages of different protections",
       {PROT_READ | PROT_EXEC, PROT_READ},
       0,
       kPage - 3,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pages pages(c.protections);
    ASSERT_TRUE(pages.Ok());
    std::vector<std::string> before;
    for (size_t i = 0; i < c.protections.size(); ++i) before.push_back(PermsOf(pages.Page(i)));

    uintptr_t at = pages.Page(c.firstPage) + c.offset;
    std::vector<uint8_t> bytes(c.count);
    for (size_t i = 0; i < c.count; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(WriteHostBytes(c.count, at, bytes.data()));
    std::vector<uint8_t> back(c.count);
    ASSERT_TRUE(ReadHostBytes(c.count, at, back.data()));
    EXPECT_EQ(back, bytes);

    for (size_t i = 0; i < c.protections.size(); ++i)
      EXPECT_EQ(PermsOf(pages.Page(i)), before[i]) << "page " << i;
    // The bytes around the range are untouched.
    uint8_t fill = static_cast<uint8_t>(0x11 * (c.firstPage + 1));
    if (c.offset > 0) {
      EXPECT_EQ(Peek(at - 1), fill);
    }
  }
}

TEST(HostMemory, UnmappedPagesAreRefusedWithoutAFault) {
  Pages pages({PROT_READ | PROT_EXEC});  // page 1 is unmapped
  ASSERT_TRUE(pages.Ok());
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t buffer[8] = {};
  struct Case {
    const char* name;
    uintptr_t address;
    size_t count;
  } cases[] = {
      {"an unmapped page", pages.Page(1) + 16, 4},
      {"a range running from a mapped page into an unmapped one", pages.Page(1) - 4, 8},
      {"address 0", 0, 4},
      {"a range wrapping past the top of the address space", ~uintptr_t{0} - 2, 8},
      {"nothing to copy", pages.Page(0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WriteHostBytes(c.count, c.address, bytes));
    EXPECT_FALSE(ReadHostBytes(c.count, c.address, buffer));
  }
  // The mapped part of the refused range is as it was, and keeps its protection.
  EXPECT_EQ(Peek(pages.Page(1) - 4), 0x11);
  EXPECT_EQ(PermsOf(pages.Page(0)), "r-x");
  EXPECT_EQ(PermsOf(pages.Page(1)), "");
}

}  // namespace
