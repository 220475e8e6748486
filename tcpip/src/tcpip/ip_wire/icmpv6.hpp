// ICMPv6 (RFC 4443) as the stack reads and answers it: echo request and
// reply, the four error messages with the IPv6 header they quote, and MLD
// messages (RFC 3810). Neighbour and router discovery (RFC 4861) pass the
// length check but have no representation, so the stack takes no part in
// them. A borrowed view, the parsed `Icmpv6Repr` and its emitter.
#pragma once

#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/icmp_echo.hpp"
#include "tcpip/ip_wire/ipv6.hpp"
#include "tcpip/ip_wire/mld.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace korvane::tcpip::ip_wire {

// Message types the stack names; any other number is kept as an unnamed
// value.
enum class Icmpv6Type : std::uint8_t {
    DstUnreachable = protocol::kIcmpv6DstUnreachable,
    PktTooBig = protocol::kIcmpv6PacketTooBig,
    TimeExceeded = protocol::kIcmpv6TimeExceeded,
    ParamProblem = protocol::kIcmpv6ParamProblem,
    EchoRequest = protocol::kIcmpv6EchoRequest,
    EchoReply = protocol::kIcmpv6EchoReply,
    MldQuery = protocol::kIcmpv6MldQuery,
    RouterSolicit = protocol::kIcmpv6RouterSolicit,
    RouterAdvert = protocol::kIcmpv6RouterAdvert,
    NeighborSolicit = protocol::kIcmpv6NeighborSolicit,
    NeighborAdvert = protocol::kIcmpv6NeighborAdvert,
    Redirect = protocol::kIcmpv6Redirect,
    MldReport = protocol::kIcmpv6MldReport,
    RplControl = protocol::kIcmpv6RplControl,
};

// "destination unreachable", "echo request", ..., or the number.
std::string to_string(Icmpv6Type type);

// Codes of the error messages (RFC 4443, sections 3.1, 3.3, 3.4); any other
// code is kept as an unnamed value.
enum class Icmpv6DstUnreachable : std::uint8_t {
    NoRoute = 0,
    AdminProhibit = 1,
    BeyondScope = 2,
    AddrUnreachable = 3,
    PortUnreachable = 4,
    FailedPolicy = 5,
    RejectRoute = 6,
};

enum class Icmpv6TimeExceeded : std::uint8_t {
    HopLimitExceeded = 0,
    FragReassemExceeded = 1,
};

enum class Icmpv6ParamProblem : std::uint8_t {
    ErroneousHdrField = 0,
    UnrecognizedNxtHdr = 1,
    UnrecognizedOption = 2,
};

class Icmpv6Packet {
public:
    // A view of a message of a type the stack knows (155 and unlisted types
    // are refused) that is at least as long as that type's fixed part: 8
    // for types 1-4, 128, 129, 133 and 143; 28 for 130; 16 for 134; 24 for
    // 135 and 136; 40 for 137. The message is the whole buffer.
    static std::expected<Icmpv6Packet, Error> new_checked(std::span<const std::uint8_t> buffer);

    Icmpv6Type msg_type() const { return static_cast<Icmpv6Type>(buffer_[0]); }
    std::uint8_t msg_code() const { return buffer_[1]; }
    std::uint16_t checksum() const;
    // The 32-bit field at offset 4 (MTU of packet too big, pointer of
    // parameter problem).
    std::uint32_t header_field() const;
    std::uint16_t echo_ident() const;
    std::uint16_t echo_seq_no() const;
    // Everything after the 8-byte header.
    std::span<const std::uint8_t> payload() const { return buffer_.subspan(protocol::kIcmpHeaderLen); }
    std::span<const std::uint8_t> bytes() const { return buffer_; }
    // Whether the checksum over the IPv6 pseudo-header (next header 58) and
    // the message verifies.
    bool verify_checksum(const Ipv6Address& src_addr, const Ipv6Address& dst_addr) const;

private:
    explicit Icmpv6Packet(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}
    std::span<const std::uint8_t> buffer_;
};

struct Icmpv6Repr {
    // Error messages: `header` is the quoted IPv6 header (taken as it
    // stands), `data` the bytes after it.
    struct DstUnreachable {
        Icmpv6DstUnreachable reason = Icmpv6DstUnreachable::NoRoute;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    struct PktTooBig {
        std::uint32_t mtu = 0;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    struct TimeExceeded {
        Icmpv6TimeExceeded reason = Icmpv6TimeExceeded::HopLimitExceeded;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    struct ParamProblem {
        Icmpv6ParamProblem reason = Icmpv6ParamProblem::ErroneousHdrField;
        std::uint32_t pointer = 0;
        Ipv6Repr header;
        std::span<const std::uint8_t> data;
    };
    using EchoRequest = IcmpEchoRequest;
    using EchoReply = IcmpEchoReply;

    std::variant<DstUnreachable, PktTooBig, TimeExceeded, ParamProblem, EchoRequest, EchoReply, MldRepr> message;

    // The checksum when ICMPv6 checksums are verified; error messages need
    // the 40-byte quoted header (packet too big also code 0); echo and MLD
    // messages need code 0; neighbour and router discovery are refused.
    static std::expected<Icmpv6Repr, Error> parse(const Ipv6Address& src_addr, const Ipv6Address& dst_addr,
                                                  const Icmpv6Packet& packet, const ChecksumCaps& caps);

    // Errors: 8 + 40 + data, at most 1,240 (so the packet fits the IPv6
    // minimum MTU); echo: 8 + data; MLD: its own length.
    std::size_t buffer_len() const;
    // Writes the message at the start of `buffer` with as much data as fits
    // (an MLD message needs `buffer_len()` bytes); the checksum covers what
    // was written.
    void emit(const Ipv6Address& src_addr, const Ipv6Address& dst_addr, std::span<std::uint8_t> buffer,
              const ChecksumCaps& caps) const;

    friend bool operator==(const Icmpv6Repr& a, const Icmpv6Repr& b);
};

}  // namespace korvane::tcpip::ip_wire

template <>
struct fmt::formatter<korvane::tcpip::ip_wire::Icmpv6Type> : fmt::formatter<std::string_view> {
    auto format(korvane::tcpip::ip_wire::Icmpv6Type type, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::ip_wire::to_string(type), ctx);
    }
};
