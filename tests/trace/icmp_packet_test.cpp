// The probe packet and the reply parser: which datagrams count as answers to
// a trace's own probes, and that no length is trusted before it is checked.
#include "icmp_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace broxtrace {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kId = 0xbeef;
const uint32_t kDestination = inet_addr("198.19.0.7");
const uint32_t kRouter = inet_addr("198.18.3.2");
const uint32_t kTracer = inet_addr("198.18.0.1");

void Put32(Bytes& b, size_t at, uint32_t networkOrder) { std::memcpy(&b[at], &networkOrder, 4); }

// IPv4 header with `optionWords` 32-bit option words (IHL = 5 + optionWords).
Bytes IpHeader(uint32_t source, uint32_t destination, uint8_t protocol, int optionWords = 0,
               uint8_t ttl = 64) {
  Bytes h(20 + 4 * optionWords, 0);
  h[0] = static_cast<uint8_t>(0x40 | (5 + optionWords));
  h[8] = ttl;
  h[9] = protocol;
  Put32(h, 12, source);
  Put32(h, 16, destination);
  return h;
}

Bytes Icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t sequence) {
  return Bytes{type,
               code,
               0,
               0,
               static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id),
               static_cast<uint8_t>(sequence >> 8),
               static_cast<uint8_t>(sequence)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes EchoReply(uint32_t from, uint16_t id, uint16_t sequence) {
  return Cat({IpHeader(from, kTracer, 1), Icmp(kIcmpEchoReply, 0, id, sequence), Bytes{'x', 'x'}});
}

// An ICMP error from `from` quoting an echo request (id, sequence) to `quotedTo`.
Bytes ErrorQuoting(uint8_t type, uint32_t from, uint32_t quotedTo, uint16_t id, uint16_t sequence,
                   int outerOptions = 0, int innerOptions = 0) {
  return Cat({IpHeader(from, kTracer, 1, outerOptions), Icmp(type, 0, 0, 0),
              IpHeader(kTracer, quotedTo, 1, innerOptions, 1),
              Icmp(kIcmpEchoRequest, 0, id, sequence)});
}

TEST(InternetChecksum, MatchesTheRfc1071Example) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(InternetChecksum(words, sizeof words), static_cast<uint16_t>(~0xddf2));
  // An odd last byte is padded with zero.
  const uint8_t odd[] = {0x00, 0x01, 0xf2};
  EXPECT_EQ(InternetChecksum(odd, sizeof odd), static_cast<uint16_t>(~0xf201));
}

TEST(EchoRequest, HasTheTenByteLayoutAndAValidChecksum) {
  uint8_t packet[kEchoRequestBytes];
  BuildEchoRequest(0x1234, 7, packet);
  const uint8_t expected[] = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'x', 'x'};
  for (size_t i = 0; i < sizeof packet; ++i) {
    if (i == 2 || i == 3) continue;
    EXPECT_EQ(packet[i], expected[i]) << "byte " << i;
  }
  // A packet carrying its own checksum sums to zero.
  EXPECT_EQ(InternetChecksum(packet, sizeof packet), 0);
  // Carries are folded: all-ones identifier and sequence still check out.
  BuildEchoRequest(0xffff, 0xffff, packet);
  EXPECT_EQ(InternetChecksum(packet, sizeof packet), 0);
}

