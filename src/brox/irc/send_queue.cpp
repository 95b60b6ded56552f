#include "irc/send_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/heap.h"

namespace brox {
namespace {

constexpr size_t kUrgentCapacity = 4096;
// Feed and report lines carry the time they were queued, as hex digits in
// front of the line (never a line feed, so a stored line stays one line).
constexpr size_t kStampChars = 12;
// Replies carry their speaker the same way.
constexpr size_t kSpeakerChars = 8;
// Milliseconds an alert may wait behind replies before it goes ahead of the
// next one.
constexpr int64_t kAlertWaitMs = 5000;
// Lines of one speaker's answers in a row before the lower kinds get a turn
// between them.
constexpr int kLongReplyLines = 3;
// Bounds the scratch copies in TakeAged(): a longer line cannot be joined to an earlier one, and
// leaves no note when it is dropped for age.
constexpr size_t kLongestStored = 1024;  // a feed line with its stamp, and more

// The lanes whose lines carry the time they were queued: the ones joined
// when behind (alerts, feed, reports).
bool IsAged(int kind) {
  return kind == static_cast<int>(LineKind::Alert) || kind == static_cast<int>(LineKind::Feed) ||
         kind == static_cast<int>(LineKind::Report);
}

// The characters stored in front of each line of the lane `kind`.
size_t MarkChars(int kind) {
  if (IsAged(kind)) return kStampChars;
  return kind == static_cast<int>(LineKind::Reply) ? kSpeakerChars : 0;
}

int64_t ParseHex(const char* text, size_t digits) {
  int64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = text[i];
    int digit = c >= 'a' ? c - 'a' + 10 : c - '0';
    value = value * 16 + digit;
  }
  return value;
}

int64_t ParseStamp(const char* stamp) { return ParseHex(stamp, kStampChars); }

// `digits` lower-case hex digits of `value` (a queued line's mark, written
// on the game thread: no formatting call).
void WriteHex(char* out, uint64_t value, size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = digits; i-- > 0; value >>= 4) out[i] = kDigits[value & 15];
}

// Length of "PRIVMSG <targets> :" (or NOTICE) at the start of line[0,
// length); 0 when the line is not a message.
size_t HeadLength(const char* line, size_t length) {
  // For "PRIVMSG #a :hi" the spaces are at 7 and 10, so the result is 12, the offset of "hi". Only
  // the shape is tested, not the command word. `length` must leave out the line feed.
  const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
  if (!space) return 0;
  size_t at = static_cast<size_t>(space - line) + 1;
  const char* next = static_cast<const char*>(std::memchr(line + at, ' ', length - at));
  if (!next || next + 1 >= line + length || next[1] != ':') return 0;
  return static_cast<size_t>(next - line) + 2;
}

}  // namespace

int64_t NowMs() {
  using namespace std::chrono;
  // A steady clock, so setting the system time neither ages queued lines nor disturbs the pacing.
  // Its zero point is arbitrary: only differences mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SendQueue::Ring::Put(const char* stamp, size_t stampLength, const char* line, size_t length) {
  // All or nothing: stamp, line and the one byte for the line feed must fit together. Without Data
  // (before Create() or after Destroy()) every line is refused.
  if (!Data || Used + stampLength + length + 1 > Capacity) return false;
  for (auto [part, n] : {std::pair{stamp, stampLength}, std::pair{line, length}}) {
    // A part may wrap. With Capacity 10, Head 6 and Used 2, five bytes go to offsets 8 and 9, then
    // 0 to 2. Used grows after each part, so the next one follows on.
    size_t tail = (Head + Used) % Capacity;
    size_t first = std::min(n, Capacity - tail);
    std::memcpy(Data + tail, part, first);
    std::memcpy(Data, part + first, n - first);
    Used += n;
  }
  // The line feed is the only mark between lines, so `line` must not contain one: the rest would
  // be read as a line of its own, without a stamp.
  Data[(Head + Used) % Capacity] = '\n';
  Used += 1;
  return true;
}

