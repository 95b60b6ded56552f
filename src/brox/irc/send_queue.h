// The outbound side of the IRC link: a byte-bounded queue of whole lines that
// any thread fills and the link thread empties, and the pacing rule that says
// when the next line may go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread_annotations.h"

namespace brox {

// What a line is, highest priority first. Protocol lines (PONG, our
// keep-alive PING, registration) are not paced (though charged to the
// pacing clock, as the server counts them); the others go at the paced rate,
// each kind only when no line of a higher kind waits (but for a long answer,
// which takes turns with the lower kinds, and an alert that has waited
// several seconds, which takes turns with the replies).
enum class LineKind {
  Protocol,  // PONG, keep-alive PING, registration
  Reply,     // answers to people: command replies, refusals, notices; other raw lines
  Alert,     // the administrators' alerts: addresses and nodes, database trouble,
             // the game result, warnings
  Feed,      // the ordinary feed: joins, leaves, chat, map changes
  Report,    // kill and purchase reports
};
constexpr int kLineKinds = 5;
// "protocol", "reply", "alert", "feed", "report".
const char* LineKindName(LineKind kind);

// Whom a reply answers, so that one speaker's long answer holds back only his
// own later ones: replies of different speakers take turns line by line,
// while each speaker's own lines keep their order. Speaker 0 is nobody in
// particular (a line not sent for a command). `First` puts the line ahead of
// every waiting reply, to go next whoever's turn it is (a short answer that
// must not wait, such as the notice that a speaker's commands are dropped).
struct ReplyOrigin {
  uint32_t Speaker = 0;
  bool First = false;
};

// Lines waiting for the link thread, each stored with its line feed, oldest
// first, in one lane per kind with its own bound. Thread-safe: every member
// takes the queue's own lock, a leaf lock held only for a copy; callers may
// hold IrcLock (lock order: IrcLock before the queue's lock).
class SendQueue {
 public:
  // Rules for the lanes once they fall behind: a feed or report line older
  // than `maxAgeMs` (0: no limit) is left out, and in its place one line to
  // the same channels says how many of that kind were; consecutive alert,
  // feed or report lines to the same channels are joined with " | " into one
  // of at most `joinedChars` characters (0: never joined). An alert is never
  // left out, and replies are never touched.
  void SetFeedRules(int64_t maxAgeMs, size_t joinedChars);

  // Allocates `capacity` bytes for each paced lane (private heap) and a small
  // lane for protocol lines. Any earlier contents are freed.
  void Create(size_t capacity);
  // Frees every lane; pushes afterwards are refused.
  void Destroy();

  // Appends `line` (without its line feed; the queue adds one) to the lane of
  // `kind`. Refused, and counted as dropped for that kind, when the lane has
  // no room or the queue was destroyed. `*halfFull` (when given) says
  // whether the lane is now more than half full, so the caller knows to wake
  // the link thread early. `origin` places a reply among the others.
  // `nowMs` is NowMs() when the caller has read it already (-1: not yet).
  bool Push(const char* line, size_t length, LineKind kind, bool* halfFull = nullptr,
            ReplyOrigin origin = {}, int64_t nowMs = -1);

  // Copies whole waiting lines (line feeds included) into `out`, protocol
  // lines first, then by kind (replies taking turns by speaker while paced),
  // and removes them: at most `maxLines` lines and
  // `room` bytes, but always the first line when it fits. `urgentOnly` takes
  // protocol lines only, and no line of a kind below `lowest` is taken.
  // Returns the bytes copied (0: nothing waiting that fits).
  size_t Take(char* out, size_t room, size_t maxLines, bool urgentOnly,
              LineKind lowest = LineKind::Report);

  // Removes every waiting line; copies the paced ones (line feeds included,
  // by kind, each kind in order) into `out` as far as `room` allows, whole
  // lines only. Returns the bytes copied. Protocol lines are dropped.
  size_t TakeAll(char* out, size_t room);

  bool HasUrgent();
  bool Empty();
  // Whether a line of `kind` or a higher kind waits.
  bool Waiting(LineKind kind);
  // Whether a protocol line or a reply waits that a take down to replies
  // only would give: not a long answer's line that is to give way to a
  // waiting line of a lower kind.
  bool ReplyDue();
  // Drops the waiting lines of `kind` (not counted as refused).
  void Discard(LineKind kind);
  size_t BytesWaiting();

  // Lines refused since the last call (in all; `byKind`, when given, gets
  // them per kind), and since when a paced lane has been full (0 when none
  // is: a lane counts as full from its first refusal until every lane has
  // drained to half its capacity).
  size_t TakeDropped(size_t* byKind = nullptr);
  int64_t FullSinceMs();
  // Alert, feed and report lines joined into an earlier one, and lines left out for
  // their age, since the last call (added to the counts given, by kind).
  void TakeFeedCounts(size_t* joinedByKind, size_t* agedByKind);

