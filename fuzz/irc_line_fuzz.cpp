// Fuzz target: the bytes the IRC server sends, whatever they are, through the
// same code the link thread runs on what it reads (line splitting at CR and
// LF, the over-long line cut, the inbound bound) and then the drains of the
// game thread, so NAMES, NICK, MODE, PRIVMSG and ERROR lines meet each other.
// The first input byte picks the size of the reads, so line ends fall at
// every kind of chunk boundary. After every line the channel and member
// lists must still be well formed. Each line is handled twice; after the
// second the private heap and the host's allocator must hold no more than
// after the first: whatever a line keeps (a member, a nick, a mode, a
// command's lasting state), it keeps once. No link thread runs: the senders'
// lines are refused by the absent send queue.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "allocator.h"
#include "command_host.h"
#include "irc/connection.h"
#include "irc/link_internal.h"
#include "irc/link_state.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "server.h"
#include "settings/irc_settings.h"
#include "settings/main_settings.h"

using namespace brox;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Channel names, member nicks and modes as the rest of the plug-in expects them.
void CheckChannels(IrcConnection* connection) REQUIRES(g_IrcLock) {
  PtrArray* channels = connection->JoinedChannels;
  Require(channels && channels->count >= 0 && (channels->count == 0 || channels->items));
  for (int i = 0; i < channels->count; ++i) {
    auto* channel = static_cast<JoinedChannel*>(channels->items[i]);
    Require(channel && channel->Name && channel->Members);
    for (int j = 0; j < i; ++j)
      Require(std::strcmp(static_cast<JoinedChannel*>(channels->items[j])->Name, channel->Name));
    PtrArray* members = channel->Members;
    Require(members->count >= 0 && (members->count == 0 || members->items));
    for (int k = 0; k < members->count; ++k) {
      auto* member = static_cast<ChannelMember*>(members->items[k]);
      Require(member && member->Nick);
      Require(member->Mode == 0 || std::strchr("+%@&~", member->Mode));
    }
  }
}

// Lines that rightly add something each time they come: a NAMES reply (353)
// is collected until its end (366), in as many lines as the server sends (up
// to a bound); before the welcome, each refusal of the bot's nick moves it on
// to its next one (a bounded number of tries).
bool AddsEachTime(IrcConnection* connection, const char* line) REQUIRES(g_IrcLock) {
  // The handler reads past IRCv3 tags ("@a=b;c :prefix COMMAND ...").
  if (line[0] == '@') {
    const char* space = std::strchr(line, ' ');
    line = space ? space : "";
    while (*line == ' ') ++line;
  }
  PtrArray* words = SplitString(line, ' ');
  const char* command = WordAt(words, 1) ? WordAt(words, 1) : "";
  bool collected = std::strcmp(command, "353") == 0;
  bool nickRefused =
      !std::strcmp(command, "432") || !std::strcmp(command, "433") || !std::strcmp(command, "437");
  FreeWords(words);
  return collected || (nickRefused && !(connection->State && connection->State->Registered));
}

void CheckedHandler(IrcConnection* connection, const char* line) REQUIRES(g_IrcLock) {
  const int noted = NotedChannelMessages();
  const int held = connection->State ? connection->State->Checks->count : 0;
  HandleIrcLine(connection, line);
  CheckChannels(connection);
  // ERROR gives the link up and queues its end: nothing more is handled on it.
  if (connection->Lost) return;
  // A channel message is noted under the lock and handed to the dispatcher
  // once the drain lets the lock go: each one waits in that list until then.
  // A command held for a check of its speaker's account waits for the answer.
  if (NotedChannelMessages() > noted ||
      (connection->State && connection->State->Checks->count > held))
    return;
  if (AddsEachTime(connection, line)) return;
  // BROX_FUZZ_HEAP_CHECK=0 leaves the growth check out (to look for other faults only).
  static const bool checkGrowth = [] {
    const char* value = std::getenv("BROX_FUZZ_HEAP_CHECK");
    return !value || std::strcmp(value, "0") != 0;
  }();
  if (!checkGrowth) {
    HandleIrcLine(connection, line);
    CheckChannels(connection);
    return;
  }
  size_t heap = HeapBytesInUse();
  size_t hostBlocks = hostsim::HostAllocator::LiveBlocks();
  const int notedBefore = NotedChannelMessages();
  HandleIrcLine(connection, line);
  CheckChannels(connection);
  // The second answer about a speaker may be the one his held command waits
  // for: released, it is noted for the dispatcher like any channel message.
  if (NotedChannelMessages() > notedBefore) return;
  const size_t heapAfter = HeapBytesInUse();
  const size_t hostAfter = hostsim::HostAllocator::LiveBlocks();
  if (heapAfter > heap || hostAfter > hostBlocks) {
    // Which line grew what, for the one who reads the crash report.
    std::fprintf(stderr,
                 "growth on the second handling of [%s]: heap %zu -> %zu, host %zu -> %zu\n", line,
                 heap, heapAfter, hostBlocks, hostAfter);
    std::abort();
  }
}