bool SendQueue::Ring::PutFirst(const char* stamp, size_t stampLength, const char* line,
                               size_t length) {
  const size_t total = stampLength + length + 1;
  if (!Data || Used + total > Capacity) return false;
  Head = (Head + Capacity - total) % Capacity;
  Used += total;
  size_t at = 0;
  for (auto [part, n] : {std::pair{stamp, stampLength}, std::pair{line, length}}) {
    for (size_t i = 0; i < n; ++i) Data[(Head + at + i) % Capacity] = part[i];
    at += n;
  }
  Data[(Head + at) % Capacity] = '\n';
  return true;
}

void SendQueue::Ring::Cut(size_t from, size_t length) {
  // The bytes before the cut move up to close it, last first.
  for (size_t i = from; i-- > 0;)
    Data[(Head + i + length) % Capacity] = Data[(Head + i) % Capacity];
  Drop(length);
}

size_t SendQueue::Ring::LineLength(size_t from) const {
  // Every stored line ends with its line feed, so the search always ends.
  size_t start = (Head + from) % Capacity;
  // Searches up to the physical end of the buffer first, then from its start for a line that
  // wraps. `from` must be the start of a stored line, so callers check Used beforehand.
  size_t first = std::min(Used - from, Capacity - start);
  if (const void* end = std::memchr(Data + start, '\n', first))
    return static_cast<size_t>(static_cast<const char*>(end) - (Data + start)) + 1;
  const void* end = std::memchr(Data, '\n', Used - from - first);
  return first + static_cast<size_t>(static_cast<const char*>(end) - Data) + 1;
}

void SendQueue::Ring::Copy(size_t from, size_t length, char* out) const {
  size_t start = (Head + from) % Capacity;
  size_t first = std::min(length, Capacity - start);
  std::memcpy(out, Data + start, first);
  std::memcpy(out + first, Data, length - first);
}

void SendQueue::Ring::Drop(size_t length) {
  Head = (Head + length) % Capacity;
  Used -= length;
  // Starting over at offset 0 keeps the next lines in one piece; the ring would also work without
  // it.
  if (Used == 0) Head = 0;
}

const char* LineKindName(LineKind kind) {
  // Indexed by the enum value, so the order must match LineKind.
  static const char* const kNames[kLineKinds] = {"protocol", "reply", "alert", "feed", "report"};
  return kNames[static_cast<int>(kind)];
}

void SendQueue::SetFeedRules(int64_t maxAgeMs, size_t joinedChars) {
  MutexLock<Mutex> guard(lock_);
  maxAgeMs_ = maxAgeMs;
  joinedChars_ = joinedChars;
}

void SendQueue::Create(size_t capacity) {
  // Comes before the guard because Destroy() takes lock_ itself. Pushes that arrive between the
  // two are refused.
  Destroy();
  MutexLock<Mutex> guard(lock_);
  for (int kind = 0; kind < kLineKinds; ++kind) {
    size_t size = kind == static_cast<int>(LineKind::Protocol) ? kUrgentCapacity : capacity;
    lanes_[kind].Data = static_cast<char*>(BroxAlloc(size));
    lanes_[kind].Capacity = size;
  }
}

void SendQueue::Destroy() {
  MutexLock<Mutex> guard(lock_);
  for (int kind = 0; kind < kLineKinds; ++kind) {
    BroxFree(lanes_[kind].Data);
    lanes_[kind] = Ring{};
    dropped_[kind] = 0;
    joined_[kind] = 0;
    aged_[kind] = 0;
  }
  fullSince_ = 0;
  lastSpeaker_ = kNobody;
  replyRun_ = 0;
  alertOvertook_ = false;
}