 private:
  struct Ring {
    char* Data = nullptr;
    size_t Capacity = 0;
    size_t Head = 0;  // offset of the oldest byte
    size_t Used = 0;

    bool Put(const char* stamp, size_t stampLength, const char* line, size_t length);
    // The same line put in front of every waiting one.
    bool PutFirst(const char* stamp, size_t stampLength, const char* line, size_t length);
    // Removes the `length` bytes at Head+from, keeping the bytes before them.
    void Cut(size_t from, size_t length);
    size_t LineLength(size_t from) const;  // bytes of the line at Head+from, with its line feed
    void Copy(size_t from, size_t length, char* out) const;
    void Drop(size_t length);
  };

  // Takes one line of the alert, feed or report lane `kind` into `out` (stamp
  // removed), applying the rules above; returns the bytes copied.
  size_t TakeAged(int kind, char* out, size_t room, int64_t nowMs) REQUIRES(lock_);
  // Where the next reply stands (the reply lane is not empty): the first one
  // of a speaker other than the one served last, else the oldest.
  void NextReply(size_t* from, size_t* stored, uint32_t* speaker) REQUIRES(lock_);
  // Takes that reply into `out` (its speaker mark removed). Returns the bytes
  // copied (0: it does not fit).
  size_t TakeReplyAt(size_t from, size_t stored, uint32_t speaker, char* out, size_t room)
      REQUIRES(lock_);
  // Whether an alert, feed or report line waits.
  bool LowerWaiting() const REQUIRES(lock_);
  // Whether the next reply, of `speaker`, is a line of a long answer that
  // gives way to a waiting line of a lower kind.
  bool GivesWay(uint32_t speaker) const REQUIRES(lock_);
  // Whether the oldest alert has waited so long that it goes before the next
  // reply (not when an alert went ahead of replies just before).
  bool AlertOverdue(int64_t nowMs) const REQUIRES(lock_);
  // Copies the line at the front of `ring` (line feed included) without its
  // stamp into `out`; false when it does not fit. Sets `*stampMs`.
  static bool PeekAged(const Ring& ring, size_t from, char* out, size_t room, size_t* length,
                       size_t* stored, int64_t* stampMs);

  Mutex lock_;
  int64_t maxAgeMs_ GUARDED_BY(lock_) = 0;
  size_t joinedChars_ GUARDED_BY(lock_) = 0;
  size_t joined_[kLineKinds] GUARDED_BY(lock_) = {};
  size_t aged_[kLineKinds] GUARDED_BY(lock_) = {};
  Ring lanes_[kLineKinds] GUARDED_BY(lock_);  // by LineKind
  size_t dropped_[kLineKinds] GUARDED_BY(lock_) = {};
  int64_t fullSince_ GUARDED_BY(lock_) = 0;
  // The mark of a line put first, which is nobody's; as the speaker served
  // last, nobody yet (or since every answer went out).
  static constexpr uint32_t kNobody = 0xffffffffu;
  uint32_t lastSpeaker_ GUARDED_BY(lock_) = kNobody;  // the speaker of the reply taken last
  int replyRun_ GUARDED_BY(lock_) = 0;                // his lines taken in a row
  bool alertOvertook_ GUARDED_BY(lock_) = false;      // the last line: an alert ahead of replies
};

// The pacing rule of common clients (the servers' "fake lag"): every line
// costs LineTime ms plus one second per BytesPerSecond bytes of it, charged
// to a clock that never runs behind the wall clock; a line may go while that
// clock is at most BurstTime ms ahead. With the defaults (2000, 120, 10000)
// about five short lines go at once, then one every two seconds or so.
// LineTime 0 turns pacing off. Used by the link thread only.
struct Pacer {
  int LineTime = 0;
  int BytesPerSecond = 0;
  int BurstTime = 0;
  int64_t ClockMs = 0;

  // Milliseconds until the next line may go (0: now), or, with `reserveMs`,
  // a line that must leave that much of the burst unused.
  int64_t WaitMs(int64_t nowMs, int64_t reserveMs = 0) const;
  // The part of the burst kept for replies: the lower kinds go only while
  // the clock is this much less ahead, so that an answer to a person finds a
  // slot at once (or after a long line's extra cost). The cost of a line of
  // 240 bytes, at most half the burst.
  int64_t ReplyReserveMs() const;
  // Charges a line of `length` bytes sent at `nowMs`.
  void Charge(int64_t nowMs, size_t length);
};

// Milliseconds of a monotonic clock.
int64_t NowMs();

}  // namespace brox