// Registers the commands of the sample configuration against an in-process
// host; their dispatcher replaces Dispatch.
void StartCommandsForIrc() { brox_fuzz::StartCommandHost(); }

size_t g_dispatched = 0;
void Dispatch(IrcConnection*, ChannelMember* speaker, const char* channel, const char* text) {
  g_dispatched += std::strlen(speaker->Nick) + std::strlen(channel) + std::strlen(text);
}

void Setup() {
  // The disconnect line goes to the console (standard output): discard it.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  CreateEmptyIrcSettings();
  const char* channels[][3] = {{"#admin", "None", "a"}, {"#public", "key", "P"}};
  for (auto& spec : channels) {
    auto* channel = static_cast<ChannelConfig*>(BroxAlloc(sizeof(ChannelConfig)));
    channel->Name = HeapStrDup(spec[0]);
    channel->Key = HeapStrDup(spec[1]);
    channel->Class = spec[2][0];
    PtrArrayPush(g_IrcSettings->Channels, channel);
  }
  PtrArrayPush(g_IrcSettings->Commands, HeapStrDup("MODE BroxBot +B"));
  SetIrcCommandDispatch(Dispatch);
  // Channel messages reach the registered commands instead.
  StartCommandsForIrc();
  // Lines that name a services account: the commands of these nicks wait
  // for an account check where the server tells no logouts.
  for (const char* nick : {"Plain", "Op"}) {
    ModeratorEntry entry{};
    std::snprintf(entry.GameNick, sizeof entry.GameNick, "%sGame", nick);
    std::snprintf(entry.IrcNick, sizeof entry.IrcNick, "%s", nick);
    std::snprintf(entry.Account, sizeof entry.Account, "acct");
    entry.Access = '@';
    AddModerator(entry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  auto* connection = new (BroxAlloc(sizeof(IrcConnection))) IrcConnection{};
  connection->Commands = g_IrcSettings->Commands;
  connection->Host = HeapStrDup("irc.fuzz");
  connection->NSPassword = HeapStrDup("secret");
  connection->LineHandler = CheckedHandler;
  {
    MutexLock<RecursiveMutex> guard(IrcLock());
    connection->JoinedChannels = PtrArrayCreate();
    connection->Inbound = PtrArrayCreate();
    connection->Socket = -1;
    connection->Ready = true;
    g_Irc = connection;
  }
  auto current = [&] {
    MutexLock<RecursiveMutex> guard(IrcLock());
    return g_Irc == connection;
  };

  static LineReader reader;
  reader = LineReader{};
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t step = size > 0 ? 1 + static_cast<size_t>(data[0]) * 17 : 1;
  for (size_t at = size > 0 ? 1 : 0; at < size && current(); at += step) {
    // False: the server sent more than can be kept; the link thread would
    // drop the link here.
    if (!ReceiveBytes(connection, &reader, bytes + at, std::min(step, size - at))) break;
    DrainIrcInbound();
  }
  // What is left is drained as the level clock would (each drain handles a
  // bounded part; an ERROR line ends the connection on the way).
  for (int i = 0; i < 1000 && current(); ++i) {
    bool empty;
    {
      MutexLock<RecursiveMutex> guard(IrcLock());
      empty = connection->Inbound->count == 0;
    }
    if (empty) break;
    DrainIrcInbound();
  }
  IrcShutdown();
  // The host keeps what it was told (console lines, pages); let it forget
  // now and then so the history does not fill the memory.
  static unsigned calls = 0;
  if (++calls % 4096 == 0) brox_fuzz::StartCommandHost().ForgetHistory();
  return 0;
}
