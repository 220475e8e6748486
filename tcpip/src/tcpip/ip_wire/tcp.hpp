// TCP segments (RFC 9293) with the options the stack uses: maximum segment
// size, window scale and timestamps (RFC 7323), SACK-permitted and SACK
// blocks (RFC 2018). A borrowed view that checks lengths first, the option
// reader, the parsed `TcpRepr` the TCP socket consumes and produces, and its
// emitter.
#pragma once

#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace korvane::tcpip::ip_wire {

class TcpPacket {
public:
    // A view once the buffer holds 20 bytes, a data offset of at least 5 and
    // the whole header it announces. The segment is the whole buffer.
    static std::expected<TcpPacket, Error> new_checked(std::span<const std::uint8_t> buffer);

    std::uint16_t src_port() const;
    std::uint16_t dst_port() const;
    SeqNumber seq_number() const;
    // The acknowledgement field, whether or not ACK is set.
    SeqNumber ack_number() const;
    std::size_t header_len() const { return std::size_t{buffer_[12]} / 16 * 4; }
    bool fin() const;
    bool syn() const;
    bool rst() const;
    bool psh() const;
    bool ack() const;
    std::uint16_t window_len() const;
    std::uint16_t checksum() const;
    // The bytes between the fixed header and the data offset.
    std::span<const std::uint8_t> options() const { return buffer_.subspan(20, header_len() - 20); }
    std::span<const std::uint8_t> payload() const { return buffer_.subspan(header_len()); }
    // Whether the checksum over the pseudo-header (protocol 6, the whole
    // segment's length) and the segment verifies.
    bool verify_checksum(const IpAddress& src_addr, const IpAddress& dst_addr) const;
    // The same check with the payload summed elsewhere, as it was copied
    // (`payload_sum`, as `internet_checksum` gives it): only the header is
    // read here.
    bool verify_checksum_with_payload_sum(const IpAddress& src_addr, const IpAddress& dst_addr,
                                          std::uint16_t payload_sum) const;

private:
    explicit TcpPacket(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}
    std::span<const std::uint8_t> buffer_;
};

// A SACK block: left edge and right edge (RFC 2018, section 3).
using TcpSackRange = std::pair<std::uint32_t, std::uint32_t>;

struct TcpTimestamp {
    std::uint32_t tsval = 0;
    std::uint32_t tsecr = 0;

    friend bool operator==(const TcpTimestamp&, const TcpTimestamp&) = default;
};

// One option as it appears in a header.
namespace tcp_option {
struct EndOfList {};
struct NoOperation {};
struct MaxSegmentSize {
    std::uint16_t value;
};
// The shift as sent (not yet limited to 14).
struct WindowScale {
    std::uint8_t shift;
};
struct SackPermitted {};
// The option's blocks, 8 bytes each (one or more).
struct SackRange {
    std::span<const std::uint8_t> blocks;
};
struct Timestamps {
    TcpTimestamp value;
};
// Any other kind, or timestamps of a length other than 10, with its data.
struct Unknown {
    std::uint8_t kind;
    std::span<const std::uint8_t> data;
};
}  // namespace tcp_option

using TcpOption =
    std::variant<tcp_option::EndOfList, tcp_option::NoOperation, tcp_option::MaxSegmentSize, tcp_option::WindowScale,
                 tcp_option::SackPermitted, tcp_option::SackRange, tcp_option::Timestamps, tcp_option::Unknown>;

// The option at the start of `options` and the bytes it takes. Error when
// its length byte is missing, below 2 or runs past `options`; when maximum
// segment size, window scale or SACK-permitted has another length than 4, 3
// or 2; when a SACK option is shorter than 10 or not 2 plus a multiple of 8.
std::expected<std::pair<TcpOption, std::size_t>, Error> read_tcp_option(std::span<const std::uint8_t> options);

// Exactly one control of a segment (the stack never sends two at once).
enum class SegmentControl : std::uint8_t { None, Psh, Syn, Fin, Rst };

struct TcpRepr {
    // The most SACK blocks the stack reads from a segment or sends.
    static constexpr std::size_t kMaxSackRanges = 3;

    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    SegmentControl control = SegmentControl::None;
    SeqNumber seq_number;
    std::optional<SeqNumber> ack_number;
    // The window field as sent (unscaled).
    std::uint16_t window_len = 0;
    std::optional<std::uint8_t> window_scale;
    std::optional<std::uint16_t> max_seg_size;
    bool sack_permitted = false;
    std::array<std::optional<TcpSackRange>, kMaxSackRanges> sack_ranges{};
    std::optional<TcpTimestamp> timestamp;
    // Borrowed from the parsed segment or the caller.
    std::span<const std::uint8_t> payload;

    // Non-zero ports, the checksum when TCP checksums are verified, at most
    // one of SYN, FIN and RST, then the options (a later option overwrites an
    // earlier one; window scale above 14 becomes 14 and SACK blocks beyond
    // three are dropped, each with a debug line). `src_addr` and `dst_addr`
    // are the IP header's.
    static std::expected<TcpRepr, Error> parse(const TcpPacket& packet, const IpAddress& src_addr,
                                               const IpAddress& dst_addr, const ChecksumCaps& caps);
    // `parse` with the checksum left to the caller, which verifies it later
    // (with the payload summed as it is copied) and drops the segment if it
    // fails. The debug lines about clamped options are held back meanwhile,
    // `held_notes` set instead, so a segment that fails leaves none: the
    // caller emits them by parsing again once the segment verified.
    static std::expected<TcpRepr, Error> parse_unverified(const TcpPacket& packet, const IpAddress& src_addr,
                                                          const IpAddress& dst_addr, bool& held_notes);

    // 20 plus the options (maximum segment size 4, window scale 3,
    // SACK-permitted 2 or else, with an acknowledgement, SACK 2 + 8 per
    // range, timestamps 10) rounded up to a multiple of 4.
    std::size_t header_len() const;
    // Header plus payload.
    std::size_t buffer_len() const { return header_len() + payload.size(); }
    // Writes the segment at the start of `buffer` (at least `buffer_len()`
    // bytes); the checksum covers `buffer_len()` bytes.
    void emit(std::span<std::uint8_t> buffer, const IpAddress& src_addr, const IpAddress& dst_addr,
              const ChecksumCaps& caps) const;

    // Fields equal and payload bytes equal.
    friend bool operator==(const TcpRepr& a, const TcpRepr& b);
};

// The log form: "TCP src=.. dst=..", the control (" syn", " fin", " rst",
// " psh"), " seq=..", " ack=.." when present, " win=..", " len=.." and
// " mss=.." when present.
std::string to_string(const TcpRepr& repr);

}  // namespace korvane::tcpip::ip_wire

template <>
struct fmt::formatter<korvane::tcpip::ip_wire::TcpRepr> : fmt::formatter<std::string_view> {
    auto format(const korvane::tcpip::ip_wire::TcpRepr& repr, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::ip_wire::to_string(repr), ctx);
    }
};
