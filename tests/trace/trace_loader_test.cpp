// Loading BroxTrace at start-up: a missing library or export ends the process
// with the fatal text; the library found beside the plug-in traces through the
// plug-in's private heap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/route_trace.h"
#include "runtime/heap.h"
#include "runtime/worker.h"
#include "support/netns.h"

namespace brox {
namespace {

// A directory with a BroxTrace.so built from `source` (C), or empty when no
// C compiler is at hand.
std::string BuildLibrary(const std::string& source) {
  char directory[] = "/tmp/brox_trace_lib_XXXXXX";
  if (mkdtemp(directory) == nullptr) return "";
  const std::string dir = directory;
  std::string output;
  const bool built =
      test::RunShell("printf '" + source + "' > " + dir + "/lib.c\ncc -shared -fPIC -o " + dir +
                         "/BroxTrace.so " + dir + "/lib.c\n",
                     &output);
  return built ? dir : "";
}

void RemoveDirectory(const std::string& dir) {
  if (!dir.empty()) test::RunShell("rm -rf '" + dir + "'\n", nullptr);
}

TEST(TraceLoaderDeathTest, MissingLibraryOrExportEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Not beside the plug-in and not on the loader's search path.
  EXPECT_EXIT(LoadTraceLibraryFrom("/nonexistent/BroxTrace.so"), ::testing::ExitedWithCode(1),
              "Unable to load BroxTrace\\.so");
  // A library without either export.
  EXPECT_EXIT(LoadTraceLibraryFrom("libm.so.6"), ::testing::ExitedWithCode(1),
              "Unable to load \"SetFunctions\" from BroxTrace\\.so");

  const std::string dir = BuildLibrary(
      "#include <stddef.h>\\nvoid SetFunctions(void* (*a)(size_t), void* (*r)(void*, "
      "size_t)) { (void)a; (void)r; }\\n");
  if (dir.empty()) GTEST_SKIP() << "needs a C compiler (cc) to build a library without Trace";
  EXPECT_EXIT(LoadTraceLibraryFrom((dir + "/BroxTrace.so").c_str()), ::testing::ExitedWithCode(1),
              "Unable to load \"Trace\" from BroxTrace\\.so");
  RemoveDirectory(dir);
}

// The library beside the plug-in (here: beside the test program, in the same
// output folder) is found and traces on the worker; its hop texts and slots
// come from the private heap and are all freed once the result is applied.
TEST(TraceLoader, FindsTheLibraryBesideThePluginAndTracesThroughThePrivateHeap) {
  LoadTraceLibrary();
  const size_t before = HeapBytesInUse();
  auto* argument = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  std::snprintf(argument->Address, sizeof argument->Address, "%s", "127.0.0.1");
  size_t during = 0;
  std::thread worker([&] {
    EXPECT_EQ(TracePlayerJob(argument), 0);
    during = HeapBytesInUse();
    BroxFree(argument);  // as the worker does when a job finishes
  });
  worker.join();
  // The result (copy of the block, hop list, one hop text or an error text)
  // waits on the private heap.
  EXPECT_GT(during, before + sizeof(TraceJobArgument));
  ApplyFinishedTraces();  // no host player: reported as "None", nothing written
  EXPECT_EQ(HeapBytesInUse(), before);
  FreeFinishedTraces();
}

}  // namespace
}  // namespace brox
