// Answers the endpoint sends without any connection state: stateless
// resets, Version Negotiation, and an Initial CONNECTION_CLOSE that ends a
// connection attempt; and the end of a pending attempt.
#include <sstream>

#include "quic/coding/invariant.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/frame/close_frame.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {
namespace {

constexpr std::size_t kResetRoomBase = kResetTokenLength + 1;
constexpr std::size_t kMinResetPadding = 25;

Transmit reply_to(const asio::ip::udp::endpoint& remote, const std::optional<asio::ip::address>& local_ip,
                  std::size_t size) {
    return Transmit{remote, std::nullopt, size, std::nullopt, local_ip};
}

}  // namespace

std::optional<DatagramOutcome> Endpoint::send_stateless_reset(Instant now, std::size_t datagram_len,
                                                              const asio::ip::udp::endpoint& remote,
                                                              const std::optional<asio::ip::address>& local_ip,
                                                              const ConnectionId& dst_cid, OutputBuffer& buf) {
    if (last_stateless_reset_ && now < *last_stateless_reset_ + settings_->reset_min_spacing) {
        emit_trace(TraceLevel::Debug, kEndpointTarget,
                   "ignoring unexpected packet within minimum stateless reset interval");
        return std::nullopt;
    }
    if (datagram_len <= kMinStatelessResetSize) {
        emit_trace_formatted(TraceLevel::Debug, kEndpointTarget,
                             "ignoring unexpected {} byte packet: not larger than minimum stateless reset size",
                             datagram_len);
        return std::nullopt;
    }
    if (auto* sink = trace_sink_for(TraceLevel::Debug, kEndpointTarget)) {
        std::ostringstream to;
        to << remote;
        sink->emit(TraceLevel::Debug, kEndpointTarget,
                   "sending stateless reset for " + dst_cid.to_string() + " to " + to.str(), {});
    }
    last_stateless_reset_ = now;

    // Always shorter than what caused it, so two endpoints cannot keep
    // answering each other's resets.
    const std::size_t room = datagram_len - kResetRoomBase;
    const std::size_t padding =
        room <= kMinResetPadding ? room : kMinResetPadding + random_.below(room - kMinResetPadding);
    const std::size_t start = buf.size();
    buf.resize(start + padding);
    random_.fill(std::span<std::uint8_t>(buf.data() + start, padding));
    buf[start] = static_cast<std::uint8_t>((buf[start] >> 2) | 0x40);
    const ResetToken token = compute_reset_token(*settings_->reset_hmac_key, dst_cid);
    write_bytes(buf, token.bytes);
    return Reply{reply_to(remote, local_ip, padding + kResetTokenLength)};
}

Transmit Endpoint::send_version_negotiation(const asio::ip::udp::endpoint& remote,
                                            const std::optional<asio::ip::address>& local_ip,
                                            const UnsupportedVersion& trigger, OutputBuffer& buf) {
    const std::size_t start = buf.size();
    const auto random_byte = static_cast<std::uint8_t>(random_.next_u32());
    write_version_negotiation(buf, random_byte, trigger.dst_cid, trigger.src_cid, trigger.version,
                              settings_->offered_versions);
    return reply_to(remote, local_ip, buf.size() - start);
}

Transmit Endpoint::send_initial_close(std::uint32_t version, const asio::ip::udp::endpoint& remote,
                                      const std::optional<asio::ip::address>& local_ip, const Keys& keys,
                                      const ConnectionId& remote_cid, TransportErrorCode code, std::string_view reason,
                                      OutputBuffer& buf) {
    // A fresh id that nothing routes: no connection stands behind it.
    const ConnectionId local_cid = generator_->generate();
    InitialHeader header;
    header.version = version;
    header.dst_cid = remote_cid;
    header.src_cid = local_cid;
    header.number = TruncatedPacketNumber{0, 1};
    const HeaderEncoding encoding = encode_packet_header(header, buf);
    const std::size_t tag_len = keys.packet.local->packet_tag_length();
    const std::size_t max_frame = kMinDatagramSize - encoding.header_len - tag_len;
    encode_close_frame(buf, ConnectionClose{code, std::nullopt, SharedBytes::copy_of(reason)}, max_frame);
    buf.resize(buf.size() + tag_len, 0);
    const std::size_t pn_len = encoding.pn->length;
    const std::size_t header_end = encoding.start + encoding.header_len;
    set_long_header_length(buf, encoding, buf.size() - header_end + pn_len);
    std::span<std::uint8_t> packet(buf.data() + encoding.start, buf.size() - encoding.start);
    keys.packet.local->encrypt_packet(0, packet, encoding.header_len);
    keys.header.local->protect_header(encoding.header_len - pn_len, packet);
    return reply_to(remote, local_ip, packet.size());
}

Transmit Endpoint::refuse(Incoming incoming, OutputBuffer& buf) {
    release_incoming(incoming);
    incoming.disarm();
    return send_initial_close(incoming.version(), incoming.remote(), incoming.local_ip(), incoming.initial_keys(),
                              incoming.header().src_cid, TransportErrorCode::CONNECTION_REFUSED, "", buf);
}

void Endpoint::ignore(Incoming incoming) {
    release_incoming(incoming);
    incoming.disarm();
}

void Endpoint::release_incoming(const Incoming& incoming) {
    const ConnectionId& dst_cid = incoming.header().dst_cid;
    if (!dst_cid.empty()) {
        routes_.initial_dst_ids.erase(dst_cid);
    }
    const IncomingBuffer held = incoming_.remove(incoming.slot().value);
    incoming_buffered_total_ -= held.bytes;
}

}  // namespace korvane::quic
