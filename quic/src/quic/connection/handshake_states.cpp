// What an authenticated packet means in each connection state: the
// handshake's Initial, Handshake, Retry and Version Negotiation packets, the
// established connection's frames, and the peer's close while closing.
#include <fmt/format.h>

#include "quic/connection/frame_receipt.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_decoder.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// The TLS alert a missing transport-parameters extension stands for.
constexpr std::uint8_t kMissingExtensionAlert = 109;
// Length of the integrity tag that ends a Retry packet; the token is what precedes it.
constexpr std::size_t kRetryTagLength = 16;

void trace(TraceLevel level, std::string_view message) {
    emit_trace(level, kConnectionTarget, message);
}

// The text is formatted only when a sink is listening, so a dropped packet costs little otherwise.
void trace_mismatched(const ConnectionId& expected, const ConnectionId& got) {
    if (auto* sink = trace_sink_for(TraceLevel::Debug, kConnectionTarget)) {
        sink->emit(TraceLevel::Debug, kConnectionTarget,
                   fmt::format("discarding packet with mismatched remote CID: {} != {}", expected.to_string(),
                               got.to_string()),
                   {});
    }
}

// Returning std::unexpected lets the handlers pass a transport error straight out, whatever value
// type their result has.
std::unexpected<QuicConnectionError> fail(TransportError error) {
    return std::unexpected(QuicConnectionError::transport(std::move(error)));
}

// QUIC carries a TLS alert as 0x0100 plus its number, so alert 109 is reported as 0x016d.
TransportError parameters_missing() {
    return TransportError{TransportErrorCode::crypto(kMissingExtensionAlert), std::nullopt,
                          "transport parameters missing"};
}

}  // namespace

// An error result means the connection has failed; a packet that merely does not belong in the
// current state is dropped and reported as success. The packet number must be present for 0-RTT
// and short-header packets, since it is dereferenced without a test.
std::expected<void, QuicConnectionError> QuicConnection::handle_packet_by_state(
    Instant now, const asio::ip::udp::endpoint& remote, std::optional<std::uint64_t> packet_number,
    DecodedPacket& packet) {
    const bool zero_rtt = std::holds_alternative<LongHeader>(packet.header) &&
                          std::get<LongHeader>(packet.header).type == LongPacketType::ZeroRtt;
    const bool data_packet = zero_rtt || std::holds_alternative<ShortHeader>(packet.header);
    if (is_handshaking()) {
        // Early data may arrive before the handshake ends and is read as application data straight
        // away.
        if (zero_rtt) {
            if (auto done = process_packet_frames(now, remote, *packet_number, true, packet.payload.freeze()); !done) {
                return fail(std::move(done.error()));
            }
            return {};
        }
        return handle_handshaking_packet(now, packet);
    }
    if (is_established()) {
        if (data_packet) {
            auto done = process_packet_frames(now, remote, *packet_number, zero_rtt, packet.payload.freeze());
            if (!done) {
                return fail(std::move(done.error()));
            }
            return {};
        }
        // Late or repeated handshake packets can still arrive after establishment and are read in
        // their own space. 0-RTT has already been handled above, so a long header here is taken as
        // a Handshake packet. Retry and Version Negotiation fall through and are discarded.
        if (std::holds_alternative<InitialHeader>(packet.header) || std::holds_alternative<LongHeader>(packet.header)) {
            const PacketNumberSpace s = std::holds_alternative<InitialHeader>(packet.header)
                                            ? PacketNumberSpace::Initial
                                            : PacketNumberSpace::Handshake;
            if (auto done = process_early_frames(now, s, packet.payload.freeze()); !done) {
                return fail(std::move(done.error()));
            }
            return {};
        }
        trace(TraceLevel::Trace, "discarding unexpected pre-handshake packet");
        return {};
    }
    // While closing, the payload matters only for the peer's own close. In the remaining states
    // the packet is ignored.
    if (std::holds_alternative<Closing>(state_)) {
        read_frames_while_closing(packet);
    }
    return {};
}

