/*
 * Turns a received packet from protected bytes into a decrypted payload in two passes. The strip
 * methods choose a header key, decode the header and note whether the bytes end in the peer's
 * reset token. open_packet_payload then expands the truncated number and picks a packet key,
 * handing short headers to open_short_payload, where key phase and number decide between previous,
 * current and next keys. Both routes meet in open_payload_with, which decrypts and checks what can
 * be judged only afterwards. The header pass must come first, because number, key phase and
 * reserved bits are hidden until then. A key update by the peer is only reported here; the stored
 * keys do not change.
 */
#include "quic/connection/packet_crypto.hpp"

#include <openssl/crypto.h>

#include <string>

#include "quic/connection/quic_connection.hpp"
#include "quic/packet/packet_number.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Needs a header that carries a number: std::get throws for the other kinds, which
// open_packet_payload turns away through header_space before calling this.
TruncatedPacketNumber truncated_number(const PacketHeader& header) {
    if (const auto* h = std::get_if<InitialHeader>(&header)) {
        return h->number;
    }
    if (const auto* h = std::get_if<LongHeader>(&header)) {
        return h->number;
    }
    return std::get<ShortHeader>(header).number;
}

// A packet whose header could not be completed is dropped, unless its
// datagram ends with the peer's reset token: the outcome is then kept,
// without a packet, to be checked as a stateless reset. Returns the error of
// a dropped packet.
template <typename Outcome>
std::optional<HeaderDecodeError> drop_incomplete(std::optional<Outcome>& outcome,
                                                 std::optional<HeaderDecodeError> error) {
    if (!error) {
        return std::nullopt;
    }
    // The callers emplace the packet before decoding into it, so a failure can leave it half
    // filled; it must not be passed on.
    outcome->packet.reset();
    // No error is returned here, so a possible stateless reset is not traced as a decoding
    // failure.
    if (outcome->reset_token_matched) {
        return std::nullopt;
    }
    outcome.reset();
    return error;
}

}  // namespace

// The size check has to come before the subtraction, which would wrap for data shorter than the
// token. For 40 bytes of data, bytes 24 to 39 are compared.
bool ends_with_token(std::span<const std::uint8_t> data, const std::optional<ResetToken>& token) {
    if (!token || data.size() < kMinStatelessResetSize) {
        return false;
    }
    return CRYPTO_memcmp(data.data() + data.size() - kResetTokenLength, token->bytes.data(), kResetTokenLength) == 0;
}

std::optional<PacketNumberSpace> header_space(const PacketHeader& header) {
    if (std::holds_alternative<InitialHeader>(header)) {
        return PacketNumberSpace::Initial;
    }
    if (const auto* long_header = std::get_if<LongHeader>(&header)) {
        // 0-RTT packets have a long header but share the Data space, and so its numbering, with
        // short-header packets.
        return long_header->type == LongPacketType::Handshake ? PacketNumberSpace::Handshake : PacketNumberSpace::Data;
    }
    if (std::holds_alternative<ShortHeader>(header)) {
        return PacketNumberSpace::Data;
    }
    return std::nullopt;
}

// Returns nothing when the keys are missing or decoding fails without a token match. A match does
// not stop the decoding, so an outcome can hold both a packet and the flag.
std::optional<HeaderStripOutcome> QuicConnection::strip_header_protection(PartiallyDecodedPacket&& partial) const {
    const HeaderKey* key = nullptr;
    const HeaderKind kind = partial.kind();
    if (kind == HeaderKind::Retry || kind == HeaderKind::VersionNegotiation) {
        // No header protection.
    } else if (partial.is_zero_rtt()) {
        // 0-RTT keys are kept apart from the Data space's own keys, so the space lookup below
        // would choose the wrong header key.
        if (!zero_rtt_keys_) {
            emit_trace(TraceLevel::Debug, kPacketCryptoTarget, "dropping unexpected 0-RTT packet");
            return std::nullopt;
        }
        key = zero_rtt_keys_->header.remote.get();
    } else {
        const PacketNumberSpace s = *partial.space();
        if (!space(s).keys) {
            emit_trace(TraceLevel::Debug, kPacketCryptoTarget,
                       "discarding unexpected " + std::string(space_name(s)) + " packet (" +
                           std::to_string(partial.total_length()) + " bytes)");
            return std::nullopt;
        }
        key = space(s).keys->header.remote.get();
    }
    // The packet is decoded into the outcome itself.
    std::optional<HeaderStripOutcome> outcome{std::in_place};
    // Compared on the bytes as they stand before decoding, which works on this same packet.
    outcome->reset_token_matched = ends_with_token(partial.bytes().span(), peer_reset_token_);
    if (const auto error =
            drop_incomplete(outcome, HeaderDecoding::complete(partial, key, outcome->packet.emplace()))) {
        emit_trace(TraceLevel::Trace, kPacketCryptoTarget, "unable to complete packet decoding: " + error->to_string());
    }
    return outcome;
}

// Short headers exist only under 1-RTT, so there is no fall-back to 0-RTT keys. The check on the
// Data keys also guards the dereference of the header key below.
std::optional<ShortStripOutcome> QuicConnection::strip_short_header(PartiallyDecodedPacket& partial) const {
    const SpaceState& data = space(PacketNumberSpace::Data);
    if (!data.keys) {
        emit_trace(TraceLevel::Debug, kPacketCryptoTarget,
                   "discarding unexpected " + std::string(space_name(PacketNumberSpace::Data)) + " packet (" +
                       std::to_string(partial.total_length()) + " bytes)");
        return std::nullopt;
    }
    std::optional<ShortStripOutcome> outcome{std::in_place};
    outcome->reset_token_matched = ends_with_token(partial.bytes().span(), peer_reset_token_);
    if (const auto error = drop_incomplete(
            outcome, HeaderDecoding::complete_short(partial, *data.keys->header.remote, outcome->packet.emplace()))) {
        emit_trace(TraceLevel::Trace, kPacketCryptoTarget, "unable to complete packet decoding: " + error->to_string());
    }
    return outcome;
}

