// The TLS session's output into the crypto streams, and the keys it hands
// out along the way.
#include <fmt/format.h>

#include "quic/coding/invariant.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

void trace(std::string_view message) {
    emit_trace(TraceLevel::Trace, kConnectionTarget, message);
}

}  // namespace

// Keeps asking the TLS session until one call gives neither bytes nor a move to a new space. Bytes
// become CRYPTO chunks in the space's pending list, from where packet writing takes them.
void QuicConnection::drain_handshake_output() {
    for (;;) {
        // Remembered before the call, because the key change below may advance highest_space_
        // while the bytes just produced still belong to the old level.
        const PacketNumberSpace writing = highest_space_;
        OutputBuffer out;
        if (std::optional<KeyChange> change = tls_->produce_handshake_bytes(out)) {
            switch (highest_space_) {
                case PacketNumberSpace::Initial:
                    space(PacketNumberSpace::Handshake).keys = std::move(change->keys);
                    highest_space_ = PacketNumberSpace::Handshake;
                    trace("Handshake keys ready");
                    break;
                // The 1-RTT keys are installed together with the next phase's, so a later key
                // update has its keys ready.
                case PacketNumberSpace::Handshake: {
                    auto next = tls_->next_phase_packet_keys();
                    if (!next) {
                        invariant_failed("handshake should be complete");
                    }
                    install_one_rtt_keys(std::move(change->keys), std::move(*next));
                    // Once 1-RTT keys exist, a client must stop sending 0-RTT packets.
                    if (side() == Side::Client) {
                        zero_rtt_keys_.reset();
                    }
                    highest_space_ = PacketNumberSpace::Data;
                    trace("Data keys ready");
                    break;
                }
                case PacketNumberSpace::Data: invariant_failed("got updated secrets during 1-RTT");
            }
        }
        // No bytes but a new space means the new level may have output of its own, so the loop
        // goes round again.
        if (out.empty()) {
            if (highest_space_ == writing) {
                return;
            }
            continue;
        }
        SpaceState& sp = space(writing);
        const std::uint64_t offset = sp.crypto_offset;
        // The first Initial bytes from a client are its ClientHello. The copy has to be made
        // before the buffer is moved into the chunk below.
        if (side() == Side::Client && writing == PacketNumberSpace::Initial && offset == 0) {
            if (auto* handshaking = std::get_if<Handshaking>(&state_)) {
                // Kept to resend after a Retry.
                handshaking->client_hello = std::vector<std::uint8_t>(out.begin(), out.end());
            }
        }
        // Offsets run on within a space: 300 bytes at offset 0 put the next chunk at 300.
        sp.crypto_offset += out.size();
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
            sink->emit(TraceLevel::Trace, kConnectionTarget,
                       fmt::format("wrote {} {} CRYPTO bytes", out.size(), space_name(writing)), {});
        }
        sp.pending.crypto.push_back(CryptoChunk{offset, SharedBytes::from_vector(std::move(out))});
    }
}

}  // namespace korvane::quic
