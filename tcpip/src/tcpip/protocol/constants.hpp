// The numbers the IP, TCP, ICMP and MLD specifications fix, named once for
// every part of the stack that uses them, each with the section that sets
// it. Limits the stack chooses itself stay beside the code that applies them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane::tcpip::protocol {

// --- IPv4 (RFC 791, section 3.1) ---------------------------------------------

// A header without options (IHL 5); also the smallest valid header.
inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::uint8_t kIpv4Version = 4;
// Flag and fragment-offset bits of the 16-bit word at offset 6.
inline constexpr std::uint16_t kIpv4DontFragment = 0x4000;
inline constexpr std::uint16_t kIpv4MoreFragments = 0x2000;
inline constexpr std::uint16_t kIpv4FragmentOffsetMask = 0x1fff;
// The datagram size every host must accept (RFC 791, section 3.1, Total
// Length); ICMPv4 errors quote no more than fits in it (RFC 1812, 4.3.2.3).
inline constexpr std::size_t kIpv4MinReassemblySize = 576;

// --- IPv6 (RFC 8200) ---------------------------------------------------------

// The fixed header (section 3).
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::uint8_t kIpv6Version = 6;
// The link MTU every IPv6 link carries (section 5).
inline constexpr std::size_t kIpv6MinMtu = 1280;

// --- IP protocol numbers (IANA "Assigned Internet Protocol Numbers") ---------

inline constexpr std::uint8_t kProtoHopByHop = 0;
inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoIgmp = 2;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIpv6Route = 43;
inline constexpr std::uint8_t kProtoIpv6Frag = 44;
inline constexpr std::uint8_t kProtoIpSecEsp = 50;
inline constexpr std::uint8_t kProtoIpSecAh = 51;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;
inline constexpr std::uint8_t kProtoIpv6NoNxt = 59;
inline constexpr std::uint8_t kProtoIpv6Opts = 60;

// --- UDP (RFC 768) ----------------------------------------------------------

// The header: ports, length and checksum; the length counts it.
inline constexpr std::size_t kUdpHeaderLen = 8;
// A computed checksum of 0 is sent as all ones: 0 means "none" over IPv4.
inline constexpr std::uint16_t kUdpZeroChecksum = 0xffff;

// --- TCP (RFC 9293 section 3.1, RFC 7323, RFC 2018) --------------------------

// A header without options (data offset 5) and the largest (data offset 15).
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kTcpMaxHeaderLen = 60;
// Control bits of byte 13.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
// Option kinds and their lengths.
inline constexpr std::uint8_t kTcpOptEnd = 0;
inline constexpr std::uint8_t kTcpOptNop = 1;
inline constexpr std::uint8_t kTcpOptMss = 2;
inline constexpr std::size_t kTcpOptMssLen = 4;
inline constexpr std::uint8_t kTcpOptWindowScale = 3;  // RFC 7323, section 2.2
inline constexpr std::size_t kTcpOptWindowScaleLen = 3;
inline constexpr std::uint8_t kTcpOptSackPermitted = 4;  // RFC 2018, section 2
inline constexpr std::size_t kTcpOptSackPermittedLen = 2;
inline constexpr std::uint8_t kTcpOptSack = 5;  // RFC 2018, section 3
// A SACK option is 2 bytes of kind and length plus 8 per block.
inline constexpr std::size_t kTcpOptSackBaseLen = 2;
inline constexpr std::size_t kTcpOptSackBlockLen = 8;
inline constexpr std::uint8_t kTcpOptTimestamps = 8;  // RFC 7323, section 3.2
inline constexpr std::size_t kTcpOptTimestampsLen = 10;
// The largest window shift (RFC 7323, section 2.3).
inline constexpr std::uint8_t kTcpMaxWindowScale = 14;
// The largest value of the 16-bit window field (RFC 9293, section 3.1).
inline constexpr std::uint16_t kTcpMaxWindowField = 0xffff;
// The send MSS assumed when the peer's SYN carries no MSS option (RFC 9293,
// section 3.7.1).
inline constexpr std::uint16_t kTcpDefaultMss = 536;
// Duplicate acknowledgements that start a fast retransmission (RFC 5681,
// section 3.2).
inline constexpr std::uint8_t kTcpDupAckThreshold = 3;
// The weight of the RTT variation in the retransmission timeout, K (RFC
// 6298, section 2).
inline constexpr std::uint32_t kTcpRttVarianceFactor = 4;
// How long retransmissions of one segment may go unanswered before the
// connection is given up, R2 (RFC 9293, section 3.8.3: at least 100 s).
inline constexpr std::chrono::seconds kTcpGiveUpAfter{100};

