// Wireshark's tshark as an independent decoder of capture files: how it
// decoded each packet (protocol stack, checksum verdicts) and the expert
// items of warning level or above, with IP and TCP checksum checks on.
#pragma once

#include <string>
#include <vector>

namespace korvane::tcpip::test {

struct TsharkPacket {
    // frame.protocols, such as "raw:ip:tcp".
    std::string protocols;
    // Every ip, tcp, icmp and icmpv6 checksum status in the packet
    // (Wireshark's numbers: 0 bad, 1 good, 2 not checked).
    std::vector<std::string> checksum_statuses;
};

struct TsharkReading {
    // Empty when tshark ran; else what went wrong.
    std::string failure;
    std::vector<TsharkPacket> packets;
    // The lines of `-z expert,warn` that name an item.
    std::vector<std::string> expert_items;
};

TsharkReading read_with_tshark(const std::string& capture);

// What tshark found wrong: a checksum not verified good, a malformed packet,
// or any expert warning or error other than a reset being flagged.
std::vector<std::string> tshark_problems(const TsharkReading& reading);

}  // namespace korvane::tcpip::test
