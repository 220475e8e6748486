// One received packet from header-protection removal to its effect by
// connection state, and the packets coalesced behind it.
#include <fmt/format.h>

#include "quic/coding/invariant.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Takes a received packet from its protected bytes to its effect on the connection.
// handle_coalesced_packets cuts the rest of a datagram into packets for handle_decrypted_packet,
// which removes header protection, opens the payload, drops duplicates and lets the connection
// state decide; short packets of an established connection go through
// handle_established_short_packet instead. Both ways share take_open_outcome, which reads the
// result of decryption, and settle_after_packet, which turns an error into a new state with its
// timers and events. Duplicates are checked after authentication, since a packet that fails to
// decrypt must not use up a packet number.
void trace(TraceLevel level, std::string_view message) {
    emit_trace(level, kConnectionTarget, message);
}

// The reference points into the given header and lasts no longer than it.
const ConnectionId& destination_of(const PacketHeader& header) {
    return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; }, header);
}

// Packets without a packet number space, such as Retry, are traced as unnumbered.
void trace_received_packet(TraceSink& sink, std::optional<PacketNumberSpace> sp, std::size_t length,
                           const asio::ip::udp::endpoint& remote, const ConnectionId& dst_cid) {
    sink.emit(TraceLevel::Trace, kConnectionTarget,
              fmt::format("got {} packet ({} bytes) from {} using id {}",
                          sp ? space_name(*sp) : std::string_view("unnumbered"), length,
                          fmt::format("{}:{}", remote.address().to_string(), remote.port()), dst_cid.to_string()),
              {});
}

}  // namespace

// An early return drops the packet and leaves the connection state as it is. Errors are collected
// instead and reach settle_after_packet at the end, so the state changes in one place.
void QuicConnection::handle_decrypted_packet(Instant now, const asio::ip::udp::endpoint& remote,
                                             std::optional<EcnCodepoint> ecn, PartiallyDecodedPacket&& partial) {
    if (partial.kind() == HeaderKind::Short && is_established()) {
        handle_established_short_packet(now, remote, ecn, partial);
        return;
    }
    auto stripped = strip_header_protection(std::move(partial));
    if (!stripped) {
        return;
    }
    saturating_add(counters_.udp_rx.unprotected_packets, 1);
    // Both are read before the packet takes effect, so that settle_after_packet can tell a change
    // of state from one that already held.
    const bool was_open = !is_closed();
    const bool was_drained = is_drained();
    std::optional<PacketNumberSpace> sp;
    if (stripped->packet) {
        sp = header_space(stripped->packet->header);
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
            trace_received_packet(*sink, sp, stripped->packet->header_bytes.size() + stripped->packet->payload.size(),
                                  remote, destination_of(stripped->packet->header));
        }
    }
    // The address may not change before the handshake is done. Checking it ahead of decryption
    // also keeps such packets out of the count of authentication failures.
    if (is_handshaking() && remote != path_.remote) {
        trace(TraceLevel::Debug, "discarding packet with unexpected remote during handshake");
        return;
    }

    std::optional<QuicConnectionError> error;
    std::optional<std::uint64_t> number;
    bool authenticated = false;
    if (stripped->packet) {
        PayloadOpenOutcome opened = open_packet_payload(*stripped->packet);
        // sp was set above under the same condition, that a packet is present, so it can be
        // dereferenced here.
        if (!take_open_outcome(now, *sp, opened, stripped->reset_token_matched, number, authenticated, error)) {
            return;
        }
    }
    // Comes after decryption and replaces any error found there: a stateless reset looks like an
    // ordinary short packet that cannot be opened, and only its trailing token gives it away.
    if (stripped->reset_token_matched) {
        trace(TraceLevel::Debug, "got stateless reset");
        error = QuicConnectionError::reset();
    }

    if (!error && authenticated) {
        DecodedPacket& packet = *stripped->packet;
        // The call also records the number, so it may run just once per packet. Packets without a
        // number skip it.
        if (number && space(*sp).duplicates.check_and_insert(*number)) {
            trace(TraceLevel::Debug, "discarding possible duplicate packet");
            return;
        }
        const auto* short_header = std::get_if<ShortHeader>(&packet.header);
        if (is_handshaking()) {
            // Dropped before its frames are read, the packet gets no ACK, and the peer sends its
            // content again under a new number.
            if (short_header != nullptr) {
                trace(TraceLevel::Trace, "dropping short packet during handshake");
                return;
            }
            if (side() == Side::Server) {
                if (const auto* initial = std::get_if<InitialHeader>(&packet.header)) {
                    const SharedBytes& expected = std::get<Handshaking>(state_).expected_token;
                    if (!std::ranges::equal(initial->token.span(), expected.span())) {
                        emit_trace(TraceLevel::Warn, kConnectionTarget, "discarding Initial with invalid retry token");
                        return;
                    }
                }
            }
        }
        if (!is_closed()) {
            // A packet that belongs to no number space is booked under the highest space reached
            // so far.
            const PacketNumberSpace bookkeeping = sp.value_or(highest_space_);
            note_authenticated_packet(now, bookkeeping, ecn, number, short_header != nullptr && short_header->spin,
                                      short_header != nullptr);
        }
        if (auto handled = handle_packet_by_state(now, remote, number, packet); !handled) {
            error = std::move(handled.error());
        }
    }
    settle_after_packet(now, remote, was_open, was_drained, error);
}