// --- ICMP (RFC 792, RFC 4443) ------------------------------------------------

// Type, code, checksum and the 32-bit field that follows them.
inline constexpr std::size_t kIcmpHeaderLen = 8;

// ICMPv4 message types (RFC 792).
inline constexpr std::uint8_t kIcmpv4EchoReply = 0;
inline constexpr std::uint8_t kIcmpv4DstUnreachable = 3;
inline constexpr std::uint8_t kIcmpv4EchoRequest = 8;
inline constexpr std::uint8_t kIcmpv4TimeExceeded = 11;

// ICMPv6 message types (RFC 4443 section 2.1, RFC 4861, RFC 3810, RFC 6550).
inline constexpr std::uint8_t kIcmpv6DstUnreachable = 1;
inline constexpr std::uint8_t kIcmpv6PacketTooBig = 2;
inline constexpr std::uint8_t kIcmpv6TimeExceeded = 3;
inline constexpr std::uint8_t kIcmpv6ParamProblem = 4;
inline constexpr std::uint8_t kIcmpv6EchoRequest = 128;
inline constexpr std::uint8_t kIcmpv6EchoReply = 129;
inline constexpr std::uint8_t kIcmpv6MldQuery = 130;
inline constexpr std::uint8_t kIcmpv6RouterSolicit = 133;
inline constexpr std::uint8_t kIcmpv6RouterAdvert = 134;
inline constexpr std::uint8_t kIcmpv6NeighborSolicit = 135;
inline constexpr std::uint8_t kIcmpv6NeighborAdvert = 136;
inline constexpr std::uint8_t kIcmpv6Redirect = 137;
inline constexpr std::uint8_t kIcmpv6MldReport = 143;
inline constexpr std::uint8_t kIcmpv6RplControl = 155;

// The shortest message of each neighbour-discovery type (RFC 4861, sections
// 4.2 to 4.5): the fixed part before any option.
inline constexpr std::size_t kIcmpv6RouterAdvertLen = 16;
inline constexpr std::size_t kIcmpv6NeighborMessageLen = 24;
inline constexpr std::size_t kIcmpv6RedirectLen = 40;

// An ICMPv6 error message never makes its packet exceed the minimum MTU
// (RFC 4443, section 2.4 (c)).
inline constexpr std::size_t kIcmpv6ErrorMaxLen = kIpv6MinMtu - kIpv6HeaderLen;

// The most bytes of the offending packet's payload an ICMP error quotes, so
// that the error packet fits the smallest datagram every host takes: 576 -
// 2 x 20 - 8 = 528 for ICMPv4 (RFC 1812, section 4.3.2.3) and 1,280 - 2 x 40
// - 8 = 1,192 for ICMPv6 (RFC 4443, section 2.4 (c)).
inline constexpr std::size_t kIcmpv4ErrorMaxQuote = kIpv4MinReassemblySize - 2 * kIpv4HeaderLen - kIcmpHeaderLen;
inline constexpr std::size_t kIcmpv6ErrorMaxQuote = kIpv6MinMtu - 2 * kIpv6HeaderLen - kIcmpHeaderLen;

// The hop limit of packets the interface answers with (RFC 1700's default
// TTL, which RFC 1122 section 3.2.1.7 leaves to the host).
inline constexpr std::uint8_t kDefaultHopLimit = 64;

// --- MLDv2 (RFC 3810, sections 5.1 and 5.2) ----------------------------------

// The fixed part of a Multicast Listener Query, before the source addresses.
inline constexpr std::size_t kMldQueryLen = 28;
// The fixed part of a Version 2 Multicast Listener Report, before the records.
inline constexpr std::size_t kMldReportLen = 8;

}  // namespace korvane::tcpip::protocol
