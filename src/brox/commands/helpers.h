// Helpers every command uses to find players and name game objects. The word
// helpers (SplitString, FreeWords, JoinTokensFrom, IsNumber) are in
// runtime/text.h. Game thread only (they ask the host).
#pragma once

#include "hostkit/host_types.h"
#include "runtime/text.h"

namespace brox {

constexpr int kNoPlayer = -1;
constexpr int kSeveralPlayers = -2;

// The id of the player in the game meant by `text`: a name equal to it
// without regard to ASCII case wins at once; otherwise the one name that
// contains it. kNoPlayer for none (or a null text), kSeveralPlayers as soon as
// a second name contains it, even if an equal name would come later. Walks
// the host's player list in its order, skipping players not in the game.
int FindPlayerByName(const char* text);

// Display name of a game object or preset: the host's translated name, else
// the preset's value in section "Translated_Preset" of the host's settings
// INI, else null. New heap text (BroxFree). A null preset name gives "None".
char* GetObjectDisplayName(GameObject* object);
char* GetPresetDisplayName(const char* preset);

}  // namespace brox
