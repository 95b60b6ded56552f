// ICMP packets of a route trace: the echo request we send and the parser that
// decides whether a received datagram answers one of our probes.
//
// Everything here is pure computation on byte buffers (no sockets), so it can
// be tested and fuzzed directly. Addresses are IPv4 in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace broxtrace {

constexpr size_t kEchoRequestBytes = 10;  // 8-byte ICMP header and the payload "xx"
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;

// Internet checksum (RFC 1071) of `length` bytes: the one's-complement sum of
// the 16-bit big-endian words (an odd last byte is padded with zero), carries
// folded, complemented. Returned in host order.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

// Writes the 10-byte echo request: type 8, code 0, checksum, identifier,
// sequence number (all in network order), payload "xx".
void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t out[kEchoRequestBytes]);

enum class ReplyKind { kEchoReply, kTimeExceeded, kUnreachable };

struct ProbeReply {
  ReplyKind kind;
  uint16_t sequence;  // sequence number of the probe answered
  uint32_t source;    // source address in the reply's IP header
  uint8_t ttl;        // time-to-live left in the reply's IP header
};

// Parses one datagram as a raw IPv4 ICMP socket delivers it (IP header
// first). Returns true only for an answer to one of this trace's probes:
// - an echo reply from `destination` carrying `identifier`;
// - a Time Exceeded or Destination Unreachable whose quoted datagram is an
//   ICMP echo request to `destination` carrying `identifier`.
// Every length is checked before it is read: a datagram shorter than the
// headers it claims, or with a bad IP header length, is not an answer.
// `out` is written only when the result is true.
bool ParseProbeReply(const uint8_t* data, size_t length, uint16_t identifier, uint32_t destination,
                     ProbeReply* out);

}  // namespace broxtrace
