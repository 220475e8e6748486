// Starting, finishing and recording one outgoing packet, with the send keys
// of each space and the local key update they call for.
#include "quic/transmit/packet_builder.hpp"

#include <string>

#include "quic/coding/invariant.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/packet/packet_number.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

constexpr std::string_view kBuilderTarget = "vaskel_proto::connection::packet_builder";

}  // namespace

// In the Data space 1-RTT keys win over 0-RTT keys as soon as they exist. Null means the space has
// nothing to seal a packet with.
const PacketKey* QuicConnection::local_packet_key(PacketNumberSpace s) const {
    if (s == PacketNumberSpace::Data) {
        if (one_rtt_) {
            return one_rtt_->current().local.get();
        }
        return zero_rtt_keys_ ? zero_rtt_keys_->packet.local.get() : nullptr;
    }
    const auto& keys = space(s).keys;
    return keys ? keys->packet.local.get() : nullptr;
}

// install_one_rtt_keys fills the Data space's own keys together with one_rtt_, so this lookup
// leaves 0-RTT at the same moment as local_packet_key and the two keys match.
const HeaderKey* QuicConnection::local_header_key(PacketNumberSpace s) const {
    if (const auto& keys = space(s).keys) {
        return keys->header.local.get();
    }
    if (s == PacketNumberSpace::Data && zero_rtt_keys_) {
        return zero_rtt_keys_->header.local.get();
    }
    return nullptr;
}

// Splits the 1-RTT keys: the packet keys go to one_rtt_, which tracks their phases, and the header
// keys stay in the Data space. The packet pair left in the space is empty, so 1-RTT packet keys
// have to be read through one_rtt_.
void QuicConnection::install_one_rtt_keys(Keys keys, PacketKeyPair next) {
    one_rtt_.emplace(std::move(keys.packet), std::move(next), key_phase_size_);
    keys.packet = PacketKeyPair{};
    space(PacketNumberSpace::Data).keys = std::move(keys);
    // The count belongs to one set of keys; carrying over the 0-RTT packets would bring the first
    // key update forward.
    space(PacketNumberSpace::Data).sent_with_keys = 0;
}

void QuicConnection::request_key_update() {
    if (!one_rtt_) {
        emit_trace(TraceLevel::Debug, kConnectionTarget, "ignoring forced key update in illegal state");
        return;
    }
    // Readiness takes both an established connection and a confirmed handshake. The callback draws
    // a further generation of packet keys from TLS, and finding none there is a broken invariant,
    // not a refusal.
    const auto result = one_rtt_->request_update(is_established() && handshake_confirmed_, [this] {
        emit_trace(TraceLevel::Trace, kConnectionTarget, "executing key update");
        auto next = tls_->next_phase_packet_keys();
        if (!next) {
            invariant_failed("only called for `Data` packets");
        }
        return std::move(*next);
    });
    // The count restarts only when an update began. After a refusal it is kept, so a phase that is
    // used up makes begin_packet ask again at the next Data packet.
    switch (result) {
        case KeyUpdateRequest::Started: space(PacketNumberSpace::Data).sent_with_keys = 0; break;
        case KeyUpdateRequest::IgnoredRedundant:
            emit_trace(TraceLevel::Debug, kConnectionTarget, "ignoring redundant forced key update");
            break;
        case KeyUpdateRequest::IgnoredIllegalState:
            emit_trace(TraceLevel::Debug, kConnectionTarget, "ignoring forced key update in illegal state");
            break;
    }
}

// Hands out single random bits, lowest first, so that one 32-bit draw serves 32 calls. A draw
// ending in binary 110 gives false, true, true.
bool QuicConnection::next_packet_bit() {
    if (packet_bits_left_ == 0) {
        packet_bits_ = random_.next_u32();
        packet_bits_left_ = 32;
    }
    const bool bit = (packet_bits_ & 1) != 0;
    packet_bits_ >>= 1;
    --packet_bits_left_;
    return bit;
}

