// The drain: on the game thread, every 0.1 s, the queued lines go to the line
// handler under IrcLock; a disconnect marker ends the connection and orders a
// reconnect. The channel messages the handler noted then go to the command
// dispatcher with IrcLock let go, so no command (nor its database work) runs
// under it. Also shut-down, which frees what the drain would have.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/console.h"
#include "irc/connection_parts.h"
#include "irc/link_state.h"
#include "irc/outbound.h"
#include "runtime/heap.h"
#include "settings/message_strings.h"

namespace brox {
namespace {

using namespace link;

int64_t g_inboundReportMs GUARDED_BY(g_IrcLock) = 0;

// A channel message noted for the dispatcher, with copies of all it names.
struct NotedCommand {
  ChannelMember Speaker;  // Nick is a heap copy
  char* Channel;
  char* Text;
  char Who[128];  // the budget's key: the nick in lower case, '@' and the host
  bool Spent;     // a command whose budget was spent when it was held for a check
};
PtrArray* g_noted GUARDED_BY(g_IrcLock) = nullptr;  // NotedCommand*, in arrival order
// The noted message being handed to the dispatcher, or null. Game thread only.
const NotedCommand* g_dispatching = nullptr;

// The command budget of one speaker (nick and host): like the pacing rule, a
// clock that every command moves on by CommandInterval; a command may run
// while the clock is less than CommandBurst commands ahead. Game thread only.
struct SpeakerBudget {
  char Who[128];
  int64_t ClockMs;
  bool Told;  // the notice that his commands are dropped went out (since his budget was full)
};
constexpr int kBudgets = 64;  // speakers remembered; the one idle longest makes room
SpeakerBudget g_budgets[kBudgets];

// Whether the speaker `who` may run a command now; spends it when so. A
// speaker past his budget gets one NOTICE (`*tell` set) until he may again.
bool SpendCommand(const char* who, int64_t now, bool* tell) {
  *tell = false;
  const int burst = Setting(&IrcSettings::CommandBurst, kDefaultCommandBurst);
  const int64_t interval = Setting(&IrcSettings::CommandInterval, kDefaultCommandInterval);
  if (burst <= 0) return true;
  SpeakerBudget* budget = nullptr;
  SpeakerBudget* oldest = &g_budgets[0];
  for (SpeakerBudget& entry : g_budgets) {
    if (entry.Who[0] && std::strcmp(entry.Who, who) == 0) {
      budget = &entry;
      break;
    }
    if (entry.ClockMs < oldest->ClockMs) oldest = &entry;
  }
  if (!budget) {
    budget = oldest;
    std::snprintf(budget->Who, sizeof budget->Who, "%s", who);
    budget->ClockMs = 0;
    budget->Told = false;
  }
  const int64_t clock = std::max(budget->ClockMs, now);
  if (clock - now > (burst - 1) * interval) {
    *tell = !budget->Told;
    budget->Told = true;
    return false;
  }
  // The notice is said again only to one who has let his budget fill up.
  if (budget->ClockMs <= now) budget->Told = false;
  budget->ClockMs = clock + interval;
  return true;
}

// The budget key of a message from `source` ("nick!user@host") by `nick`.
void SpeakerKey(const char* nick, const char* source, char (&who)[128]) {
  const char* at = source ? std::strrchr(source, '@') : nullptr;
  std::snprintf(who, sizeof who, "%s%s", nick ? nick : "", at ? at : "@");
  for (char* c = who; *c && *c != '@'; ++c) *c = static_cast<char>(std::tolower(*c));
}

// The reply lane's mark of the speaker `who` (never 0, which is nobody).
uint32_t SpeakerMark(const char* who) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* c = who; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  return hash ? hash : 1;
}

// Hands the noted channel messages to the dispatcher, in order, without
// IrcLock. `connection` is the one they came on (it may be gone by now).
void DispatchNoted(IrcConnection* connection) EXCLUDES(g_IrcLock) {
  PtrArray* noted;
  {
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    noted = g_noted;
    g_noted = nullptr;
  }
  if (!noted) return;
  IrcCommandDispatch dispatch = CurrentIrcCommandDispatch();
  const int64_t now = NowMs();
  for (int i = 0; i < noted->count; ++i) {
    auto* command = static_cast<NotedCommand*>(noted->items[i]);
    // A command spends the budget here; a plain line spends it only when the
    // dispatcher carries it on (SpendSpeakerBudget).
    bool tell = false;
    bool allowed =
        command->Text[0] != '!' || command->Spent || SpendCommand(command->Who, now, &tell);
    if (tell) {
      // An answer that must not wait behind his own earlier ones.
      ReplyOriginScope first(ReplyOrigin{0, true});
      IrcSendRaw("NOTICE %s :%s\n", command->Speaker.Nick, GetMessageString(CommandsTooFast));
    }
    if (dispatch && allowed) {
      // His answers take turns with other people's.
      ReplyOriginScope answers(ReplyOrigin{SpeakerMark(command->Who), false});
      g_dispatching = command;
      dispatch(connection, &command->Speaker, command->Channel, command->Text);
      g_dispatching = nullptr;
    }
    BroxFree(command->Speaker.Nick);
    BroxFree(command->Channel);
    BroxFree(command->Text);
    BroxFree(command);
  }
  BroxFree(noted->items);
  BroxFree(noted);
}

void FreeNoted() REQUIRES(g_IrcLock) {
  if (!g_noted) return;
  for (int i = 0; i < g_noted->count; ++i) {
    auto* command = static_cast<NotedCommand*>(g_noted->items[i]);
    BroxFree(command->Speaker.Nick);
    BroxFree(command->Channel);
    BroxFree(command->Text);
    BroxFree(command);
  }
  BroxFree(g_noted->items);
  BroxFree(g_noted);
  g_noted = nullptr;
}

// Takes the handled lines off the front of Inbound; the rest waits.
void DropHandled(PtrArray* inbound, int taken) {
  int left = inbound->count - taken;
  if (left > 0) {
    std::memmove(inbound->items, inbound->items + taken, sizeof(void*) * static_cast<size_t>(left));
    inbound->count = left;
    inbound->items =
        static_cast<void**>(BroxRealloc(inbound->items, sizeof(void*) * static_cast<size_t>(left)));
  } else {
    PtrArrayFreeAll(inbound);
  }
}

// After the lines: reports, readiness, delayed actions and the held lines.
void AfterLines(IrcConnection* connection) REQUIRES(g_IrcLock) {
  const int64_t now = NowMs();
  if (connection->InboundDropped > 0 && now - g_inboundReportMs >= kReportEveryMs) {
    ConsolePrint(
        "[Brox] IRC: %d lines from %s dropped: they came faster than the game handles them.\n",
        connection->InboundDropped, connection->Host);
    connection->InboundDropped = 0;
    g_inboundReportMs = now;
  }
  if (!connection->Ready && !connection->Lost) {
    const int64_t wait = int64_t{Setting(&IrcSettings::JoinWait, kDefaultJoinWait)} * 1000;
    if (AllChannelsJoined(connection) || now - connection->ConnectedAtMs >= wait)
      connection->Ready = true;
  }
  IrcLinkTick(connection);  // rejoins and nick checks that are due
  // Held lines wait for a joined channel, however long the joins take (their
  // bounds of count and age still apply, and what they drop is said).
  if (connection->Ready && !connection->Lost && connection->JoinedChannels->count > 0 && AnyHeld())
    FlushHeld(connection);
}

}  // namespace

