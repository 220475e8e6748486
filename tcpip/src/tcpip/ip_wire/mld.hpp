// Multicast Listener Discovery version 2 messages (RFC 3810) as the stack
// reads them from ICMPv6: the query (type 130) and the version 2 report
// (type 143), with their fixed fields and the source or record bytes that
// follow. The stack takes no part in MLD; it parses these only to drop them.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace korvane::tcpip::ip_wire {

struct MldRepr {
    struct Query {
        std::uint16_t max_resp_code = 0;
        Ipv6Address mcast_addr;
        bool s_flag = false;
        // 3 bits.
        std::uint8_t qrv = 0;
        std::uint8_t qqic = 0;
        std::uint16_t num_srcs = 0;
        // The bytes after the fixed 28 (the source addresses).
        std::span<const std::uint8_t> data;
    };
    struct Report {
        std::uint16_t nr_mcast_addr_rcrds = 0;
        // The bytes after the fixed 8 (the multicast address records).
        std::span<const std::uint8_t> data;
    };

    std::variant<Query, Report> message;

    // The fields of a whole ICMPv6 query message of at least 28 bytes, or of
    // a report of at least 8 bytes (the caller checked type and length).
    static MldRepr parse_query(std::span<const std::uint8_t> message);
    static MldRepr parse_report(std::span<const std::uint8_t> message);

    // Query: 28 + data; report: 8 + data.
    std::size_t buffer_len() const;
    // The ICMPv6 type (130 or 143).
    std::uint8_t icmp_type() const;
    // Writes everything after the 4-byte ICMPv6 type, code and checksum
    // into `message` (at least `buffer_len()` bytes), whose first four
    // bytes the caller fills.
    void emit(std::span<std::uint8_t> message) const;

    friend bool operator==(const MldRepr& a, const MldRepr& b);
};

}  // namespace korvane::tcpip::ip_wire