bool SendQueue::Push(const char* line, size_t length, LineKind kind, bool* halfFull,
                     ReplyOrigin origin, int64_t nowMs) {
  if (IsAged(static_cast<int>(kind)) && nowMs < 0) nowMs = NowMs();  // outside the lock
  MutexLock<Mutex> guard(lock_);
  Ring& ring = lanes_[static_cast<int>(kind)];
  char stamp[kStampChars + 1] = "";
  size_t stampLength = 0;
  if (IsAged(static_cast<int>(kind))) {
    WriteHex(stamp, static_cast<uint64_t>(nowMs), kStampChars);
    stampLength = kStampChars;
  } else if (kind == LineKind::Reply) {
    uint32_t mark = origin.First ? kNobody : std::min(origin.Speaker, kNobody - 1);
    WriteHex(stamp, mark, kSpeakerChars);
    stampLength = kSpeakerChars;
  }
  bool put = kind == LineKind::Reply && origin.First
                 ? ring.PutFirst(stamp, stampLength, line, length)
                 : ring.Put(stamp, stampLength, line, length);
  if (halfFull) *halfFull = ring.Used > ring.Capacity / 2;
  if (put) return true;
  ++dropped_[static_cast<int>(kind)];
  if (kind != LineKind::Protocol && fullSince_ == 0) fullSince_ = nowMs >= 0 ? nowMs : NowMs();
  return false;
}

// Only looks, so the caller decides whether the line goes. The lengths and the stamp are set even
// when the line is too long for `room`, which lets TakeAged() drop an old line it cannot hold.
bool SendQueue::PeekAged(const Ring& ring, size_t from, char* out, size_t room, size_t* length,
                         size_t* stored, int64_t* stampMs) {
  *stored = ring.LineLength(from);
  *length = *stored > kStampChars ? *stored - kStampChars : *stored;
  *stampMs = 0;
  if (*stored <= kStampChars) return false;
  char stamp[kStampChars];
  ring.Copy(from, kStampChars, stamp);
  *stampMs = ParseStamp(stamp);
  if (*length > room) return false;
  ring.Copy(from + kStampChars, *length, out);
  return true;
}

size_t SendQueue::TakeAged(int kind, char* out, size_t room, int64_t nowMs) {
  Ring& ring = lanes_[kind];
  char line[kLongestStored];
  size_t length, stored;
  int64_t stamp;
  if (maxAgeMs_ > 0 && kind != static_cast<int>(LineKind::Alert)) {
    // Old lines to the same channels go, and one line in their place says
    // how many did; an alert is never left out.
    size_t left = 0;
    char head[kLongestStored];
    size_t headLength = 0;
    while (ring.Used > 0) {
      bool fits = PeekAged(ring, 0, line, sizeof line, &length, &stored, &stamp);
      if (nowMs - stamp <= maxAgeMs_) break;
      size_t lineHead = fits ? HeadLength(line, length - 1) : 0;
      if (left > 0 && (lineHead != headLength || std::memcmp(line, head, lineHead) != 0)) break;
      if (left == 0) {
        std::memcpy(head, line, lineHead);
        headLength = lineHead;
      }
      ring.Drop(stored);
      ++left;
      ++aged_[kind];
    }
    if (left > 0 && headLength > 0) {
      char note[kLongestStored + 128];
      int n = std::snprintf(note, sizeof note, "%.*s[%zu %s line%s older than %lld s left out]\n",
                            static_cast<int>(headLength), head, left,
                            LineKindName(static_cast<LineKind>(kind)), left == 1 ? "" : "s",
                            static_cast<long long>(maxAgeMs_ / 1000));
      size_t noteLength = n > 0 ? static_cast<size_t>(n) : 0;
      if (noteLength > 0 && noteLength <= room && noteLength <= kLongestStored) {
        std::memcpy(out, note, noteLength);
        return noteLength;
      }
    }
  }
  if (ring.Used == 0 || !PeekAged(ring, 0, out, room, &length, &stored, &stamp)) return 0;
  ring.Drop(stored);
  size_t head = HeadLength(out, length - 1);
  if (joinedChars_ == 0 || head == 0) return length;
  // Behind: the lines after it to the same channels share its line.
  size_t used = length - 1;
  while (ring.Used > 0) {
    size_t nextLength, nextStored;
    int64_t nextStamp;
    if (!PeekAged(ring, 0, line, sizeof line, &nextLength, &nextStored, &nextStamp)) break;
    if (HeadLength(line, nextLength - 1) != head || std::memcmp(line, out, head) != 0) break;
    size_t text = nextLength - 1 - head;
    if (used + 3 + text > joinedChars_ || used + 3 + text + 1 > room) break;
    std::memcpy(out + used, " | ", 3);
    std::memcpy(out + used + 3, line + head, text);
    used += 3 + text;
    ring.Drop(nextStored);
    ++joined_[kind];
  }
  out[used++] = '\n';
  return used;
}