void NoteChannelCommand(const ChannelMember* speaker, const char* source, const char* channel,
                        const char* text, bool spent) {
  auto* command = static_cast<NotedCommand*>(BroxAlloc(sizeof(NotedCommand)));
  SpeakerKey(speaker->Nick, source, command->Who);
  command->Spent = spent;
  command->Speaker = *speaker;
  command->Speaker.Nick = HeapStrDup(speaker->Nick);
  command->Channel = HeapStrDup(channel);
  command->Text = HeapStrDup(text);
  if (!g_noted) g_noted = PtrArrayCreate();
  PtrArrayPush(g_noted, command);
}

bool SpendCommandBudget(const char* nick, const char* source) {
  char who[128];
  SpeakerKey(nick, source, who);
  bool tell = false;
  const bool allowed = SpendCommand(who, NowMs(), &tell);
  if (tell) IrcSendRaw("NOTICE %s :%s\n", nick, GetMessageString(CommandsTooFast));
  return allowed;
}

bool SpendSpeakerBudget() {
  if (!g_dispatching) return true;
  bool tell = false;
  const bool allowed = SpendCommand(g_dispatching->Who, NowMs(), &tell);
  if (tell) {
    IrcSendRaw("NOTICE %s :%s\n", g_dispatching->Speaker.Nick, GetMessageString(LinesTooFast));
  }
  return allowed;
}

