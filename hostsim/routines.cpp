// The game server's own routines that the plug-in may patch (the slot
// request, the start button, the game-running and gameplay checks, the chat
// handler; replaced by the code image when it is mapped), and chat.
#include <cstring>

#include "server.h"
#include "text.h"

namespace hostsim {

// ---- the game server's own routines (replaced by the code image when mapped) ----

// Without the code image these are the routines' original behaviour in C++.

bool Server::ShowChat(int sender, int type, const std::wstring& text, int receiver) {
  // chatFilter_, when set, decides alone. Otherwise everything is shown while no code image is
  // mapped; with one, its handler decides and the event it was given is checked afterwards.
  PluginCall call(*this, "chat");
  if (chatFilter_ != nullptr) return chatFilter_(sender, type, text.c_str(), receiver);
  if (!code_.Mapped()) return true;
  ChatEvent event{nullptr, sender, type, text.c_str(), receiver, 0, nullptr};
  int shown = code_.Chat(&event);
  // The handler is expected to set the channel on a shown line and Suppressed on a hidden one. A
  // mismatch is reported on the console, but the handler's answer stands.
  if (shown != 0 && (event.Channel == nullptr || std::strcmp(event.Channel, "Combat") != 0)) {
    Print("[hostsim] chat shown without the \"Combat\" channel text\n");
  }
  if (shown == 0 && event.Suppressed == 0) {
    Print("[hostsim] chat suppressed without the event's handler (slot 11)\n");
  }
  return shown != 0;
}

int Server::SlotDecision(const std::wstring& name) {
  if (!code_.Mapped()) return SlotByLimit();
  return code_.SlotRequest(name.c_str());
}

// 0 lets the player in, 1 refuses: with MaxPlayers at 10, a count of 9 gives 0 and 10 gives 1.
// Connect() asks before seating the player, so he is not counted himself.
int Server::SlotByLimit() { return GetPlayerCount() < info_.MaxPlayers ? 0 : 1; }

void Server::CheckSlot(const wchar_t*) {
  // The answer goes into the code image's memory rather than back to the caller, as exactly four
  // bytes.
  int32_t decision = SlotByLimit();
  code_.Write(image::kSlotDecision, &decision, sizeof decision);
}

int Server::StartButton(const std::string& name) {
  if (!code_.Mapped()) {
    AnnounceConnecting(name.c_str());
    return 0;
  }
  return code_.StartButton(name.c_str());
}

void Server::AnnounceConnecting(const char* name) {
  Print(std::string("Player ") + (name != nullptr ? name : "") + " is connecting\n");
}

bool Server::GameRunningNow() { return !code_.Mapped() || code_.GameRunning() != 0; }

bool Server::GameplayAllowedNow() { return !code_.Mapped() || code_.GameplayAllowed() != 0; }

bool Server::GameplayPendingNow() {
  int inGame = 0;
  for (auto& player : roster_.Each()) {
    if (player && player->InGame) ++inGame;
  }
  // With minPlayers_ at 2, one player in the game keeps play pending and the second ends that. A
  // mapped image gets the same two numbers and decides itself.
  if (!code_.Mapped()) return inGame < minPlayers_;
  return code_.GameplayPending(inGame, minPlayers_) != 0;
}

bool Server::PlayAllowed() { return GameplayAllowedNow() && !GameplayPendingNow(); }

// ---- chat --------------------------------------------------------------------------

bool Server::Chat(int sender, int type, const std::wstring& text, int receiver) {
  HostPlayer* from = Player(sender);
  if (from == nullptr || !from->Active || type < 0 || type > 2) return false;
  HostPlayer* to = type == 2 ? Player(receiver) : nullptr;
  if (type == 2 && (to == nullptr || !to->Active)) return false;
  // Only a private line keeps its receiver, so filter and hook see -1 with the other types.
  if (type != 2) receiver = -1;
  ++depth_;
  bool shown = ShowChat(sender, type, text, receiver);
  --depth_;
  // Looked up again because the sender may have been removed while the filter or handler ran, and
  // the old pointer would then dangle.
  from = Player(sender);
  if (shown && from != nullptr) {
    std::string line = from->NarrowName + ": " + Narrow(text);
    if (type == 0) {
      Print(line + "\n");
      Broadcast("public", line);
    } else if (type == 1) {
      Print("[Team] " + line + "\n");
      Broadcast("team", line, from->Team);
    } else if ((to = Player(receiver)) != nullptr) {
      Print("[Private] " + from->NarrowName + " -> " + to->NarrowName + ": " + Narrow(text) + "\n");
      AddLog(sender, "private", line);
      if (receiver != sender) AddLog(receiver, "private", line);
    }
    shownChat_.push_back({sender, type, text, receiver});
    ++depth_;
    // Runs only for chat that was shown, once the logs are written.
    if (library_.IsOpen() && library_.Entry().SSGM_Chat_Hook != nullptr) {
      PluginCall call(*this, "hook");
      library_.Entry().SSGM_Chat_Hook(sender, type, text.c_str(), receiver);
    }
    --depth_;
  }
  Settle();
  return shown;
}

}  // namespace hostsim
