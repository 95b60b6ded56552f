// Main settings: config/Brox.ini (global settings, moderators, announcements,
// reserved slots, map sections) and config/Sounds.ini (chat sound triggers).
//
// Game thread only: loading, freeing, rehash, map loads and every lookup run
// on the game server's thread. No lock.
#pragma once

#include <cstddef>

#include "hostkit/host_types.h"
#include "runtime/heap.h"
#include "runtime/heap_list.h"

namespace brox {

struct RgbColour {
  int Red, Green, Blue;  // 0-255 each
};

// One line of the Moderators section. Names longer than the fields are cut at
// a UTF-8 character boundary.
struct ModeratorEntry {
  char GameNick[40];
  char IrcNick[70];
  char Access;  // one of + % @ & ~
  // The services account the speaker must be logged in to for his IRC
  // commands to run as this moderator; empty when the line names none.
  char Account[70];
};

// One line of Sounds.ini: a chat text and the sound given to "snda %s".
struct SoundTrigger {
  char Trigger[128];
  char Sound[128];
};

constexpr int kReservedSlots = 99;

// The lists are empty until loaded; FreeMainSettings empties the three
// rehashed ones, shut-down all of them.
struct MainSettings {
  HeapList<HeapText> AnnounceMessages;  // in key order
  int AnnounceTurn;                     // the announcement said next; reset with the list
  int AnnounceInterval;                 // seconds, default 60
  HeapList<ModeratorEntry> Moderators;  // in file order
  int DefenceChance;                    // default 0
  float Require_scripts;                // default 0.0
  RgbColour MessageColour;              // default 0000FF
  RgbColour ErrorColour;                // default FF0000
  char PPage_Sound[64];                 // default "yo1.wav"
  bool No_Pending;
  bool Start_Button_Fix;
  int Parallel_Traces;        // route traces at once, default 64 (read at start-up)
  char Rules[256];            // default "None"
  char Website[128];          // default "None"
  char ScriptsDownload[128];  // download address named by the version gate (Brox, ScriptsDownload)
  int CallAdmin_Cooldown;  // seconds between two calls for a moderator by one player, default 180
  // Every Moderators line must name a services account; a line without one
  // gives no access on IRC (Brox, Require_Accounts, default false).
  bool Require_Accounts;
  // Mutes and purchase blocks are kept in Brox.db, so a restart of the
  // server does not lift them (Brox, Restrictions_Survive_Restart, default
  // false; read at start-up).
  bool Restrictions_Survive_Restart;
  // Chat from IRC into the game (off while IrcChat_Channels is empty):
  // channels and muted nicks, space-separated. Each line spends its
  // speaker's command budget (IRC.ini, CommandBurst and CommandInterval).
  char IrcChat_Channels[256];
  char IrcChat_Muted[256];
  HeapText ReservedSlotNicks[kReservedSlots];  // Slot01 at index 0; null after the last
  HeapList<SoundTrigger> SoundTriggers;
  HeapList<Vector3> NodDefences;  // from the map section
  HeapList<Vector3> GdiDefences;  // from the map section
  char MapRules[256];             // default "None"
};

extern MainSettings g_MainSettings;

struct PlayerRecord;

// A crate prize: picked when the crate's roll falls in Low..High. The
// settings give the name and the range; the level scripts bind the action to
// the name when they copy the entry into their prize table.
struct CrateEffect {
  char Name[64];
  int Low;
  int High;
  void (*Effect)(PlayerRecord* record);  // null here; set in the prize table
};

// Every LoadMainSettings that finds Sounds.ini adds the "test" effect once;
// emptied at shut-down (ShutdownConfiguration). The level scripts copy it.
extern HeapList<CrateEffect> CrateEffects;

// "./config/<file>" into `out` (cut to size-1 bytes).
void ConfigPath(const char* file, char* out, size_t size);

// Start-up: creates the empty IRC settings record, loads the main settings
// and then the IRC settings (LoadIrcSettings with the path of IRC.ini).
void InitConfiguration();
// Reads everything but the map section. A missing Brox.ini ends the process
// through FatalError. Appends to the lists.
void LoadMainSettings();
// Empties AnnounceMessages (and its turn), Moderators and SoundTriggers.
void FreeMainSettings();
// Level load: empties the defence lists and reads the map's section.
void LoadMapSettings(const char* map);
// Writes one key of Brox.ini back: only the key's value changes, every other
// byte of the file stays; the file is replaced atomically. False when the file
// could not be written.
bool WriteMainSetting(const char* section, const char* key, const char* value);
// Whether config/Brox.ini has a section named `section` (ASCII letter case
// aside, as the host reads names). False when the file cannot be read.
bool MainSettingsHaveSection(const char* section);
// Why LoadModerators would skip the Moderators line `value`: "syntax error:
// <Game nick> <IRC nick> <access>" or "invalid access. Valid characters are:
// + % @ & ~"; null when it would take the line.
const char* ModeratorLineError(const char* value);
// The access characters, lowest rank first.
inline constexpr const char* kAccessCharacters = "+%@&~";
// Appends a copy of `entry` to Moderators; returns the new count.
int AddModerator(const ModeratorEntry& entry);
// First moderator whose IrcNick equals `ircNick` exactly: copies its GameNick
// into `gameNick` (40 bytes) and returns true; false when none matches.
bool FindModeratorGameNick(const char* ircNick, char* gameNick);
// The rehash sequence: FreeMainSettings, LoadMainSettings, FreeMessageStrings,
// LoadMessageStrings, then reply(ctx) with "Rehashed".
void Rehash(void (*reply)(const char* text, void* ctx), void* ctx);
// Shut-down: frees the IRC settings, the settings lists, the reserved-slot
// nicks, the defence lists and CrateEffects.
void ShutdownConfiguration();

}  // namespace brox
