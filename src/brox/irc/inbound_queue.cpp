// The inbound queue: the link thread splits what it reads into lines and
// appends them to the connection's Inbound queue within its bound, for the
// drain on the game thread. A SASL login's lines are answered here instead.
#include <cstring>
#include <mutex>

#include "irc/connection_parts.h"
#include "irc/secure_link.h"
#include "runtime/heap.h"

namespace brox {
namespace {

using namespace link;

bool IsWordChatter(const char* word, size_t length) {
  return (length == 7 && std::memcmp(word, "PRIVMSG", 7) == 0) ||
         (length == 6 && std::memcmp(word, "NOTICE", 6) == 0);
}

// Channel and private messages (and notices): the lines a flood is made of,
// and the only ones dropped at the inbound bound.
bool IsChatter(const char* line) {
  const char* word = line;
  for (int skip = 0; skip < 2 && (*word == '@' || *word == ':'); ++skip) {
    const char* space = std::strchr(word, ' ');
    if (!space) return false;
    word = space + 1;
  }
  const char* end = std::strchr(word, ' ');
  size_t length = end ? static_cast<size_t>(end - word) : std::strlen(word);
  return IsWordChatter(word, length);
}

// Appends `lines` to the Inbound queue of `connection` within its bound;
// frees what is not queued. False when the bound for kept lines overflowed.
bool AppendInbound(IrcConnection* connection, char** lines, size_t count) {
  const int bound = Setting(&IrcSettings::InboundLines, kDefaultInboundLines);
  bool overflow = false;
  MutexLock<RecursiveMutex> guard(g_IrcLock);
  bool current = g_Irc == connection && connection && !connection->Lost;
  if (!current) {
    for (size_t i = 0; i < count; ++i) BroxFree(lines[i]);
    return true;
  }
  // One reallocation for the batch (the slot block then holds exactly the
  // queued lines again), not one per line.
  PtrArray* inbound = connection->Inbound;
  size_t queued = static_cast<size_t>(inbound->count);
  inbound->items =
      static_cast<void**>(BroxRealloc(inbound->items, sizeof(void*) * (queued + count)));
  for (size_t i = 0; i < count; ++i) {
    if (queued >= static_cast<size_t>(bound) && IsChatter(lines[i])) {
      ++connection->InboundDropped;
    } else if (queued >= static_cast<size_t>(bound) * kKeptLinesFactor) {
      overflow = true;
    } else {
      inbound->items[queued++] = lines[i];
      continue;
    }
    BroxFree(lines[i]);
  }
  inbound->count = static_cast<int>(queued);
  if (queued == 0) {
    BroxFree(inbound->items);
    inbound->items = nullptr;
  } else {
    inbound->items = static_cast<void**>(BroxRealloc(inbound->items, sizeof(void*) * queued));
  }
  return !overflow;
}

// The login ended well: the welcome's handler then skips IDENTIFY.
void MarkSaslLoggedIn(IrcConnection* connection) {
  MutexLock<RecursiveMutex> guard(g_IrcLock);
  if (g_Irc == connection && connection) connection->SaslLoggedIn = true;
}

}  // namespace

bool ReceiveBytes(IrcConnection* connection, LineReader* reader, const char* data, size_t size,
                  SaslLogin* sasl, const char* host) {
  constexpr size_t kBatch = 256;
  char* batch[kBatch];
  size_t count = 0;
  bool ok = true;
  for (size_t i = 0; i < size; ++i) {
    char byte = data[i];
    if (byte != '\n' && byte != '\r') {
      if (reader->Discarding) continue;
      if (reader->Length == kLineBuffer - 1) {
        // Longer than any line we keep: dropped up to its end.
        reader->Discarding = true;
        reader->Length = 0;
        continue;
      }
      reader->Line[reader->Length++] = byte;
      continue;
    }
    bool complete = !reader->Discarding && reader->Length > 0;
    reader->Discarding = false;
    if (!complete) continue;
    reader->Line[reader->Length] = '\0';
    reader->Length = 0;
    // A NUL byte ends the text; an empty text changes nothing.
    if (!reader->Line[0]) continue;
    if (sasl && sasl->Pending() && g_IrcSettings) {
      // The login's lines are answered here, in order, and go no further.
      bool consumed = FeedSaslLogin(sasl, reader->Line, *g_IrcSettings, host ? host : "");
      if (sasl->Outcome() == SaslOutcome::LoggedIn) MarkSaslLoggedIn(connection);
      if (consumed) continue;
    }
    batch[count++] = HeapStrDup(reader->Line);
    if (count == kBatch) {
      ok = AppendInbound(connection, batch, count) && ok;
      count = 0;
    }
  }
  if (count > 0) ok = AppendInbound(connection, batch, count) && ok;
  return ok;
}

}  // namespace brox
