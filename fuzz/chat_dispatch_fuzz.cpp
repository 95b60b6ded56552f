// Fuzz target: game chat lines, whatever their characters, through the chat
// dispatcher with the sample configuration's commands registered, against an
// in-process hostsim. One input is one chat line: the first three bytes pick
// the speaker (players with and without records, access, mute and shun, or
// nobody), the chat type (including one the host never sends) and the
// receiver; the rest is the text, one character per byte except that 0xFF
// takes the next four bytes as a raw character value (surrogates and values
// past Unicode included). Each line is dispatched twice; after the second the
// private heap and the host's allocator must hold no more than after the
// first: nothing leaks, and no lasting state grows with repetition.
//
// With BROX_FUZZ_COMMAND_REPORT set, the target notes which commands' game
// handlers the lines ran and prints them at exit: how much of the command set
// a run reached. (A corpus replayed shows less: it keeps only the inputs that
// found new code, and the commands without a game form share theirs.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "allocator.h"
#include "command_host.h"
#include "commands/command.h"
#include "commands/dispatch.h"
#include "commands/registry.h"
#include "host/game_host.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "server.h"

using namespace brox;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

int g_ids[5];

void Setup() {
  hostsim::Server& server = brox_fuzz::StartCommandHost();
  struct Player {
    const wchar_t* name;
    char access;
    bool muted, shunned, record;
  } players[] = {
      {L"Plain", 'p', false, false, true},     {L"Op", '@', false, false, true},
      {L"Muted", '~', true, false, true},      {L"Shunned", '~', false, true, true},
      {L"Stranger", 'p', false, false, false},
  };
  int n = 0;
  for (const Player& p : players) {
    int id = server.Connect(p.name, "127.0.0.9", n % 2, 4.0f);
    Require(id > 0);
    g_ids[n++] = id;
    if (!p.record) continue;
    PlayerRecord* record = CreatePlayerRecord(id);
    Require(record != nullptr);
    record->Access = p.access;
    record->Muted = p.muted;
    record->Shunned = p.shunned;
  }
}

// Names of the commands whose game handler a line ran, as the dispatcher
// picks it: the first command with a trigger equal to the first word, for a
// speaker with a record, not shunned, with the access the command needs.
std::set<std::string>* g_reached = nullptr;

void PrintReached() {
  int count = 0;
  (void)brox::CommandTable(&count);
  std::fprintf(stderr, "commands reached: %zu of %d\n", g_reached->size(), count);
  for (const std::string& name : *g_reached) std::fprintf(stderr, "  %s\n", name.c_str());
}

void NoteReached(int sender, const wchar_t* text) {
  const PlayerRecord* record = GetPlayerRecord(sender);
  if (!record || record->Shunned) return;
  char* narrow = GameHost::WideToNarrow(text);
  PtrArray* words = SplitString(narrow ? narrow : "", ' ');
  const char* word = WordAt(words, 0);
  for (int c = 0; word && c < CommandRegistry.Count(); ++c) {
    const ChatCommand* command = CommandRegistry[c].get();
    bool match = false;
    for (int t = 0; !match && t < command->Triggers.Count(); ++t)
      match = std::strcmp(command->Triggers[t].Get(), word) == 0;
    if (!match) continue;
    if (AccessLevel(record->Access) >= AccessLevel(command->Access))
      g_reached->insert(command->Name.Get());
    break;
  }
  FreeWords(words);
  if (narrow) GameHost::Free(narrow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  static bool report = [] {
    if (!std::getenv("BROX_FUZZ_COMMAND_REPORT")) return false;
    g_reached = new std::set<std::string>;
    std::atexit(PrintReached);
    return true;
  }();
  if (size < 3) return 0;
  int sender = data[0] % 6 == 5 ? 99 : g_ids[data[0] % 6 % 5];
  int type = data[1] % 4;
  int receiver = data[2] % 6 == 5 ? 0 : g_ids[data[2] % 6 % 5];
  std::wstring text;
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == 0xFF && i + 4 < size) {
      uint32_t value;
      std::memcpy(&value, data + i + 1, 4);
      text.push_back(static_cast<wchar_t>(value));
      i += 4;
    } else {
      text.push_back(static_cast<wchar_t>(data[i]));
    }
  }
  // A command may leave lasting state the first time (a queued team change, a
  // temporary moderator, a record's settings); the same line again must not
  // add to it: whatever a line keeps, it keeps once.
  if (report) NoteReached(sender, text.c_str());
  DispatchGameChat(sender, type, text.c_str(), receiver);
  size_t heap = HeapBytesInUse();
  size_t hostBlocks = hostsim::HostAllocator::LiveBlocks();
  DispatchGameChat(sender, type, text.c_str(), receiver);
  Require(HeapBytesInUse() <= heap);
  Require(hostsim::HostAllocator::LiveBlocks() <= hostBlocks);
  static unsigned calls = 0;
  if (++calls % 4096 == 0) brox_fuzz::StartCommandHost().ForgetHistory();
  return 0;
}
