/*
 * Turns an identifier and a sequence number into the ten bytes of a probe, and matches received
 * datagrams back to it. ParseProbeReply checks the outer IP header, then splits by ICMP type: an
 * echo reply is matched by its sender and identifier, an error by the request it quotes, whose IP
 * header passes the same IpHeaderLength check. Nothing is kept between calls.
 */
#include "icmp_packet.h"

#include <cstring>

namespace broxtrace {
namespace {

constexpr size_t kIpMinHeaderBytes = 20;
constexpr size_t kIcmpHeaderBytes = 8;
constexpr uint8_t kProtocolIcmp = 1;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadAddress(const uint8_t* p) {
  uint32_t value;  // kept in network order, as the socket API uses it
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Length of the IPv4 header at `p` when it is sound and fits in `length`
// bytes; 0 otherwise.
size_t IpHeaderLength(const uint8_t* p, size_t length) {
  if (length < kIpMinHeaderBytes) return 0;
  if ((p[0] >> 4) != 4) return 0;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Rejecting
  // less than 20 below lets callers read the fixed fields up to offset 19 without another length
  // test.
  const size_t headerBytes = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (headerBytes < kIpMinHeaderBytes || headerBytes > length) return 0;
  return headerBytes;
}

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  // Written as i + 1 < length because length - 1 would wrap for an empty buffer.
  for (; i + 1 < length; i += 2) sum += Read16(data + i);
  if (i < length) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t out[kEchoRequestBytes]) {
  out[0] = kIcmpEchoRequest;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  out[4] = static_cast<uint8_t>(identifier >> 8);
  out[5] = static_cast<uint8_t>(identifier);
  out[6] = static_cast<uint8_t>(sequence >> 8);
  out[7] = static_cast<uint8_t>(sequence);
  out[8] = 'x';
  out[9] = 'x';
  // The checksum field must still be zero here, since it is among the summed bytes. Identifier
  // 0x1234 with sequence 0 sums to 0x0800 + 0x1234 + 0x7878 = 0x92ac, so 0x6d53 is stored.
  const uint16_t checksum = InternetChecksum(out, kEchoRequestBytes);
  out[2] = static_cast<uint8_t>(checksum >> 8);
  out[3] = static_cast<uint8_t>(checksum);
}

bool ParseProbeReply(const uint8_t* data, size_t length, uint16_t identifier, uint32_t destination,
                     ProbeReply* out) {
  if (data == nullptr) return false;
  const size_t ipBytes = IpHeaderLength(data, length);
  if (ipBytes == 0 || data[9] != kProtocolIcmp) return false;
  const uint8_t* icmp = data + ipBytes;
  const size_t icmpBytes = length - ipBytes;
  if (icmpBytes < kIcmpHeaderBytes) return false;
  const uint32_t source = ReadAddress(data + 12);
  const uint8_t type = icmp[0];

  if (type == kIcmpEchoReply) {
    if (source != destination || Read16(icmp + 4) != identifier) return false;
    *out = ProbeReply{ReplyKind::kEchoReply, Read16(icmp + 6), source, data[8]};
    return true;
  }
  if (type != kIcmpTimeExceeded && type != kIcmpDestinationUnreachable) return false;

  // The error quotes the IP header of our request and at least the first
  // eight bytes behind it: the echo request's header.
  const uint8_t* quoted = icmp + kIcmpHeaderBytes;
  const size_t quotedBytes = icmpBytes - kIcmpHeaderBytes;
  const size_t quotedIpBytes = IpHeaderLength(quoted, quotedBytes);
  if (quotedIpBytes == 0 || quoted[9] != kProtocolIcmp) return false;
  // An error may come from any router on the way, so its own source cannot be compared with the
  // target; the quoted destination at offset 16 can.
  if (ReadAddress(quoted + 16) != destination) return false;
  if (quotedBytes - quotedIpBytes < kIcmpHeaderBytes) return false;
  const uint8_t* request = quoted + quotedIpBytes;
  if (request[0] != kIcmpEchoRequest || request[1] != 0) return false;
  if (Read16(request + 4) != identifier) return false;
  const ReplyKind kind =
      type == kIcmpTimeExceeded ? ReplyKind::kTimeExceeded : ReplyKind::kUnreachable;
  *out = ProbeReply{kind, Read16(request + 6), source, data[8]};
  return true;
}

}  // namespace broxtrace