// Sorts the packet by header kind; what is left at the end is an Initial. Expects the state to be
// Handshaking, since it and the Retry path read that alternative directly.
std::expected<void, QuicConnectionError> QuicConnection::handle_handshaking_packet(Instant now, DecodedPacket& packet) {
    if (std::holds_alternative<RetryHeader>(packet.header)) {
        // Only a server may send a Retry, so one arriving at a server is a protocol error, not a
        // packet to drop.
        if (side() == Side::Server) {
            return fail(TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "client sent Retry"});
        }
        handle_retry(now, packet);
        return {};
    }
    if (std::holds_alternative<VersionNegotiationHeader>(packet.header)) {
        return handle_version_negotiation(packet);
    }
    if (std::holds_alternative<LongHeader>(packet.header)) {
        return handle_handshake_packet(now, packet);
    }
    const auto* initial = std::get_if<InitialHeader>(&packet.header);
    if (initial == nullptr) {
        return {};  // short packets never get here while handshaking
    }
    auto& handshaking = std::get<Handshaking>(state_);
    // The first Initial settles which id the peer is addressed by. Later ones must carry the same
    // source id or they are dropped before their frames are read. A Retry resets the flag, so the
    // server's next Initial may change the id once more.
    if (!handshaking.remote_id_set) {
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
            sink->emit(TraceLevel::Trace, kConnectionTarget,
                       fmt::format("switching remote CID to {}", initial->src_cid.to_string()), {});
        }
        remote_ids_.replace_active_remote_id(initial->src_cid);
        remote_handshake_cid_ = initial->src_cid;
        first_remote_cid_ = initial->src_cid;
        handshaking.remote_id_set = true;
    } else if (initial->src_cid != remote_handshake_cid_) {
        trace_mismatched(remote_handshake_cid_, initial->src_cid);
        return {};
    }
    // Reading the frames may drive TLS forward, so the space is noted first to see whether this
    // packet made it advance.
    const PacketNumberSpace before = highest_space_;
    if (auto done = process_early_frames(now, PacketNumberSpace::Initial, packet.payload.freeze()); !done) {
        return fail(std::move(done.error()));
    }
    // A server reads the client's parameters once, on the packet that moves it out of the Initial
    // space. The closed test comes first because the frames just read may have ended the
    // connection.
    if (side() == Side::Server && !is_closed() && before == PacketNumberSpace::Initial &&
        highest_space_ != PacketNumberSpace::Initial) {
        // The result has two layers: an empty outer value means the extension was absent, and an
        // inner error means it was present but could not be accepted.
        auto params = tls_->peer_transport_parameters();
        if (!params) {
            return fail(parameters_missing());
        }
        if (!*params) {
            return fail(std::move(params->error()));
        }
        if (auto checked = check_peer_transport_parameters(**params); !checked) {
            return fail(std::move(checked.error()));
        }
        // Comes after the check, so further ids are requested only once the peer's parameters have
        // been accepted.
        request_more_local_ids(now);
        // Early data is never offered, so there are no 0-RTT keys to take.
        zero_rtt_keys_ = tls_->zero_rtt_keys();
    }
    return {};
}

