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

void SendQueue::Create(size_t capacity) {
  Destroy();
  MutexLock<Mutex> guard(lock_);
  normal_.Data = static_cast<char*>(BroxAlloc(capacity));
  normal_.Capacity = capacity;
  urgent_.Data = static_cast<char*>(BroxAlloc(kUrgentCapacity));
  urgent_.Capacity = kUrgentCapacity;
}

void SendQueue::Destroy() {
  MutexLock<Mutex> guard(lock_);
  for (Ring* ring : {&normal_, &urgent_}) {
    BroxFree(ring->Data);
    *ring = Ring{};
  }
  dropped_ = 0;
  fullSince_ = 0;
}

bool SendQueue::Push(const char* line, size_t length, bool urgent, bool* halfFull) {
  MutexLock<Mutex> guard(lock_);
  Ring& ring = urgent ? urgent_ : normal_;
  bool put = ring.Put(line, length);
  if (halfFull) *halfFull = ring.Used > ring.Capacity / 2;
  if (put) return true;
  ++dropped_;
  if (!urgent && fullSince_ == 0) fullSince_ = NowMs();
  return false;
}

size_t SendQueue::Take(char* out, size_t room, size_t maxLines, bool urgentOnly) {
  MutexLock<Mutex> guard(lock_);
  size_t copied = 0;
  size_t lines = 0;
  for (Ring* ring : {&urgent_, &normal_}) {
    if (urgentOnly && ring == &normal_) break;
    if (maxLines == SIZE_MAX && ring->Used > 0 && copied < room) {
      // Any number of lines: one copy, then back to the last whole line.
      size_t length = std::min(ring->Used, room - copied);
      ring->Copy(0, length, out + copied);
      const void* end = memrchr(out + copied, '\n', length);
      if (!end) continue;  // the first line does not fit
      length = static_cast<size_t>(static_cast<const char*>(end) - (out + copied)) + 1;
      ring->Drop(length);
      copied += length;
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
  }
  if (fullSince_ != 0 && normal_.Used <= normal_.Capacity / 2) fullSince_ = 0;
  return copied;
}

size_t SendQueue::TakeAll(char* out, size_t room) {
  MutexLock<Mutex> guard(lock_);
  size_t copied = 0;
  while (normal_.Used > 0) {
    size_t length = normal_.LineLength(0);
    if (out && copied + length <= room) {
      normal_.Copy(0, length, out + copied);
      copied += length;
    }
    normal_.Drop(length);
  }
  if (urgent_.Used > 0) urgent_.Drop(urgent_.Used);
  fullSince_ = 0;
  return copied;
}

bool SendQueue::HasUrgent() {
  MutexLock<Mutex> guard(lock_);
  return urgent_.Used > 0;
}

bool SendQueue::Empty() {
  MutexLock<Mutex> guard(lock_);
  return urgent_.Used == 0 && normal_.Used == 0;
}

size_t SendQueue::BytesWaiting() {
  MutexLock<Mutex> guard(lock_);
  return urgent_.Used + normal_.Used;
}

size_t SendQueue::TakeDropped() {
  MutexLock<Mutex> guard(lock_);
  size_t dropped = dropped_;
  dropped_ = 0;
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
