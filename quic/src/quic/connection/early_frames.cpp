// Frames of Initial and Handshake packets: only PADDING, PING, ACK, CRYPTO
// and the close frames may appear there.
#include <fmt/format.h>

#include "quic/connection/frame_receipt.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/tls/crypto_intake.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

// Keeps the type of the offending frame, so that the resulting close can name it to the peer.
TransportError frame_decode_failure(const FrameDecodeError& error) {
    return TransportError{TransportErrorCode::FRAME_ENCODING_ERROR, error.frame_type, std::string(error.reason())};
}

// The reader's result has three outcomes: an error ends packet processing, true means the
// application is told that handshake data is available, and false needs no action.
std::expected<void, TransportError> QuicConnection::take_crypto_frame(PacketNumberSpace space, const Crypto& frame,
                                                                      std::uint64_t payload_length) {
    SpaceState& sp = this->space(space);
    auto taken = read_crypto_frame(space, frame, expected_crypto_space(!is_handshaking(), highest_space_),
                                   sp.crypto_reassembly, transport_config_->crypto_buffer_size, *tls_, payload_length);
    if (!taken) {
        return std::unexpected(std::move(taken.error()));
    }
    if (*taken) {
        queue_application_event<HandshakeDataAvailable>();
    }
    return {};
}

// Records the peer's close as the connection error, keeping transport and application closes
// apart, and then moves to Draining. The close is consumed by the move.
void QuicConnection::enter_draining_after_peer_close(Close close) {
    if (auto* transport = std::get_if<ConnectionClose>(&close)) {
        error_ = QuicConnectionError::connection_closed(std::move(*transport));
    } else {
        error_ = QuicConnectionError::application_closed(std::get<ApplicationClose>(std::move(close)));
    }
    state_ = Draining{};
}

std::expected<void, TransportError> QuicConnection::process_early_frames(Instant now, PacketNumberSpace space,
                                                                         SharedBytes payload) {
    // Taken before the payload is moved into the walk below, after which its size could no longer
    // be relied on.
    const std::uint64_t payload_length = payload.size();
    bool ack_eliciting = false;
    bool closed = false;
    // The callback returns false to go on to the next frame and true to stop the walk. An error
    // stops it too, but frames handled earlier in the packet keep their effect.
    auto walked = for_each_received_frame(
        std::move(payload), counters_.frame_rx, [&](Frame& frame) -> std::expected<bool, TransportError> {
            // ACK and close frames do not ask for an acknowledgement. One PING beside an ACK is
            // enough to make the whole packet ack-eliciting.
            if (!std::holds_alternative<Ack>(frame) && !std::holds_alternative<Close>(frame)) {
                ack_eliciting = true;
            }
            if (std::holds_alternative<Ping>(frame)) {
                return false;
            }
            if (const auto* ack = std::get_if<Ack>(&frame)) {
                if (auto done = process_ack_frame(now, space, *ack); !done) {
                    return std::unexpected(std::move(done.error()));
                }
                return false;
            }
            if (const auto* crypto = std::get_if<Crypto>(&frame)) {
                if (auto done = take_crypto_frame(space, *crypto, payload_length); !done) {
                    return std::unexpected(std::move(done.error()));
                }
                return false;
            }
            // Frames behind a close are not looked at, since the connection is draining from here
            // on.
            if (auto* close = std::get_if<Close>(&frame)) {
                enter_draining_after_peer_close(std::move(*close));
                closed = true;
                return true;
            }
            return std::unexpected(TransportError{TransportErrorCode::PROTOCOL_VIOLATION, received_frame_type(frame),
                                                  "illegal frame type in handshake"});
        });
    // After an error or a close, neither an immediate ACK nor more handshake output is wanted.
    if (!walked || closed) {
        return walked;
    }
    if (ack_eliciting) {
        // Acknowledgements of the handshake spaces are never delayed.
        this->space(space).pending_acks.set_immediate_ack_required();
    }
    // Runs once after the whole packet, so output prompted by several CRYPTO frames is collected
    // together.
    drain_handshake_output();
    return {};
}

}  // namespace korvane::quic