// The same steps as above, in the same order, for the packets that carry
// nearly all of a connection's data, in one pass over the packet where it
// lies: the header is unprotected in place, the payload opened behind it
// (with the current keys straight away when no key phase needs settling,
// else through the general key choice), and the opened payload handed to
// the established connection's frame processing as a view of the same
// buffer. Not handshaking, the peer's address was checked by the caller,
// and nothing before the frames changes the state.
void QuicConnection::handle_established_short_packet(Instant now, const asio::ip::udp::endpoint& remote,
                                                     std::optional<EcnCodepoint> ecn, PartiallyDecodedPacket& partial) {
    constexpr PacketNumberSpace sp = PacketNumberSpace::Data;
    SpaceState& data = space(sp);
    if (!data.keys) {
        // Traces the drop.
        (void)strip_short_header(partial);
        return;
    }
    PacketBytes& bytes = partial.mutable_bytes();
    // Compared before the steps below, which rewrite the buffer in place and would destroy the
    // trailing token.
    const bool reset_token_matched = ends_with_token(bytes.span(), peer_reset_token_);
    TruncatedPacketNumber truncated;
    bool key_phase = false;
    const auto header_error = HeaderDecoding::unprotect_short(partial, *data.keys->header.remote, truncated, key_phase);
    if (header_error) {
        emit_trace(TraceLevel::Trace, kPacketCryptoTarget,
                   "unable to complete packet decoding: " + header_error->to_string());
        // The bytes of a stateless reset are random apart from the token, so a header that fails
        // to decode does not rule one out.
        if (!reset_token_matched) {
            return;
        }
    }
    saturating_add(counters_.udp_rx.unprotected_packets, 1);

    std::optional<QuicConnectionError> error;
    std::optional<std::uint64_t> number;
    bool authenticated = false;
    if (!header_error) {
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
            trace_received_packet(*sink, sp, bytes.size(), remote, partial.dst_cid());
        }
        // With a connection id of 8 bytes the number starts at offset 9, behind the flags byte; a
        // 2-byte number makes the header 11 bytes long. The span is taken before drop_front moves
        // the start of the buffer, because decryption authenticates the header too.
        const std::size_t header_length = partial.number_offset() + truncated.length;
        const std::span<const std::uint8_t> header{bytes.data(), header_length};
        bytes.drop_front(header_length);
        // Previous keys without an end belong to a key update that no packet of the current phase
        // has confirmed yet. Such a packet needs the general way, where take_open_outcome records
        // the end.
        if (one_rtt_ && key_phase == one_rtt_->key_phase() && !(one_rtt_->previous() && !one_rtt_->previous()->end)) {
            // The current keys, and no key phase to settle.
            const std::uint64_t pn = expand_received_number(data, truncated);
            const bool opened_payload = one_rtt_->current().remote->decrypt_packet(pn, header, bytes).has_value();
            // The reserved bits count only once the payload has authenticated. Set bits in a
            // packet that opened are a protocol violation by the peer, whereas one that did not
            // open is merely dropped; refused_payload is told which case it is.
            if (opened_payload && (header[0] & kShortReservedBits) == 0) {
                number = pn;
                authenticated = true;
            } else {
                PayloadOpenOutcome opened = refused_payload(pn, opened_payload);
                if (!take_open_outcome(now, sp, opened, reset_token_matched, number, authenticated, error)) {
                    return;
                }
            }
        } else {
            PayloadOpenOutcome opened = open_short_payload(truncated, key_phase, header, bytes);
            if (!take_open_outcome(now, sp, opened, reset_token_matched, number, authenticated, error)) {
                return;
            }
        }
    }
    if (reset_token_matched) {
        trace(TraceLevel::Debug, "got stateless reset");
        error = QuicConnectionError::reset();
    }

    if (!error && authenticated) {
        if (data.duplicates.check_and_insert(*number)) {
            trace(TraceLevel::Debug, "discarding possible duplicate packet");
            return;
        }
        if (!ecn && side() == Side::Client) {
            note_authenticated_data_packet(now, *number, partial.spin());
        } else {
            note_authenticated_packet(now, sp, ecn, number, partial.spin(), true);
        }
        if (!is_established()) {
            invariant_failed("the state changed before a packet's frames");
        }
        // take_frozen hands the buffer on, so neither bytes nor the header span may be used after
        // this call.
        if (auto done = process_packet_frames(now, remote, *number, false, bytes.take_frozen()); !done) {
            error = QuicConnectionError::transport(std::move(done.error()));
        }
    }
    // Without an error, and still established, there is nothing to settle.
    if (error || !is_established()) {
        // The two constants hold because the caller sends packets here only while the connection
        // is established, thus neither closed nor drained.
        settle_after_packet(now, remote, true, false, error);
    }
}

