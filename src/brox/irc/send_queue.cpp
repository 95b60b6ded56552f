#include "irc/send_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime/heap.h"

namespace brox {
namespace {

constexpr size_t kUrgentCapacity = 4096;

}  // namespace

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SendQueue::Ring::Put(const char* line, size_t length) {
  if (!Data || Used + length + 1 > Capacity) return false;
  size_t tail = (Head + Used) % Capacity;
  size_t first = std::min(length, Capacity - tail);
  std::memcpy(Data + tail, line, first);
  std::memcpy(Data, line + first, length - first);
  Data[(tail + length) % Capacity] = '\n';
  Used += length + 1;
  return true;
}

size_t SendQueue::Ring::LineLength(size_t from) const {
  // Every stored line ends with its line feed, so the search always ends.
  size_t start = (Head + from) % Capacity;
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
  if (Used == 0) Head = 0;
}

const char* LineKindName(LineKind kind) {
  static const char* const kNames[kLineKinds] = {"protocol", "reply", "alert", "feed", "report"};
  return kNames[static_cast<int>(kind)];
}

void SendQueue::Create(size_t capacity) {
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
  }
  fullSince_ = 0;
}

bool SendQueue::Push(const char* line, size_t length, LineKind kind, bool* halfFull) {
  MutexLock<Mutex> guard(lock_);
  Ring& ring = lanes_[static_cast<int>(kind)];
  bool put = ring.Put(line, length);
  if (halfFull) *halfFull = ring.Used > ring.Capacity / 2;
  if (put) return true;
  ++dropped_[static_cast<int>(kind)];
  if (kind != LineKind::Protocol && fullSince_ == 0) fullSince_ = NowMs();
  return false;
}

size_t SendQueue::Take(char* out, size_t room, size_t maxLines, bool urgentOnly) {
  MutexLock<Mutex> guard(lock_);
  size_t copied = 0;
  size_t lines = 0;
  for (int kind = 0; kind < kLineKinds; ++kind) {
    if (urgentOnly && kind != static_cast<int>(LineKind::Protocol)) break;
    Ring* ring = &lanes_[kind];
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
      if (out && copied + length <= room) {
        ring.Copy(0, length, out + copied);
        copied += length;
      }
      ring.Drop(length);
    }
  }
  Ring& urgent = lanes_[static_cast<int>(LineKind::Protocol)];
  if (urgent.Used > 0) urgent.Drop(urgent.Used);
  fullSince_ = 0;
  return copied;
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
  for (const Ring& ring : lanes_) bytes += ring.Used;
  return bytes;
}

size_t SendQueue::TakeDropped(size_t* byKind) {
  MutexLock<Mutex> guard(lock_);
  size_t dropped = 0;
  for (int kind = 0; kind < kLineKinds; ++kind) {
    dropped += dropped_[kind];
    if (byKind) byKind[kind] += dropped_[kind];
    dropped_[kind] = 0;
  }
  return dropped;
}

int64_t SendQueue::FullSinceMs() {
  MutexLock<Mutex> guard(lock_);
  return fullSince_;
}

int64_t Pacer::WaitMs(int64_t nowMs) const {
  if (LineTime <= 0) return 0;
  int64_t ahead = std::max(ClockMs, nowMs) - nowMs;
  return ahead > BurstTime ? ahead - BurstTime : 0;
}

void Pacer::Charge(int64_t nowMs, size_t length) {
  if (LineTime <= 0) return;
  int64_t cost = LineTime;
  if (BytesPerSecond > 0) cost += static_cast<int64_t>(length) * 1000 / BytesPerSecond;
  ClockMs = std::max(ClockMs, nowMs) + cost;
}

}  // namespace brox
