// The operator's message texts, loaded from config/Strings.ini (section
// "Strings", keys 01..99) into a numbered table.
//
// Placeholders filled by this module: ":nick:" and ":command:" (ExpandMessage).
// ":version:" is filled by the IRC greeting with ReplaceAll. ":colour:" becomes
// the IRC colour byte as the file is read (only the operator's texts carry it).
//
// Game thread only (loading, rehash and every reader run there). No lock.
#pragma once

namespace brox {

// The numbered entries the plug-in uses (the key in Strings.ini).
enum MessageId {
  GameUsage = 1,
  GamePlayerNotFound,
  GamePlayerAmbiguous,
  IrcUsage,
  IrcPlayerNotFound,
  IrcPlayerAmbiguous,
  IrcJoinGreeting,
  GameAccessDenied,
  IrcAccessDenied,
  GameNotAvailable,
  IrcNotAvailable,
  AuthNoChannelStatus,
  AuthNotModerator,
  AuthNotInGame,
  ConnectPendingOpen,
  ConnectNewOpen,
  PendingNameAdded,
  ConnectPendingReserved,
  ConnectNewReserved,
  // IRC notices, with no placeholders; a Strings.ini without their keys
  // gives the built-in text (BuiltInMessageString).
  CommandsTooFast,
  LinesTooFast,
  AccountNotChecked,
  AccountCheckTimedOut
};

constexpr int kMessageSlots = 100;  // slots 1..100; 100 is never filled
constexpr int kLoadableMessageSlots = 99;

// Empties the table (without freeing: a rehash calls FreeMessageStrings first)
// and loads the run of consecutive non-empty keys from 01. A missing
// Strings.ini ends the process through FatalError.
void LoadMessageStrings();
// Frees the loaded slots in slot order, stopping at the first empty slot.
void FreeMessageStrings();
// Text of slot n: the loaded text, else the built-in one, else the empty
// text (also for n outside 1..99). Never null. The text belongs to the table:
// copy it before changing it.
const char* GetMessageString(int n);
// The text slot n has when Strings.ini leaves it empty: the notices' texts
// from before they were the operator's to change; the empty text for others.
const char* BuiltInMessageString(int n);
// New heap copy of slot n with every ":nick:" replaced by `nick`, then every
// ":command:" by `command` (null counts as the empty text). The caller frees
// the result with BroxFree.
char* ExpandMessage(int n, const char* nick, const char* command);

}  // namespace brox