int NotedChannelMessages() { return g_noted ? g_noted->count : 0; }

void DrainIrcInbound() {
  g_IrcLock.lock();
  IrcConnection* connection = g_Irc;
  if (!connection) {
    g_IrcLock.unlock();
    return;
  }
  PtrArray* inbound = connection->Inbound;
  bool lost = false;
  int taken = 0;
  const auto started = std::chrono::steady_clock::now();
  // By index: a handler may append (ERROR adds the disconnect marker).
  while (taken < inbound->count) {
    auto* text = static_cast<char*>(inbound->items[taken]);
    ++taken;
    if (!text) {
      lost = true;
      break;
    }
    inbound->items[taken - 1] = nullptr;
    connection->LineHandler(connection, text);
    BroxFree(text);
    if (taken >= kDrainLines || std::chrono::steady_clock::now() - started >= kDrainBudget) break;
  }
  if (lost) {
    PtrArrayFreeAll(inbound);  // the rest after a marker is dropped
    ConsolePrint("[Brox] %s has disconnected! Attempting to reconnect...\n", connection->Host);
    Detach();
    DestroyConnection(connection);
    connection = nullptr;
    g_IrcLock.unlock();
    {
      MutexLock<Mutex> guard(g_controlLock);
      g_reconnect = true;
    }
    Wake();
  } else {
    DropHandled(inbound, taken);
    AfterLines(connection);
    g_IrcLock.unlock();
  }
  DispatchNoted(connection);
}

void IrcShutdown() {
  bool online;
  {
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    online = g_Irc && !g_Irc->Lost;
  }
  if (online) {
    // The last words: what is queued of replies, alerts and the feed (the
    // game result among them) for a short while, then QUIT with a reason.
    g_sendQueue.Discard(LineKind::Report);
    const int quitTime = Setting(&IrcSettings::QuitTime, kDefaultQuitTime);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quitTime);
    while ((g_sendQueue.Waiting(LineKind::Feed) || g_writerBusy.load()) &&
           std::chrono::steady_clock::now() < until) {
      Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    static const char kQuit[] = "QUIT :The game server is shutting down";
    g_sendQueue.Discard(LineKind::Reply);
    g_sendQueue.Discard(LineKind::Alert);
    g_sendQueue.Discard(LineKind::Feed);
    QueueLine(kQuit, sizeof(kQuit) - 1, LineKind::Protocol);
    WaitForQueuedLines(500);
  }
  StopLinkThread();
  {
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    IrcConnection* connection = Detach();
    g_linkExpected = false;
    FreeAllHeld();
    FreeNoted();
    ForgetOwnMessages();
    ForgetAccountsWarning();
    g_inboundReportMs = 0;
    for (SpeakerBudget& budget : g_budgets) budget = SpeakerBudget{};
    if (connection) DestroyConnection(connection);
  }
  g_sendQueue.Destroy();
}

}  // namespace brox
