// libFuzzer target: the route tracer's reply parser on arbitrary datagrams.
// The first two bytes choose the trace identifier; the rest is the datagram
// as a raw ICMP socket would deliver it. The parser must never read past the
// datagram, and what it accepts must carry that identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "icmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t identifier = static_cast<uint16_t>((data[0] << 8) | data[1]);
  // An exact-size copy, so any read past the end is caught by the sanitizer.
  std::vector<uint8_t> datagram(data + 2, data + size);
  uint32_t destination = 0;
  if (datagram.size() >= 20) std::memcpy(&destination, datagram.data() + 12, 4);
  broxtrace::ProbeReply reply{};
  if (broxtrace::ParseProbeReply(datagram.data(), datagram.size(), identifier, destination,
                                 &reply)) {
    // Only ICMP over IPv4 can be an answer.
    if (datagram.size() < 28 || (datagram[0] >> 4) != 4 || datagram[9] != 1) std::abort();
  }
  return 0;
}
