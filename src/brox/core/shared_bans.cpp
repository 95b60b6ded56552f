#include "core/shared_bans.h"

#include <cstring>

#include "db/ban_expiry.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"

namespace brox {

void KickOnArrivedBan(const DbBan& ban, const char* node, const char* date) {
  if (!PlayerTable) return;
  if (!node && ban.Expires != 0 && ban.Expires <= BanClockNow()) return;  // ended already
  for (int id = 0; id < kPlayerSlots; ++id) {
    PlayerRecord* record = PlayerTable[id];
    if (!record) continue;
    bool hit = std::strcmp(record->Name, ban.Nick) == 0;
    if (node) {
      hit = hit || (node[0] && std::strcmp(record->Node, node) == 0);
    } else if (!hit && ban.Ip[0]) {
      char* address = GameHost::GetPlayerAddress(record->Id);
      hit = address && std::strcmp(address, ban.Ip) == 0;
      GameHost::Free(address);
    }
    if (!hit) continue;
    // The texts of the join gate and the node-ban check.
    if (node) {
      BootPlayer(record->Id, "You were banned on %s for \"%s\" by %s.", date, ban.Reason,
                 ban.WhoBy);
      SendConsoleCommand("msg %s was kicked from the game (banned)", record->Name);
    } else {
      SendConsoleCommand("msg %s was banned for %s\n", record->Name, ban.Reason);
      BootPlayer(record->Id, "You were banned by %s for: %s", ban.WhoBy, ban.Reason);
    }
  }
}

}  // namespace brox