// Settles the key limits, then the number, then the header, and returns the size bounds for the
// payload. An empty result means the connection was just killed, with no number used and nothing
// written to the buffer.
std::optional<PacketBuilder> QuicConnection::begin_packet(Instant now, PacketNumberSpace s, const ConnectionId& dst,
                                                          OutputBuffer& buf, std::size_t capacity,
                                                          std::size_t datagram_start, bool ack_eliciting) {
    SpaceState& sp = space(s);
    if (s == PacketNumberSpace::Data) {
        // The update has to come before the key lookup and the header below, so that this packet
        // already carries the new key phase and is sealed with the new keys.
        if (one_rtt_ && sp.sent_with_keys >= one_rtt_->key_phase_size()) {
            emit_trace(TraceLevel::Debug, kConnectionTarget, "routine key update due to phase exhaustion");
            request_key_update();
        }
    } else if (const PacketKey* key = local_packet_key(s)) {
        const std::uint64_t limit = key->packet_confidentiality_limit();
        // Saturates so that a full counter cannot wrap to 0. With a limit of 100, a count of 99
        // begins the close but still builds this packet, a count of 100 builds one more, and 101
        // kills the connection.
        const std::uint64_t next_count = sp.sent_with_keys == UINT64_MAX ? UINT64_MAX : sp.sent_with_keys + 1;
        if (next_count == limit) {
            begin_close(now, ConnectionClose{TransportErrorCode::AEAD_LIMIT_REACHED, std::nullopt,
                                             SharedBytes::copy_of("confidentiality limit reached")});
        } else if (limit < sp.sent_with_keys) {
            kill_connection(QuicConnectionError::transport(
                TransportError{TransportErrorCode::AEAD_LIMIT_REACHED, std::nullopt, "confidentiality limit reached"}));
            return std::nullopt;
        }
    }

    const PacketKey* packet_key = local_packet_key(s);
    const HeaderKey* header_key = local_header_key(s);
    if (packet_key == nullptr || header_key == nullptr) {
        invariant_failed("tried to send " + std::string(space_name(s)) + " packet without keys");
    }

    // Works on the peeked number, so a failure here does not use one up.
    const auto truncated = truncate_packet_number(peek_packet_number(s), sp.largest_acked);
    if (!truncated) {
        // The peer let our packet numbers run 2^31 past what it acknowledged:
        // end the connection rather than send numbers it cannot decode.
        kill_connection(QuicConnectionError::transport(
            TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "packet number too large to encode"}));
        return std::nullopt;
    }
    // Must be the number peeked above: the header carries its truncated form, while finish_packet
    // encrypts with the exact one.
    const std::uint64_t number = allocate_packet_number(s);

    PacketBuilder builder;
    builder.datagram_start = datagram_start;
    builder.space = s;
    builder.exact_number = number;
    builder.ack_eliciting = ack_eliciting;
    builder.tag_len = packet_key->packet_tag_length();

    if (s == PacketNumberSpace::Data && one_rtt_) {
        // With the spin bit disabled, its place in the header gets a random value for each packet.
        const bool spin = spin_enabled_ ? spin_ : next_packet_bit();
        builder.header = encode_short_header(spin, one_rtt_->key_phase(), dst, *truncated, buf);
        builder.short_header = true;
    } else if (s == PacketNumberSpace::Initial) {
        // The length is not known yet; the empty VarInt holds its place until finish_packet writes
        // the real value.
        builder.header = encode_packet_header(
            InitialHeader{version_, dst, local_handshake_cid_, initial_token_, VarInt{}, *truncated}, buf);
    } else {
        // Data without 1-RTT keys can only be 0-RTT, which uses a long header.
        builder.header = encode_packet_header(
            LongHeader{s == PacketNumberSpace::Data ? LongPacketType::ZeroRtt : LongPacketType::Handshake, version_,
                       dst, local_handshake_cid_, VarInt{}, *truncated},
            buf);
    }
    // Clears the fixed bit on about half the packets once the peer allows it, turning 0x43 into
    // 0x03. This has to happen before finish_packet, because encryption authenticates the header
    // bytes.
    if (peer_grease_quic_bit_ && next_packet_bit()) {
        buf[builder.header.start] ^= 0x40;
    }

    const std::size_t sample = header_key->header_sample_length();
    const std::size_t pn_len = truncated->length;
    // Header protection samples ciphertext starting 4 bytes after the start of the packet number.
    // With a 16-byte sample, a 16-byte tag and a 1-byte number, 3 more payload bytes are needed;
    // with a 4-byte number, none.
    const std::size_t sample_room = sample + 4 > pn_len + builder.tag_len ? sample + 4 - pn_len - builder.tag_len : 0;
    // The second bound keeps short packets from being tiny: with an 8-byte destination ID the
    // packet has at least 14 bytes before its tag.
    builder.min_size = std::max(buf.size() + sample_room, builder.header.start + dst.size() + 6);
    // Leaves room for the tag that finish_packet appends. The subtraction is unsigned, so the
    // capacity must be at least the tag length.
    builder.max_size = capacity - builder.tag_len;
    return builder;
}