// Reads the frames of a Handshake packet and, once TLS has finished, moves the connection to
// Established. Unlike an Initial, it cannot set the remote id; a different source id only gets the
// packet dropped.
std::expected<void, QuicConnectionError> QuicConnection::handle_handshake_packet(Instant now, DecodedPacket& packet) {
    const auto& header = std::get<LongHeader>(packet.header);
    if (header.src_cid != remote_handshake_cid_) {
        trace_mismatched(remote_handshake_cid_, header.src_cid);
        return {};
    }
    // A packet under Handshake keys shows that the peer received our Initial, which QUIC accepts
    // as proof of its address. The path is therefore validated before the frames are handled.
    validate_path_and_queue_new_tokens();
    if (auto done = process_early_frames(now, PacketNumberSpace::Handshake, packet.payload.freeze()); !done) {
        return fail(std::move(done.error()));
    }
    // A close among those frames must not be overwritten by Established further down.
    if (is_closed()) {
        return {};
    }
    if (tls_->handshake_in_progress()) {
        trace(TraceLevel::Trace, "handshake ongoing");
        return {};
    }
    // The client takes the server's parameters only now, when the finished handshake has
    // authenticated them; the server read the client's while handling an Initial.
    if (side() == Side::Client) {
        auto params = tls_->peer_transport_parameters();
        if (!params) {
            return fail(parameters_missing());
        }
        if (!*params) {
            return fail(std::move(params->error()));
        }
        const TransportParameters& peer = **params;
        // The endpoint is told the token along with the remote address, because a stateless reset
        // has to be recognised from the token in the datagram and not from a decrypted packet.
        if (peer.stateless_reset_token) {
            peer_reset_token_ = peer.stateless_reset_token;
            queue_endpoint_event(StatelessResetTokenChanged{path_.remote, *peer.stateless_reset_token});
        }
        if (auto checked = check_peer_transport_parameters(peer); !checked) {
            return fail(std::move(checked.error()));
        }
        request_more_local_ids(now);
    } else {
        // For a server, completing the handshake also confirms it, so the Handshake keys can go at
        // once. HANDSHAKE_DONE is queued in the Data space to tell the client the same.
        space(PacketNumberSpace::Data).pending.handshake_done = true;
        drop_packet_space_keys(now, PacketNumberSpace::Handshake);
    }
    queue_application_event<HandshakeComplete>();
    // Set last, so a failed parameter check above returns with the state still Handshaking.
    state_ = Established{};
    trace(TraceLevel::Trace, "established");
    return {};
}

// Starts the handshake over under the server's new id and token: the saved ClientHello is queued
// again with fresh Initial keys, and early data already sent is scheduled to go out anew.
void QuicConnection::handle_retry(Instant now, DecodedPacket& packet) {
    const auto& header = std::get<RetryHeader>(packet.header);
    // A Retry naming the client's own first destination id as the server's
    // new id is not a server's answer: a genuine Retry always picks a new id.
    const bool valid =
        authenticated_packets_ <= 1 && packet.payload.size() > kRetryTagLength && header.src_cid != initial_dst_cid_ &&
        tls_->retry_tag_valid(remote_ids_.active_remote_id(), packet.header_bytes.span(), packet.payload.span());
    // A Retry counts only while at most one packet has been authenticated and only if its tag
    // verifies. The payload must exceed the tag: 16 bytes means an empty token and fails, 17
    // passes. An invalid one is dropped without an error, so the attempt goes on.
    if (!valid) {
        trace(TraceLevel::Trace, "discarding invalid Retry");
        return;
    }
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget,
                   fmt::format("retrying with CID {}", header.src_cid.to_string()), {});
    }
    // Requires the copy kept by drain_handshake_output(). It is moved out here because the
    // Handshaking state is replaced at the end.
    std::vector<std::uint8_t> hello = std::move(*std::get<Handshaking>(state_).client_hello);
    retry_src_cid_ = header.src_cid;
    remote_ids_.replace_active_remote_id(header.src_cid);
    remote_handshake_cid_ = header.src_cid;

    SpaceState& initial = space(PacketNumberSpace::Initial);
    // The Retry shows the server received the first Initial, so packet 0 is settled as
    // acknowledged instead of being left to be declared lost.
    if (auto first = initial.take_sent_packet(0)) {
        apply_packet_acknowledgement(now, PacketNumberSpace::Initial, 0, std::move(*first));
    }
    drop_packet_space_keys(now, PacketNumberSpace::Initial);
    // Packet numbers must not start again after a Retry, so the count is read before the space is
    // replaced and carried into the new one.
    const std::uint64_t next_number = space(PacketNumberSpace::Initial).next_packet_number;
    SpaceState fresh(now);
    fresh.next_packet_number = next_number;
    // Initial keys derive from the destination id the client uses, so a new id needs new keys.
    fresh.keys = tls_->derive_initial_keys(header.src_cid, EndpointSide::Client);
    // The size must be read before the next statement moves the bytes away. A 300-byte hello is
    // queued at offset 0, and the next TLS output starts at 300.
    fresh.crypto_offset = hello.size();
    fresh.pending.crypto.push_back(CryptoChunk{0, SharedBytes::from_vector(std::move(hello))});
    space(PacketNumberSpace::Initial) = std::move(fresh);

    SpaceState& data = space(PacketNumberSpace::Data);
    // Packets sent as early data are taken out of flight and their resendable frames returned to
    // pending. The number is copied first, because taking the record removes the map entry it came
    // from. Stream data is replayed separately after the loop.
    while (!data.sent_packets.empty()) {
        const std::uint64_t number = data.sent_packets.begin()->first;
        auto record = data.take_sent_packet(number);
        release_from_flight(data, number, *record);
        if (record->retransmits) {
            data.pending.merge(std::move(*record->retransmits));
        }
    }
    streams_.zero_rtt_replay();

    // The token is the payload without its tag: 80 bytes give a 64-byte token, which the client
    // must send back in its next Initials.
    const auto token = packet.payload.span().first(packet.payload.size() - kRetryTagLength);
    initial_token_ = SharedBytes::from_vector(std::vector<std::uint8_t>(token.begin(), token.end()));
    // Clears the remote-id flag, so the server's first Initial after the Retry can set its id
    // again.
    state_ = Handshaking{false, SharedBytes{}, std::nullopt};
}

