// Fuzz target: lines from the IRC server, whatever their bytes. One input is
// a sequence of lines (split at line feeds) handled by a connection object in
// order, so NAMES, NICK, MODE, PRIVMSG and ERROR lines meet each other. After
// every line the channel and member lists must still be well formed; the
// senders write to a non-blocking socket pair whose other end is discarded.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "command_host.h"
#include "irc/connection.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"

using namespace brox;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Channel names, member nicks and modes as the rest of the plug-in expects them.
void CheckChannels(IrcConnection* connection) {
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

void CheckedHandler(IrcConnection* connection, const char* line) {
  HandleIrcLine(connection, line);
  CheckChannels(connection);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;

  auto* connection = new (BroxAlloc(sizeof(IrcConnection))) IrcConnection{};
  connection->Commands = g_IrcSettings->Commands;
  connection->JoinedChannels = PtrArrayCreate();
  connection->Inbound = PtrArrayCreate();
  connection->Socket = pair[0];
  connection->Host = HeapStrDup("irc.fuzz");
  connection->NSPassword = HeapStrDup("secret");
  connection->LineHandler = CheckedHandler;

  // The lines as the receive thread would queue them (a NUL ends a text).
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\n') {
      size_t length = i - start;
      char* line = static_cast<char*>(BroxAlloc(length + 1));
      std::memcpy(line, text + start, length);
      PtrArrayPush(connection->Inbound, line);
      start = i + 1;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    g_Irc = connection;
  }
  // Handles the lines in order; an ERROR line ends the connection here (the
  // reconnect job finds no worker and is dropped).
  DrainIrcInbound();
  IrcShutdown();  // when no ERROR came
  close(pair[1]);
  return 0;
}
