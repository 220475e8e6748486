// ICMPv4 (RFC 792) as the stack reads and answers it: echo request and
// reply, destination unreachable and time exceeded with the IPv4 header they
// quote. A borrowed view that checks the length, the parsed `Icmpv4Repr`
// and its emitter. Other message types are refused.
#pragma once

#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/icmp_echo.hpp"
#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

namespace korvane::tcpip::ip_wire {

// Destination-unreachable codes (RFC 792, RFC 1122 3.2.2.1, RFC 1812
// 5.2.7.1); any other code is kept as an unnamed value.
enum class Icmpv4DstUnreachable : std::uint8_t {
    NetUnreachable = 0,
    HostUnreachable = 1,
    ProtoUnreachable = 2,
    PortUnreachable = 3,
    FragRequired = 4,
    SrcRouteFailed = 5,
    DstNetUnknown = 6,
    DstHostUnknown = 7,
    SrcHostIsolated = 8,
    NetProhibited = 9,
    HostProhibited = 10,
    NetUnreachToS = 11,
    HostUnreachToS = 12,
    CommProhibited = 13,
    HostPrecedViol = 14,
    PrecedCutoff = 15,
};

// Time-exceeded codes (RFC 792); any other code is kept as an unnamed value.
enum class Icmpv4TimeExceeded : std::uint8_t {
    TtlExpired = 0,
    FragExpired = 1,
};

class Icmpv4Packet {
public:
    // A view of a message of at least 8 bytes; the message is the whole
    // buffer.
    static std::expected<Icmpv4Packet, Error> new_checked(std::span<const std::uint8_t> buffer);

    std::uint8_t msg_type() const { return buffer_[0]; }
    std::uint8_t msg_code() const { return buffer_[1]; }
    std::uint16_t checksum() const;
    std::uint16_t echo_ident() const;
    std::uint16_t echo_seq_no() const;
    // Everything after the 8-byte header.
    std::span<const std::uint8_t> data() const { return buffer_.subspan(protocol::kIcmpHeaderLen); }
    bool verify_checksum() const;

private:
    explicit Icmpv4Packet(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}
    std::span<const std::uint8_t> buffer_;
};

struct Icmpv4Repr {
    using EchoRequest = IcmpEchoRequest;
    using EchoReply = IcmpEchoReply;
    // `header` is the quoted IPv4 header, its payload length the number of
    // quoted bytes after it; `data` holds those bytes.
    struct DstUnreachable {
        Icmpv4DstUnreachable reason = Icmpv4DstUnreachable::NetUnreachable;
        Ipv4Repr header;
        std::span<const std::uint8_t> data;
    };
    struct TimeExceeded {
        Icmpv4TimeExceeded reason = Icmpv4TimeExceeded::TtlExpired;
        Ipv4Repr header;
        std::span<const std::uint8_t> data;
    };

    std::variant<EchoRequest, EchoReply, DstUnreachable, TimeExceeded> message;

    // The checksum when ICMPv4 checksums are verified; echo messages with
    // code 0; error messages with a quoted IPv4 header that passes the IPv4
    // length checks against the bytes after the ICMP header and at least 8
    // bytes after it. Every other type is refused.
    static std::expected<Icmpv4Repr, Error> parse(const Icmpv4Packet& packet, const ChecksumCaps& caps);

    // Echo: 8 + data; errors: 8 + 20 + data.
    std::size_t buffer_len() const;
    // Writes the message at the start of `buffer` with as much data as fits;
    // the checksum covers what was written.
    void emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const;

    friend bool operator==(const Icmpv4Repr& a, const Icmpv4Repr& b);
};

}  // namespace korvane::tcpip::ip_wire