// Returns false when the packet is to be dropped at once. With a matching reset token a failed
// decryption returns true with nothing set, so that the caller goes on to apply the reset.
bool QuicConnection::take_open_outcome(Instant now, PacketNumberSpace sp, PayloadOpenOutcome& opened,
                                       bool reset_token_matched, std::optional<std::uint64_t>& number,
                                       bool& authenticated, std::optional<QuicConnectionError>& error) {
    if (auto* ok = std::get_if<PayloadOpened>(&opened)) {
        number = ok->packet_number;
        authenticated = true;
        if (one_rtt_ && one_rtt_->previous() && ok->outgoing_update_acknowledged) {
            // The first packet the peer sends in our new phase ends the old one. The old keys stay
            // until the discard timer fires, for packets that arrive late.
            if (one_rtt_->on_current_phase_packet(PhaseEnd{ok->packet_number, now})) {
                arm_key_discard_timer(now, sp);
            }
        }
        if (ok->peer_key_update) {
            trace(TraceLevel::Trace, "key update authenticated");
            // Runs only after a packet has opened under the next keys, so a flipped phase bit
            // alone rotates nothing. The keys derived here are those for the phase after that one.
            auto following = tls_->next_phase_packet_keys();
            if (!following) {
                invariant_failed("only called for `Data` packets");
            }
            one_rtt_->rotate(std::move(*following), PhaseEnd{ok->packet_number, now}, true);
            // Usage limits apply to each set of keys, so the count starts again with the new ones.
            space(PacketNumberSpace::Data).sent_with_keys = 0;
            arm_key_discard_timer(now, sp);
        }
    } else if (std::holds_alternative<PayloadUnprotected>(opened)) {
        authenticated = true;
    } else if (auto* bad = std::get_if<TransportError>(&opened)) {
        if (!reset_token_matched) {
            emit_trace(TraceLevel::Warn, kConnectionTarget, fmt::format("illegal packet: {}", bad->to_string()));
            error = QuicConnectionError::transport(std::move(*bad));
        }
    } else if (!reset_token_matched) {
        trace(TraceLevel::Debug, "failed to authenticate packet");
        saturating_add(authentication_failures_, 1);
        const PacketKey* key = local_packet_key(highest_space_);
        // With a limit of 100, the first 100 failures each drop a packet and the 101st ends the
        // connection. Without a key there is no limit to compare with, and the packet is dropped.
        if (key == nullptr || authentication_failures_ <= key->packet_integrity_limit()) {
            return false;
        }
        error = QuicConnectionError::transport(
            TransportError{TransportErrorCode::AEAD_LIMIT_REACHED, std::nullopt, "integrity limit violated"});
    }
    return true;
}