void SendQueue::NextReply(size_t* from, size_t* stored, uint32_t* speaker) {
  const Ring& ring = lanes_[static_cast<int>(LineKind::Reply)];
  auto speakerAt = [&](size_t at, size_t length) -> uint32_t {
    if (length <= kSpeakerChars) return 0;
    char mark[kSpeakerChars];
    ring.Copy(at, kSpeakerChars, mark);
    return static_cast<uint32_t>(ParseHex(mark, kSpeakerChars));
  };
  // The waiting lines of the speaker served last stand at the front; the
  // first line after them is another speaker's turn.
  *from = 0;
  *stored = ring.LineLength(0);
  *speaker = speakerAt(0, *stored);
  if (*speaker == kNobody) return;
  for (size_t at = *stored; *speaker == lastSpeaker_ && at < ring.Used;) {
    size_t next = ring.LineLength(at);
    uint32_t other = speakerAt(at, next);
    if (other != lastSpeaker_) {
      *from = at;
      *stored = next;
      *speaker = other;
      return;
    }
    at += next;
  }
}

size_t SendQueue::TakeReplyAt(size_t from, size_t stored, uint32_t speaker, char* out,
                              size_t room) {
  Ring& ring = lanes_[static_cast<int>(LineKind::Reply)];
  const size_t mark = std::min(stored, kSpeakerChars);
  const size_t length = stored - mark;
  if (length > room) return 0;
  ring.Copy(from + mark, length, out);
  ring.Cut(from, stored);
  alertOvertook_ = false;
  if (speaker == kNobody) return length;  // nobody's turn
  replyRun_ = speaker == lastSpeaker_ ? replyRun_ + 1 : 1;
  if (ring.Used == 0) {
    // Every answer is out: whoever asks next is first in turn.
    replyRun_ = 0;
    lastSpeaker_ = kNobody;
    return length;
  }
  lastSpeaker_ = speaker;
  return length;
}