// Pads, reserves the tag, writes the length, encrypts, then protects the header. The order is
// fixed: the length is part of the authenticated header, and header protection samples the
// finished ciphertext. The returned size includes the tag.
std::pair<std::size_t, bool> QuicConnection::finish_packet(const PacketBuilder& builder, OutputBuffer& buf) {
    bool padded = false;
    if (buf.size() < builder.min_size) {
        const std::size_t padding = builder.min_size - buf.size();
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kBuilderTarget)) {
            sink->emit(TraceLevel::Trace, kBuilderTarget, "PADDING * " + std::to_string(padding), {});
        }
        // Zero bytes are PADDING frames, so filling with 0 keeps the payload valid.
        buf.resize(builder.min_size, 0);
        padded = true;
    }
    // The keys are looked up afresh, so no key update may fall between begin_packet and this call:
    // the header already states the key phase.
    const PacketKey* packet_key = local_packet_key(builder.space);
    const HeaderKey* header_key = local_header_key(builder.space);
    if (packet_key == nullptr || header_key == nullptr) {
        invariant_failed("tried to send " + std::string(space_name(builder.space)) + " packet without keys");
    }
    buf.resize(buf.size() + builder.tag_len, 0);
    const std::size_t pn_len = builder.header.pn->length;
    const std::size_t header_end = builder.header.start + builder.header.header_len;
    // The length counts the packet number, payload and tag. For a 30-byte header that includes a
    // 2-byte number, 100 bytes of payload and a 16-byte tag, it is 146 - 30 + 2 = 118.
    if (builder.header.pn->has_length_field) {
        set_long_header_length(buf, builder.header, buf.size() - header_end + pn_len);
    }
    std::span<std::uint8_t> packet(buf.data() + builder.header.start, buf.size() - builder.header.start);
    packet_key->encrypt_packet(builder.exact_number, packet, builder.header.header_len);
    header_key->protect_header(builder.header.header_len - pn_len, packet);
    return {packet.size(), padded};
}

// Seals the packet and, if contents are given, records it for loss detection, congestion control
// and timers. Without contents the packet is sealed but leaves no record.
void QuicConnection::finish_and_track_packet(const PacketBuilder& builder, Instant now,
                                             std::optional<PacketContents>&& contents, OutputBuffer& buf) {
    const auto [length, padded] = finish_packet(builder, buf);
    if (!contents) {
        return;
    }
    // A size of 0 marks a packet that is neither ack-eliciting nor padded, such as a bare
    // acknowledgement. It is still recorded, but it does not charge the pacer or touch the loss
    // timer.
    const std::uint16_t size =
        builder.ack_eliciting || padded ? static_cast<std::uint16_t>(std::min<std::size_t>(length, UINT16_MAX)) : 0;
    std::optional<congestion::SendRecord> delivery;
    if (builder.ack_eliciting && size != 0) {
        delivery = path_.controller->record_packet_sent(now, size);
    }
    SentPacketRecord record;
    record.largest_acknowledged = contents->largest_acknowledged;
    record.time_sent = now;
    record.delivery = delivery;
    record.stream_frames = std::move(contents->stream_frames);
    record.path_id = path_.id;
    record.retransmits = std::move(contents->retransmits);
    record.size = size;
    record.ack_eliciting = builder.ack_eliciting;
    record_sent_packet(builder.exact_number, std::move(record), builder.space);
    saturating_add(counters_.path.sent_packets, 1);

    if (transport_config_->keep_alive_interval && is_established()) {
        timers_.set(ConnectionTimer::KeepAlive, now + *transport_config_->keep_alive_interval);
    }
    if (size != 0) {
        if (builder.ack_eliciting) {
            space(builder.space).time_of_last_ack_eliciting = now;
            // Only the first ack-eliciting packet after the flag was set rearms the idle timer;
            // otherwise a connection could keep itself alive by sending to a silent peer.
            if (permit_idle_reset_) {
                rearm_idle_timer(now, builder.space);
                permit_idle_reset_ = false;
            }
        }
        // Padded packets that are not ack-eliciting reach this point too, since they also take up
        // room on the path.
        loss_timer_due_ = true;
        path_.pacer.charge_sent_packet(size);
    }
}

}  // namespace korvane::quic
