// Senders: IRC lines and commands into the game. Formats are printf-style with
// "%S" for wide texts.
//
// Formatting on IRC is the plug-in's and the operator's, never a player's: a
// wide ("%S") argument of an IRC sender is a text from the game (a player's
// name or chat), and its control bytes (bold, colour, underline, reverse,
// reset, CTCP...) are removed. ":colour:" is written by the operator in his
// files and becomes the colour byte when they are read; the senders expand
// nothing.
//
// One send is one line: a CR, LF or NUL inside the text is sent as a space, so
// no text from players, IRC users or the configuration can start another IRC
// line or console command.
//
// The IRC senders never wait for the network: they queue their lines for the
// link thread, which sends them at the paced rate (IRC.ini). A line is at
// most 512 bytes with its line end; a longer message is split over several
// lines. While there is no connection IrcSendRaw and IrcPrivmsg drop their
// line; IrcBroadcast keeps it (bounded in count and age) until the channels
// are joined again.
#pragma once

#include <cstddef>

#include "runtime/format.h"

namespace brox {

// Removes the control bytes (IRC formatting among them) from text[0, length)
// in place; a tab, CR or LF becomes a space. Returns the new length. For
// player texts that reach IRC as narrow text.
size_t StripIrcFormatting(char* text, size_t length);

// Sends the formatted text (at most 2047 characters) as one line; the format
// supplies the final "\n" (one is sent either way). A longer PRIVMSG or
// NOTICE line is split; any other line is cut to 510 characters. Any thread
// (takes IrcLock).
void IrcSendRaw(const char* format, ...) BROX_PRINTF(1, 2);

// Sends "PRIVMSG <target> :<text>\n" (target at most 243 characters, text at
// most 2047). Any thread.
void IrcPrivmsg(const char* target, const char* format, ...) BROX_PRINTF(2, 3);

// Sends "PRIVMSG <channel> :<text>\n" to every joined channel that class `cls`
// selects: 'b' all, 'a' channels configured a/A, 'p' channels configured p/P.
// Held while the link is down or its channels are not joined yet. Any thread.
// Paced as the ordinary feed (joins, leaves, chat): replies to people and the
// administrators' alerts go before it, kill and purchase reports after it;
// IrcSendRaw and IrcPrivmsg lines count as replies.
void IrcBroadcast(char cls, const char* format, ...) BROX_PRINTF(2, 3);
// The same for an alert of the administrators (addresses and nodes, database
// trouble, the game result, warnings).
void IrcAlert(char cls, const char* format, ...) BROX_PRINTF(2, 3);
// The same for a kill or purchase report (the last to go).
void IrcReport(char cls, const char* format, ...) BROX_PRINTF(2, 3);

// Hands one console command (at most 255 characters) to the game; a longer
// one is not sent. Returns whether it was sent. Game thread.
bool SendConsoleCommand(const char* format, ...) BROX_PRINTF(1, 2);

// Coloured page with the player's sound ("cmsgp"/"sndp"), or "ppage" for old
// clients. Nothing for ids below 1. A text the console command cannot hold
// whole is cut at a character boundary (pages and boots alike). Game thread.
void PagePlayer(int playerId, const char* format, ...) BROX_PRINTF(2, 3);

// A line to one player in his page colour, without his sound ("cmsgp"), or
// "ppage" for old clients: what others say to him (chat from IRC). Nothing
// for ids below 1; cut as pages are. Game thread.
void ColourLineToPlayer(int playerId, const char* format, ...) BROX_PRINTF(2, 3);

// Page in the error colour, without sound. Game thread.
void PagePlayerQuiet(int playerId, const char* format, ...) BROX_PRINTF(2, 3);

// Shows the text to the player ("pamsg") after one second and kicks him (and
// lets his name in again, "allow") half a second later, on the level clock
// (RunPendingBoots). The boot is kept outside the game world, so a map load
// in between does not lose it, and it acts only on the player who held the id
// when it began: once he leaves, a newcomer with his id is left alone. A
// second boot while one is under way for him changes nothing. Game thread.
void BootPlayer(int playerId, const char* format, ...) BROX_PRINTF(2, 3);

// One tick of the level clock (every 0.1 s): the pending boots' texts and
// kicks that are due. Game thread.
void RunPendingBoots();
// The player of `playerId` left: his pending boot is void. Game thread.
void ForgetPendingBoot(int playerId);
// Shut-down: every pending boot is dropped.
void ForgetPendingBoots();

}  // namespace brox