// The error is applied first because the tests below look at the state it leads to. A transport
// error normally leads to Closing, which stops the other timers and arms the close timer; an
// exceeded AEAD limit leads straight to Drained, which queues ConnectionDrained and needs no close
// timer.
void QuicConnection::settle_after_packet(Instant now, const asio::ip::udp::endpoint& remote, bool was_open,
                                         bool was_drained, const std::optional<QuicConnectionError>& error) {
    if (error) {
        enter_state_after_error(now, *error);
    }
    if (was_open && is_closed()) {
        stop_pending_admission_and_timers();
        if (!is_drained()) {
            arm_close_timer(now);
        }
    }
    // was_drained keeps the endpoint from being told twice.
    if (is_drained() && !was_drained) {
        queue_endpoint_event(ConnectionDrained{});
        timers_.stop(ConnectionTimer::Close);
    }
    if (std::holds_alternative<Closing>(state_)) {
        // A packet that arrives while closing is answered with the close again, but only if it
        // came from the address of the path in use.
        close_pending_ = remote == path_.remote;
    }
}

void QuicConnection::enter_state_after_error(Instant, const QuicConnectionError& error) {
    error_ = error;
    switch (error.kind()) {
        case QuicConnectionError::Kind::ConnectionClosed:
        case QuicConnectionError::Kind::ApplicationClosed:
            // The peer closed: this endpoint only drains (it never answers a
            // close with its own close exchange).
            state_ = Draining{};
            break;
        // A peer that sends a reset has lost the connection, so there is nothing to wait for.
        case QuicConnectionError::Kind::Reset: state_ = Drained{}; break;
        case QuicConnectionError::Kind::TransportError: {
            const TransportError& transport = *error.transport_error();
            // Once this limit is passed the keys must not be used any more, so no close is sent.
            if (transport.code == TransportErrorCode::AEAD_LIMIT_REACHED) {
                state_ = Drained{};
                break;
            }
            emit_trace(TraceLevel::Debug, kConnectionTarget,
                       fmt::format("closing connection due to transport error: {}", transport.to_string()));
            // The state keeps the frame, so the same close can go out again for later packets.
            state_ = Closing{Close{connection_close_from(transport)}};
            break;
        }
        case QuicConnectionError::Kind::VersionMismatch: state_ = Draining{}; break;
        default: invariant_failed("packet processing never times out, closes locally or runs out of ids");
    }
}

void QuicConnection::handle_coalesced_packets(Instant now, const asio::ip::udp::endpoint& remote,
                                              std::optional<EcnCodepoint> ecn, PacketBytes bytes) {
    // Counted once for the whole rest of the datagram, including bytes that turn out to be
    // malformed.
    saturating_add(path_.total_received, bytes.size());
    std::optional<PacketBytes> rest = std::move(bytes);
    const std::uint32_t versions[] = {version_};
    while (rest && !rest->empty()) {
        auto decoded = decode_packet_header(std::move(*rest), local_ids_.id_length(), versions,
                                            endpoint_config_->quic_bit_greasing);
        // Without a readable header the start of the next packet is unknown, so the rest is given
        // up; packets handled before it keep their effect.
        if (!decoded) {
            emit_trace(TraceLevel::Trace, kConnectionTarget,
                       fmt::format("malformed header: {}", decoded.error().to_string()));
            return;
        }
        // The old buffer was moved into the decoder, so rest must be replaced before the loop
        // tests it again. It is empty when no packet follows.
        rest = std::move(decoded->second);
        handle_decrypted_packet(now, remote, ecn, std::move(decoded->first));
    }
}

}  // namespace korvane::quic
