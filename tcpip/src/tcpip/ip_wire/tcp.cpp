#include "tcpip/ip_wire/tcp.hpp"

#include "platform/logging/logger.hpp"
#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/byte_order.hpp"

#include <algorithm>

namespace korvane::tcpip::ip_wire {

namespace logging = platform::logging;
namespace p = protocol;

namespace {

constexpr std::string_view kLogTarget = "tarnip::wire::tcp";

const logging::TargetInterest& tcp_wire_interest() {
    static const logging::TargetInterest interest(kLogTarget);
    return interest;
}

void log_flow_debug(std::string_view message, const IpAddress& src_addr, const IpAddress& dst_addr,
                    const TcpPacket& packet) {
    if (!tcp_wire_interest().enabled(logging::Level::debug)) {
        return;
    }
    logging::dispatch(logging::Event{kLogTarget,
                                     logging::Level::debug,
                                     message,
                                     {logging::field("src", src_addr), logging::field("src_port", packet.src_port()),
                                      logging::field("dst", dst_addr), logging::field("dst_port", packet.dst_port())}});
}

std::size_t options_len(const TcpRepr& repr) {
    std::size_t len = 0;
    if (repr.max_seg_size) {
        len += p::kTcpOptMssLen;
    }
    if (repr.window_scale) {
        len += p::kTcpOptWindowScaleLen;
    }
    if (repr.sack_permitted) {
        len += p::kTcpOptSackPermittedLen;
    } else if (repr.ack_number) {
        const auto ranges = std::ranges::count_if(repr.sack_ranges, [](const auto& r) { return r.has_value(); });
        if (ranges > 0) {
            len += p::kTcpOptSackBaseLen + p::kTcpOptSackBlockLen * static_cast<std::size_t>(ranges);
        }
    }
    if (repr.timestamp) {
        len += p::kTcpOptTimestampsLen;
    }
    return len;
}

}  // namespace

std::expected<TcpPacket, Error> TcpPacket::new_checked(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < p::kTcpHeaderLen) {
        return std::unexpected(Error{});
    }
    const TcpPacket packet(buffer);
    if (packet.header_len() < p::kTcpHeaderLen || buffer.size() < packet.header_len()) {
        return std::unexpected(Error{});
    }
    return packet;
}

std::uint16_t TcpPacket::src_port() const {
    return read_u16(buffer_, 0);
}

std::uint16_t TcpPacket::dst_port() const {
    return read_u16(buffer_, 2);
}

SeqNumber TcpPacket::seq_number() const {
    return SeqNumber::from_u32(read_u32(buffer_, 4));
}

SeqNumber TcpPacket::ack_number() const {
    return SeqNumber::from_u32(read_u32(buffer_, 8));
}

bool TcpPacket::fin() const {
    return (buffer_[13] & p::kTcpFin) != 0;
}

bool TcpPacket::syn() const {
    return (buffer_[13] & p::kTcpSyn) != 0;
}

bool TcpPacket::rst() const {
    return (buffer_[13] & p::kTcpRst) != 0;
}

bool TcpPacket::psh() const {
    return (buffer_[13] & p::kTcpPsh) != 0;
}

bool TcpPacket::ack() const {
    return (buffer_[13] & p::kTcpAck) != 0;
}

std::uint16_t TcpPacket::window_len() const {
    return read_u16(buffer_, 14);
}

std::uint16_t TcpPacket::checksum() const {
    return read_u16(buffer_, 16);
}

bool TcpPacket::verify_checksum(const IpAddress& src_addr, const IpAddress& dst_addr) const {
    const std::uint16_t pseudo =
        pseudo_header_sum(src_addr, dst_addr, IpProtocol::Tcp, static_cast<std::uint32_t>(buffer_.size()));
    return checksum_verifies(pseudo, buffer_);
}

bool TcpPacket::verify_checksum_with_payload_sum(const IpAddress& src_addr, const IpAddress& dst_addr,
                                                 std::uint16_t payload_sum) const {
    const std::uint16_t pseudo =
        pseudo_header_sum(src_addr, dst_addr, IpProtocol::Tcp, static_cast<std::uint32_t>(buffer_.size()));
    return checksum_verifies_with_rest(pseudo, buffer_.first(header_len()), payload_sum);
}