size_t SendQueue::Take(char* out, size_t room, size_t maxLines, bool urgentOnly, LineKind lowest) {
  MutexLock<Mutex> guard(lock_);
  size_t copied = 0;
  size_t lines = 0;
  const int64_t now = NowMs();
  bool yielded = false;  // a long answer let a line of a lower kind go first
  size_t yieldedAt = 0;
  for (int kind = 0; kind < kLineKinds; ++kind) {
    if (urgentOnly && kind != static_cast<int>(LineKind::Protocol)) break;
    if (kind > static_cast<int>(lowest)) break;
    Ring* ring = &lanes_[kind];
    if (IsAged(kind)) {
      if (maxLines == SIZE_MAX) {
        // Unpaced: nothing falls behind, the lines go as they are.
        size_t length, stored;
        int64_t stamp;
        while (ring->Used > 0 &&
               PeekAged(*ring, 0, out + copied, room - copied, &length, &stored, &stamp)) {
          ring->Drop(stored);
          copied += length;
        }
        if (ring->Used > 0) break;
        continue;
      }
      while (ring->Used > 0 && lines < maxLines) {
        size_t got = TakeAged(kind, out + copied, room - copied, now);
        if (got == 0) break;
        copied += got;
        ++lines;
      }
      if (lines >= maxLines || ring->Used > 0) break;
      continue;
    }
    if (kind == static_cast<int>(LineKind::Reply)) {
      // An alert that has waited too long goes before the next reply, though
      // never two in a row ahead of one.
      if (maxLines != SIZE_MAX && ring->Used > 0 && lines < maxLines && AlertOverdue(now)) {
        size_t got = TakeAged(static_cast<int>(LineKind::Alert), out + copied, room - copied, now);
        if (got > 0) {
          copied += got;
          ++lines;
          alertOvertook_ = true;
          if (lines >= maxLines) break;
        }
      }
      // Paced, the speakers take turns, and one speaker's long answer takes
      // turns with the lines of the lower kinds too; unpaced, the lines go in
      // order.
      while (ring->Used > 0 && lines < maxLines) {
        size_t got = 0;
        if (maxLines != SIZE_MAX) {
          size_t from, stored;
          uint32_t speaker;
          NextReply(&from, &stored, &speaker);
          if (!yielded && GivesWay(speaker)) {
            yielded = true;
            break;
          }
          got = TakeReplyAt(from, stored, speaker, out + copied, room - copied);
        } else {
          size_t stored = ring->LineLength(0);
          if (stored >= kSpeakerChars && copied + stored - kSpeakerChars <= room) {
            got = stored - kSpeakerChars;
            ring->Copy(kSpeakerChars, got, out + copied);
            ring->Drop(stored);
          }
        }
        if (got == 0) break;
        copied += got;
        if (maxLines != SIZE_MAX) ++lines;
      }
      if (yielded) {
        yieldedAt = copied;
        continue;
      }
      if (lines >= maxLines || ring->Used > 0) break;
      continue;
    }
    if (maxLines == SIZE_MAX && ring->Used > 0 && copied < room) {
      // Any number of lines: one copy, then back to the last whole line.
      size_t length = std::min(ring->Used, room - copied);
      ring->Copy(0, length, out + copied);
      const void* end = memrchr(out + copied, '\n', length);
      if (!end) break;  // the first line does not fit: nothing of a lower kind passes it
      length = static_cast<size_t>(static_cast<const char*>(end) - (out + copied)) + 1;
      ring->Drop(length);
      copied += length;
      if (ring->Used > 0) break;  // room is used up
      continue;
    }
    while (ring->Used > 0 && lines < maxLines) {
      size_t length = ring->LineLength(0);
      if (copied + length > room) break;
      ring->Copy(0, length, out + copied);
      ring->Drop(length);
      copied += length;
      ++lines;
    }
    if (lines >= maxLines) break;
  }
  if (yielded) {
    if (copied > yieldedAt) {
      replyRun_ = kLongReplyLines - 1;  // one more of his lines, then the lower kinds again
    } else if (lines < maxLines && lowest > LineKind::Reply) {
      // Nothing of a lower kind went after all: his line goes.
      size_t from, stored;
      uint32_t speaker;
      NextReply(&from, &stored, &speaker);
      copied += TakeReplyAt(from, stored, speaker, out + copied, room - copied);
    }
  }
  if (fullSince_ != 0) {
    bool below = true;
    for (int kind = 1; kind < kLineKinds; ++kind)
      below = below && lanes_[kind].Used <= lanes_[kind].Capacity / 2;
    if (below) fullSince_ = 0;
  }
  return copied;
}

size_t SendQueue::TakeAll(char* out, size_t room) {
  MutexLock<Mutex> guard(lock_);
  size_t copied = 0;
  for (int kind = 1; kind < kLineKinds; ++kind) {
    Ring& ring = lanes_[kind];
    while (ring.Used > 0) {
      size_t length = ring.LineLength(0);
      size_t stored = length;
      size_t from = 0;
      const size_t mark = MarkChars(kind);
      if (mark > 0 && length > mark) {
        from = mark;
        length -= mark;
      }
      if (out && copied + length <= room) {
        ring.Copy(from, length, out + copied);
        copied += length;
      }
      ring.Drop(stored);
    }
  }
  Ring& urgent = lanes_[static_cast<int>(LineKind::Protocol)];
  if (urgent.Used > 0) urgent.Drop(urgent.Used);
  fullSince_ = 0;
  return copied;
}

bool SendQueue::GivesWay(uint32_t speaker) const {
  return speaker == lastSpeaker_ && speaker != kNobody && replyRun_ >= kLongReplyLines &&
         LowerWaiting();
}

bool SendQueue::AlertOverdue(int64_t nowMs) const {
  const Ring& alerts = lanes_[static_cast<int>(LineKind::Alert)];
  if (alertOvertook_ || alerts.Used <= kStampChars) return false;
  char stamp[kStampChars];
  alerts.Copy(0, kStampChars, stamp);
  return nowMs - ParseStamp(stamp) > kAlertWaitMs;
}