std::expected<void, QuicConnectionError> QuicConnection::handle_version_negotiation(const DecodedPacket& packet) {
    // Once another packet has been authenticated, both sides evidently share a version, so the
    // message is ignored.
    if (authenticated_packets_ > 1) {
        return {};
    }
    const auto payload = packet.payload.span();
    // Reads big-endian four-byte versions and ignores a shorter tail: a 10-byte payload is read at
    // 0 and 4 only. Bytes 00 00 00 01 give version 1.
    for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) {
        const std::uint32_t version = std::uint32_t{payload[at]} << 24 | std::uint32_t{payload[at + 1]} << 16 |
                                      std::uint32_t{payload[at + 2]} << 8 | std::uint32_t{payload[at + 3]};
        // A server that supports our version has no reason to send this message, so a list
        // containing it is disregarded.
        if (version == version_) {
            return {};
        }
    }
    trace(TraceLevel::Debug, "remote doesn't support our version");
    return std::unexpected(QuicConnectionError::version_mismatch());
}

// Goes through the payload only to find the peer's close. A frame that does not decode is logged
// instead of raising an error, since the connection is already ending.
void QuicConnection::read_frames_while_closing(const DecodedPacket& packet) {
    FrameDecoder frames(packet.payload.freeze());
    while (auto item = frames.next()) {
        if (!*item) {
            emit_trace(TraceLevel::Debug, kConnectionTarget,
                       fmt::format("frame decoding error: {}", item->error().reason()));
            continue;
        }
        const Frame& frame = **item;
        if (std::holds_alternative<Padding>(frame)) {
            continue;
        }
        count_received_frame(counters_.frame_rx, frame);
        if (std::holds_alternative<Close>(frame)) {
            trace(TraceLevel::Trace, "draining");
            // The peer has closed too, so the state becomes Draining, in which QUIC sends nothing
            // more. The rest of the payload is left unread.
            state_ = Draining{};
            return;
        }
    }
}

}  // namespace korvane::quic
