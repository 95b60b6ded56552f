// Helpers every command uses to find players and name game objects. The word
// helpers (SplitString, FreeWords, JoinTokensFrom, IsNumber) are in
// runtime/text.h. Game thread only (they ask the host).
#pragma once

#include <string>

#include "hostkit/host_types.h"
#include "runtime/text.h"

namespace brox {

constexpr int kNoPlayer = -1;
constexpr int kSeveralPlayers = -2;

// The id of the player in the game meant by `text`: a name equal to it
// without regard to ASCII case wins wherever it stands in the list; otherwise
// the one name that contains it. kNoPlayer for none (or a null or empty text),
// kSeveralPlayers when two or more names contain it and none equals it.
// Walks the host's player list in its order, skipping players not in the
// game.
int FindPlayerByName(const char* text);
// The player in the game whose name is `text`, letter case included (for
// giving a moderator's access to his game nick and nobody else), else
// kNoPlayer.
int FindPlayerByExactName(const char* text);

// The host's name of player `playerId`, "None" when the host has no such
// player. Owned by the host.
const wchar_t* HostName(int playerId);
// `name` as an IRC line shows a player's name: without the formatting and
// control bytes he put in it.
std::string IrcShownName(const char* name);

// Display name of a game object or preset: the host's translated name, else
// the preset's value in section "Translated_Preset" of the host's settings
// INI, else null. New heap text (BroxFree). A null preset name gives "None".
char* GetObjectDisplayName(GameObject* object);
char* GetPresetDisplayName(const char* preset);

}  // namespace brox