std::expected<std::pair<TcpOption, std::size_t>, Error> read_tcp_option(std::span<const std::uint8_t> options) {
    using namespace tcp_option;
    if (options.empty()) {
        return std::unexpected(Error{});
    }
    const std::uint8_t kind = options[0];
    if (kind == p::kTcpOptEnd) {
        return std::pair<TcpOption, std::size_t>{EndOfList{}, 1};
    }
    if (kind == p::kTcpOptNop) {
        return std::pair<TcpOption, std::size_t>{NoOperation{}, 1};
    }
    if (options.size() < 2 || options[1] < 2 || options[1] > options.size()) {
        return std::unexpected(Error{});
    }
    const std::size_t len = options[1];
    const std::span<const std::uint8_t> data = options.subspan(2, len - 2);
    switch (kind) {
        case p::kTcpOptMss:
            if (len != p::kTcpOptMssLen) {
                return std::unexpected(Error{});
            }
            return std::pair<TcpOption, std::size_t>{MaxSegmentSize{read_u16(data, 0)}, len};
        case p::kTcpOptWindowScale:
            if (len != p::kTcpOptWindowScaleLen) {
                return std::unexpected(Error{});
            }
            return std::pair<TcpOption, std::size_t>{WindowScale{data[0]}, len};
        case p::kTcpOptSackPermitted:
            if (len != p::kTcpOptSackPermittedLen) {
                return std::unexpected(Error{});
            }
            return std::pair<TcpOption, std::size_t>{SackPermitted{}, len};
        case p::kTcpOptSack:
            if (len < p::kTcpOptSackBaseLen + p::kTcpOptSackBlockLen ||
                (len - p::kTcpOptSackBaseLen) % p::kTcpOptSackBlockLen != 0) {
                return std::unexpected(Error{});
            }
            return std::pair<TcpOption, std::size_t>{SackRange{data}, len};
        case p::kTcpOptTimestamps:
            if (len == p::kTcpOptTimestampsLen) {
                return std::pair<TcpOption, std::size_t>{Timestamps{{read_u32(data, 0), read_u32(data, 4)}}, len};
            }
            break;
        default: break;
    }
    return std::pair<TcpOption, std::size_t>{Unknown{kind, data}, len};
}