bool SendQueue::ReplyDue() {
  MutexLock<Mutex> guard(lock_);
  if (lanes_[static_cast<int>(LineKind::Protocol)].Used > 0) return true;
  if (lanes_[static_cast<int>(LineKind::Reply)].Used == 0) return false;
  if (AlertOverdue(NowMs())) return true;
  size_t from, stored;
  uint32_t speaker;
  NextReply(&from, &stored, &speaker);
  return !GivesWay(speaker);
}

bool SendQueue::LowerWaiting() const {
  for (int kind = static_cast<int>(LineKind::Alert); kind < kLineKinds; ++kind)
    if (lanes_[kind].Used > 0) return true;
  return false;
}

bool SendQueue::HasUrgent() {
  MutexLock<Mutex> guard(lock_);
  return lanes_[static_cast<int>(LineKind::Protocol)].Used > 0;
}

bool SendQueue::Empty() {
  MutexLock<Mutex> guard(lock_);
  for (const Ring& ring : lanes_)
    if (ring.Used > 0) return false;
  return true;
}

bool SendQueue::Waiting(LineKind kind) {
  MutexLock<Mutex> guard(lock_);
  for (int k = 0; k <= static_cast<int>(kind); ++k)
    if (lanes_[k].Used > 0) return true;
  return false;
}

void SendQueue::Discard(LineKind kind) {
  MutexLock<Mutex> guard(lock_);
  Ring& ring = lanes_[static_cast<int>(kind)];
  if (ring.Used > 0) ring.Drop(ring.Used);
}

size_t SendQueue::BytesWaiting() {
  MutexLock<Mutex> guard(lock_);
  size_t bytes = 0;
  // Includes stamps and line feeds, so it can exceed what Take() will deliver.
  for (const Ring& ring : lanes_) bytes += ring.Used;
  return bytes;
}

size_t SendQueue::TakeDropped(size_t* byKind) {
  MutexLock<Mutex> guard(lock_);
  size_t dropped = 0;
  for (int kind = 0; kind < kLineKinds; ++kind) {
    dropped += dropped_[kind];
    // Added to the caller's array, which therefore has to start out initialised.
    if (byKind) byKind[kind] += dropped_[kind];
    dropped_[kind] = 0;
  }
  return dropped;
}

void SendQueue::TakeFeedCounts(size_t* joinedByKind, size_t* agedByKind) {
  MutexLock<Mutex> guard(lock_);
  for (int kind = 0; kind < kLineKinds; ++kind) {
    if (joinedByKind) joinedByKind[kind] += joined_[kind];
    if (agedByKind) agedByKind[kind] += aged_[kind];
    joined_[kind] = 0;
    aged_[kind] = 0;
  }
}

int64_t SendQueue::FullSinceMs() {
  MutexLock<Mutex> guard(lock_);
  return fullSince_;
}

int64_t Pacer::WaitMs(int64_t nowMs, int64_t reserveMs) const {
  if (LineTime <= 0) return 0;
  int64_t ahead = std::max(ClockMs, nowMs) - nowMs;
  const int64_t allowed = std::max<int64_t>(BurstTime - reserveMs, 0);
  return ahead > allowed ? ahead - allowed : 0;
}

int64_t Pacer::ReplyReserveMs() const {
  int64_t cost = LineTime + (BytesPerSecond > 0 ? 240 * 1000 / BytesPerSecond : 0);
  return std::min<int64_t>(cost, BurstTime / 2);
}

void Pacer::Charge(int64_t nowMs, size_t length) {
  if (LineTime <= 0) return;
  int64_t cost = LineTime;
  // With 2000, 120 and 10000, a 60-byte line costs 2000 + 500 = 2500 ms. After four at once the
  // clock is 10000 ahead and a fifth may go; then WaitMs() gives 2500.
  if (BytesPerSecond > 0) cost += static_cast<int64_t>(length) * 1000 / BytesPerSecond;
  ClockMs = std::max(ClockMs, nowMs) + cost;
}

}  // namespace brox