TEST(ParseProbeReply, AcceptsOnlyAnswersToThisTracesProbes) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool ours;
    ReplyKind kind;
    uint16_t sequence;
    uint32_t source;
  };
  const Case cases[] = {
      {"echo reply from the destination", EchoReply(kDestination, kId, 4), true,
       ReplyKind::kEchoReply, 4, kDestination},
      {"time exceeded quoting our request",
       ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 2), true,
       ReplyKind::kTimeExceeded, 2, kRouter},
      {"unreachable quoting our request",
       ErrorQuoting(kIcmpDestinationUnreachable, kRouter, kDestination, kId, 9), true,
       ReplyKind::kUnreachable, 9, kRouter},
      {"IP options on both headers",
       ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 59, 3, 2), true,
       ReplyKind::kTimeExceeded, 59, kRouter},
      {"echo reply of another identifier", EchoReply(kDestination, kId + 1, 4), false, {}, 0, 0},
      {"echo reply from another host", EchoReply(kRouter, kId, 4), false, {}, 0, 0},
      {"error quoting another identifier",
       ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId ^ 0x0100, 2),
       false,
       {},
       0,
       0},
      {"error quoting a request to another destination",
       ErrorQuoting(kIcmpTimeExceeded, kRouter, kRouter, kId, 2),
       false,
       {},
       0,
       0},
      {"our own echo request seen on loopback",
       Cat({IpHeader(kTracer, kDestination, 1), Icmp(kIcmpEchoRequest, 0, kId, 1),
            Bytes{'x', 'x'}}),
       false,
       {},
       0,
       0},
      {"other ICMP type (redirect)",
       ErrorQuoting(5, kRouter, kDestination, kId, 2),
       false,
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeReply reply{ReplyKind::kEchoReply, 0xaaaa, 0xaaaaaaaa, 0};
    EXPECT_EQ(ParseProbeReply(c.datagram.data(), c.datagram.size(), kId, kDestination, &reply),
              c.ours);
    if (c.ours) {
      EXPECT_EQ(reply.kind, c.kind);
      EXPECT_EQ(reply.sequence, c.sequence);
      EXPECT_EQ(reply.source, c.source);
      // The reply's own time-to-live (the distance back), not the quoted one.
      EXPECT_EQ(reply.ttl, 64);
    } else {
      EXPECT_EQ(reply.sequence, 0xaaaa) << "out written for a datagram that is not ours";
    }
  }
}

TEST(ParseProbeReply, RejectsQuotesOfOtherProtocolsAndMalformedQuotes) {
  Bytes udp = ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 2);
  udp[20 + 8 + 9] = 17;  // quoted datagram is UDP
  Bytes reply = ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 2);
  reply[20 + 8 + 20] = kIcmpEchoReply;  // quotes an echo reply, not a request
  Bytes outerNotIcmp = EchoReply(kDestination, kId, 1);
  outerNotIcmp[9] = 6;
  ProbeReply out{};
  for (const Bytes* b : {&udp, &reply, &outerNotIcmp}) {
    EXPECT_FALSE(ParseProbeReply(b->data(), b->size(), kId, kDestination, &out));
  }
}

// Every prefix shorter than the headers the datagram needs is ignored; the
// parser runs on a heap copy of exactly that length, so a read past the end
// shows up under the address sanitizer.
TEST(ParseProbeReply, IgnoresEveryTruncationOfAValidReply) {
  const Bytes valid[] = {EchoReply(kDestination, kId, 3),
                         ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 3),
                         ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 3, 2, 4)};
  for (const Bytes& full : valid) {
    // An echo reply needs its IP and ICMP headers; an error also needs the
    // quoted IP header and the quoted ICMP header.
    const bool isError = full[(full[0] & 0x0f) * 4] != kIcmpEchoReply;
    const size_t needed = isError ? full.size() : full.size() - 2;
    for (size_t length = 0; length < needed; ++length) {
      SCOPED_TRACE(length);
      std::vector<uint8_t> copy(full.begin(), full.begin() + static_cast<long>(length));
      auto* exact = new uint8_t[length == 0 ? 1 : length];
      if (length > 0) std::memcpy(exact, copy.data(), length);
      ProbeReply out{};
      EXPECT_FALSE(ParseProbeReply(exact, length, kId, kDestination, &out));
      delete[] exact;
    }
    ProbeReply out{};
    EXPECT_TRUE(ParseProbeReply(full.data(), needed, kId, kDestination, &out));
  }
}

TEST(ParseProbeReply, RejectsBadHeaderLengths) {
  struct Case {
    const char* name;
    size_t byteIndex;  // where the version/IHL byte to corrupt sits
    uint8_t value;
  };
  const Case cases[] = {
      {"outer IHL below 5", 0, 0x44},
      {"outer IHL past the datagram", 0, 0x4f},
      {"outer version 6", 0, 0x65},
      {"quoted IHL below 5", 28, 0x42},
      {"quoted IHL past the datagram", 28, 0x4f},
      {"quoted IHL leaves no room for the quoted ICMP header", 28, 0x47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = ErrorQuoting(kIcmpTimeExceeded, kRouter, kDestination, kId, 1);
    b[c.byteIndex] = c.value;
    ProbeReply out{};
    EXPECT_FALSE(ParseProbeReply(b.data(), b.size(), kId, kDestination, &out));
  }
  ProbeReply out{};
  EXPECT_FALSE(ParseProbeReply(nullptr, 0, kId, kDestination, &out));
}

}  // namespace
}  // namespace broxtrace