namespace {

// `held_notes`: where the debug lines on clamped options are held back
// instead of logged; none: logged.
std::expected<TcpRepr, Error> parse_segment(const TcpPacket& packet, const IpAddress& src_addr,
                                            const IpAddress& dst_addr, bool verify, bool* held_notes) {
    constexpr std::size_t kMaxSackRanges = TcpRepr::kMaxSackRanges;
    const auto note = [&](std::string_view message) {
        if (held_notes != nullptr) {
            *held_notes = true;
        } else {
            log_flow_debug(message, src_addr, dst_addr, packet);
        }
    };
    if (packet.src_port() == 0 || packet.dst_port() == 0) {
        return std::unexpected(Error{});
    }
    if (verify && !packet.verify_checksum(src_addr, dst_addr)) {
        return std::unexpected(Error{});
    }
    if ((packet.syn() && (packet.fin() || packet.rst())) || (packet.fin() && packet.rst())) {
        return std::unexpected(Error{});
    }
    TcpRepr repr;
    repr.src_port = packet.src_port();
    repr.dst_port = packet.dst_port();
    repr.control = packet.syn()   ? SegmentControl::Syn
                   : packet.fin() ? SegmentControl::Fin
                   : packet.rst() ? SegmentControl::Rst
                   : packet.psh() ? SegmentControl::Psh
                                  : SegmentControl::None;
    repr.seq_number = packet.seq_number();
    if (packet.ack()) {
        repr.ack_number = packet.ack_number();
    }
    repr.window_len = packet.window_len();
    repr.payload = packet.payload();

    std::span<const std::uint8_t> options = packet.options();
    while (!options.empty()) {
        auto read = read_tcp_option(options);
        if (!read) {
            return std::unexpected(read.error());
        }
        const auto& [option, len] = *read;
        options = options.subspan(len);
        if (std::holds_alternative<tcp_option::EndOfList>(option)) {
            break;
        }
        if (const auto* mss = std::get_if<tcp_option::MaxSegmentSize>(&option)) {
            repr.max_seg_size = mss->value;
        } else if (const auto* scale = std::get_if<tcp_option::WindowScale>(&option)) {
            if (scale->shift > p::kTcpMaxWindowScale) {
                note("parsed window scaling factor >14, setting to 14");
                repr.window_scale = p::kTcpMaxWindowScale;
            } else {
                repr.window_scale = scale->shift;
            }
        } else if (std::holds_alternative<tcp_option::SackPermitted>(option)) {
            repr.sack_permitted = true;
        } else if (const auto* sack = std::get_if<tcp_option::SackRange>(&option)) {
            std::size_t blocks = sack->blocks.size() / p::kTcpOptSackBlockLen;
            if (blocks > kMaxSackRanges) {
                note("sACK with >3 blocks, truncating to 3");
                blocks = kMaxSackRanges;
            }
            repr.sack_ranges = {};
            for (std::size_t i = 0; i < blocks; ++i) {
                const std::size_t at = i * p::kTcpOptSackBlockLen;
                repr.sack_ranges[i] = TcpSackRange{read_u32(sack->blocks, at), read_u32(sack->blocks, at + 4)};
            }
        } else if (const auto* ts = std::get_if<tcp_option::Timestamps>(&option)) {
            repr.timestamp = ts->value;
        }
    }
    return repr;
}

}  // namespace

std::expected<TcpRepr, Error> TcpRepr::parse(const TcpPacket& packet, const IpAddress& src_addr,
                                             const IpAddress& dst_addr, const ChecksumCaps& caps) {
    return parse_segment(packet, src_addr, dst_addr, verifies(caps.tcp), nullptr);
}

std::expected<TcpRepr, Error> TcpRepr::parse_unverified(const TcpPacket& packet, const IpAddress& src_addr,
                                                        const IpAddress& dst_addr, bool& held_notes) {
    held_notes = false;
    return parse_segment(packet, src_addr, dst_addr, false, &held_notes);
}

std::size_t TcpRepr::header_len() const {
    const std::size_t len = p::kTcpHeaderLen + (options_len(*this) + 3) / 4 * 4;
    if (len > p::kTcpMaxHeaderLen) {
        invariant_failed("assertion failed: TCP options fit 40 bytes");
    }
    return len;
}