PayloadOpenOutcome QuicConnection::open_packet_payload(DecodedPacket& packet) const {
    const auto s = header_space(packet.header);
    if (!s) {
        return PayloadUnprotected{};
    }
    if (const auto* short_header = std::get_if<ShortHeader>(&packet.header)) {
        return open_short_payload(short_header->number, short_header->key_phase, packet.header_bytes.span(),
                                  packet.payload);
    }
    const SpaceState& sp = space(*s);
    const std::uint64_t pn = expand_received_number(sp, truncated_number(packet.header));
    const PacketKey* key = nullptr;
    // Space alone cannot pick the key: a long header in the Data space means 0-RTT. The packet
    // pair in that space's own keys is left empty by install_one_rtt_keys.
    if (std::holds_alternative<LongHeader>(packet.header) && *s == PacketNumberSpace::Data) {
        key = zero_rtt_keys_ ? zero_rtt_keys_->packet.remote.get() : nullptr;
    } else {
        key = sp.keys ? sp.keys->packet.remote.get() : nullptr;
    }
    // A null key is allowed here and ends as PayloadRejected, like a failed decryption.
    return open_payload_with(key, PayloadOpened{pn, false, false}, packet.header_bytes.span(), packet.payload);
}

// The header key outlasts key updates but the packet keys do not, so the phase bit and the full
// number together choose the generation to decrypt with.
PayloadOpenOutcome QuicConnection::open_short_payload(TruncatedPacketNumber number, bool key_phase,
                                                      std::span<const std::uint8_t> header,
                                                      PacketBytes& payload) const {
    const std::uint64_t pn = expand_received_number(space(PacketNumberSpace::Data), number);
    PayloadOpened opened{pn, false, false};
    if (!one_rtt_) {
        return PayloadRejected{};
    }
    const PacketKey* key = nullptr;
    bool phase_differs = false;
    switch (one_rtt_->remote_key_for(key_phase, pn)) {
        case RemoteKeyChoice::Current: key = one_rtt_->current().remote.get(); break;
        case RemoteKeyChoice::Next:
            key = one_rtt_->next().remote.get();
            // Only a claim at this point; open_payload_with checks it once the payload has
            // authenticated.
            opened.peer_key_update = true;
            phase_differs = true;
            break;
        case RemoteKeyChoice::Previous:
            key = one_rtt_->previous()->keys.remote.get();
            phase_differs = true;
            break;
    }
    PayloadOpenOutcome outcome = open_payload_with(key, opened, header, payload);
    if (auto* ok = std::get_if<PayloadOpened>(&outcome)) {
        // True when our own update is still open, with previous keys held and no end set for them,
        // and this packet opened with the current keys. A late packet under the previous keys
        // proves nothing about the update, so phase_differs rules it out.
        ok->outgoing_update_acknowledged = one_rtt_->previous() && !one_rtt_->previous()->end && !phase_differs;
    }
    return outcome;
}

// A payload that fails to authenticate could come from anyone and is merely rejected. Once it has
// authenticated, the peer itself set the reserved bits, and that is a connection error.
PayloadOpenOutcome QuicConnection::refused_payload(std::uint64_t pn, bool authenticated) {
    if (!authenticated) {
        emit_trace(TraceLevel::Trace, kPacketCryptoTarget,
                   "decryption failed with packet number " + std::to_string(pn));
        return PayloadRejected{};
    }
    return TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "reserved bits set"};
}

// Expands around the next number expected in the space, or 0 if nothing has arrived. With 0x1234
// as the largest received, a one-byte 0x36 becomes 0x1236. A wrong guess makes decryption fail,
// since the number is part of the nonce.
std::uint64_t QuicConnection::expand_received_number(const SpaceState& sp, TruncatedPacketNumber number) {
    const auto largest = sp.pending_acks.largest_received();
    return expand_packet_number(number, largest ? largest->first + 1 : 0);
}

PayloadOpenOutcome QuicConnection::open_payload_with(const PacketKey* key, PayloadOpened opened,
                                                     std::span<const std::uint8_t> header, PacketBytes& payload) const {
    const std::uint64_t pn = opened.packet_number;
    if (key == nullptr || !key->decrypt_packet(pn, header, payload)) {
        return refused_payload(pn, false);
    }
    const std::uint8_t first = header[0];
    const bool is_long = (first & 0x80) != 0;
    // Checked only after decryption, which authenticates the header as well. The mask depends on
    // the header form: a short first byte of 0x58 has both reserved bits set, and a long one of
    // 0xe4 has one.
    if ((first & (is_long ? 0x0c : kShortReservedBits)) != 0) {
        return refused_payload(pn, true);
    }
    // The flag is set only by open_short_payload, after it has found one_rtt_ present, so the
    // dereference below holds. Coming after authentication, a forged phase bit cannot raise
    // KEY_UPDATE_ERROR.
    if (opened.peer_key_update) {
        const auto largest_data = space(PacketNumberSpace::Data).pending_acks.largest_received();
        if (!one_rtt_->peer_update_allowed(pn, largest_data ? std::optional{largest_data->first} : std::nullopt)) {
            return TransportError{TransportErrorCode::KEY_UPDATE_ERROR, std::nullopt, ""};
        }
    }
    return opened;
}

}  // namespace korvane::quic