void TcpRepr::emit(std::span<std::uint8_t> buffer, const IpAddress& src_addr, const IpAddress& dst_addr,
                   const ChecksumCaps& caps) const {
    const std::size_t header = header_len();
    const std::size_t total = header + payload.size();
    if (buffer.size() < total) {
        invariant_failed("assertion failed: buffer.len() >= TCP segment length");
    }
    const std::span<std::uint8_t> segment = buffer.first(total);
    write_u16(segment, 0, src_port);
    write_u16(segment, 2, dst_port);
    write_u32(segment, 4, seq_number.to_u32());
    write_u32(segment, 8, ack_number ? ack_number->to_u32() : 0);
    segment[12] = static_cast<std::uint8_t>((header / 4) << 4);
    std::uint8_t flags = ack_number ? p::kTcpAck : 0;
    switch (control) {
        case SegmentControl::None: break;
        case SegmentControl::Psh: flags |= p::kTcpPsh; break;
        case SegmentControl::Syn: flags |= p::kTcpSyn; break;
        case SegmentControl::Fin: flags |= p::kTcpFin; break;
        case SegmentControl::Rst: flags |= p::kTcpRst; break;
    }
    segment[13] = flags;
    write_u16(segment, 14, window_len);
    write_u16(segment, 16, 0);
    write_u16(segment, 18, 0);

    std::size_t at = p::kTcpHeaderLen;
    if (max_seg_size) {
        segment[at] = p::kTcpOptMss;
        segment[at + 1] = p::kTcpOptMssLen;
        write_u16(segment, at + 2, *max_seg_size);
        at += p::kTcpOptMssLen;
    }
    if (window_scale) {
        segment[at] = p::kTcpOptWindowScale;
        segment[at + 1] = p::kTcpOptWindowScaleLen;
        segment[at + 2] = *window_scale;
        at += p::kTcpOptWindowScaleLen;
    }
    if (sack_permitted) {
        segment[at] = p::kTcpOptSackPermitted;
        segment[at + 1] = p::kTcpOptSackPermittedLen;
        at += p::kTcpOptSackPermittedLen;
    } else if (ack_number && std::ranges::any_of(sack_ranges, [](const auto& r) { return r.has_value(); })) {
        const std::size_t start = at;
        segment[at] = p::kTcpOptSack;
        at += p::kTcpOptSackBaseLen;
        for (const auto& range : sack_ranges) {
            if (range) {
                write_u32(segment, at, range->first);
                write_u32(segment, at + 4, range->second);
                at += p::kTcpOptSackBlockLen;
            }
        }
        segment[start + 1] = static_cast<std::uint8_t>(at - start);
    }
    if (timestamp) {
        segment[at] = p::kTcpOptTimestamps;
        segment[at + 1] = p::kTcpOptTimestampsLen;
        write_u32(segment, at + 2, timestamp->tsval);
        write_u32(segment, at + 6, timestamp->tsecr);
        at += p::kTcpOptTimestampsLen;
    }
    std::fill(segment.begin() + static_cast<std::ptrdiff_t>(at), segment.begin() + static_cast<std::ptrdiff_t>(header),
              std::uint8_t{p::kTcpOptEnd});
    const std::span<std::uint8_t> body = segment.subspan(header);
    if (!computes(caps.tcp)) {
        std::ranges::copy(payload, body.begin());
        return;
    }
    // The payload is summed as it is copied; the header's length is a
    // multiple of four, so the two sums add up. The packet goes to another
    // thread next.
    const std::uint16_t payload_sum = copy_with_checksum_streamed(payload, body);
    const std::uint16_t pseudo =
        pseudo_header_sum(src_addr, dst_addr, IpProtocol::Tcp, static_cast<std::uint32_t>(total));
    const std::uint16_t sum =
        combine_checksums(pseudo, combine_checksums(internet_checksum(segment.first(header)), payload_sum));
    write_u16(segment, 16, static_cast<std::uint16_t>(~sum));
}

bool operator==(const TcpRepr& a, const TcpRepr& b) {
    return a.src_port == b.src_port && a.dst_port == b.dst_port && a.control == b.control &&
           a.seq_number == b.seq_number && a.ack_number == b.ack_number && a.window_len == b.window_len &&
           a.window_scale == b.window_scale && a.max_seg_size == b.max_seg_size &&
           a.sack_permitted == b.sack_permitted && a.sack_ranges == b.sack_ranges && a.timestamp == b.timestamp &&
           std::ranges::equal(a.payload, b.payload);
}

std::string to_string(const TcpRepr& repr) {
    std::string out = fmt::format("TCP src={} dst={}", repr.src_port, repr.dst_port);
    switch (repr.control) {
        case SegmentControl::None: break;
        case SegmentControl::Psh: out += " psh"; break;
        case SegmentControl::Syn: out += " syn"; break;
        case SegmentControl::Fin: out += " fin"; break;
        case SegmentControl::Rst: out += " rst"; break;
    }
    out += fmt::format(" seq={}", repr.seq_number);
    if (repr.ack_number) {
        out += fmt::format(" ack={}", *repr.ack_number);
    }
    out += fmt::format(" win={} len={}", repr.window_len, repr.payload.size());
    if (repr.max_seg_size) {
        out += fmt::format(" mss={}", *repr.max_seg_size);
    }
    return out;
}

}  // namespace korvane::tcpip::ip_wire
