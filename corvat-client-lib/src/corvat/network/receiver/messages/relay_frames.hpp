// Classifying what a relay connection delivers, frame by frame: a session
// envelope for a local identity registered on the connection passes the
// session receive checks and is staged, as a `StagedFrame`, for the live
// receive engine; everything else must be a verified signed packet, which
// the relay control dispatcher sees first; what it does not consume comes
// back as `RoutedMessage`s for the inbound message path. A stream's frames
// reach the live staging in one call, however many there are.
//
// Every dropped frame is reported as a network event and counted; nothing
// is answered. Runs on the connection's receiver task and keeps no state
// between calls.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/receiver/diagnostics/stream_diagnostics.hpp"
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/crypto/key_exchange.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/stream_batch.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

inline constexpr std::string_view kMessagesLogTarget = "corvat_client_lib::network::receiver::messages";

// What the frame receive counts. Every increment saturates: a counter at
// its largest value stays there and sets `overflowed`.
struct ReceiveCounters {
    std::uint64_t session_packets = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t signed_packets = 0;
    bool overflowed = false;
};

// A verified signed packet that no control handler consumed.
struct RoutedMessage {
    // The verified packet; its signer is the sender.
    relay::wire::VerifiedSignedEnvelope packet;
    // The frame's length as it arrived.
    std::uint64_t received_length = 0;
    // The send half of the bidirectional stream the packet came on.
    std::unique_ptr<quic::driver::SendStreamHandle> send_half;
    // Whatever `packet`'s views borrow (the stream's bytes), kept for as
    // long as the message is.
    std::shared_ptr<const void> storage;

    // The verified signer's identity text.
    std::string sender() const { return packet.signer.text(); }
    std::optional<std::string_view> recipient() const { return packet.envelope.target; }
    std::optional<std::uint16_t> command() const { return packet.envelope.cmd; }
    // Non-zero: the verified command state of the envelope.
    std::uint32_t live_envelope() const { return static_cast<std::uint32_t>(packet.command_state); }
    // The routed block.
    std::span<const std::uint8_t> block() const { return packet.envelope.data; }
};

// What every frame of one stream is received with.
struct FrameReceive {
    std::shared_ptr<NetworkManager> manager;
    // The connection the stream came over; the registrations are its
    // identity views.
    std::shared_ptr<const connection::RelayConnection> relay_connection;
    // The stream's frames must open under this key; none for plain frames.
    const relay::crypto::AesKey* payload_key = nullptr;
    // The stream's trace context, while the packet-path trace is on.
    const StreamTrace* trace = nullptr;
    ReceiveCounters* counters = nullptr;
    live::LiveBatchSender* staging = nullptr;
};

// One frame: the whole stream, none when the stream carried nothing. The
// send half of a bidirectional stream goes with the message it yields. 0 or
// 1 message.
std::vector<RoutedMessage> receive_relay_frame(std::optional<std::span<const std::uint8_t>> frame,
                                               const FrameReceive& receive,
                                               std::unique_ptr<quic::driver::SendStreamHandle> send_half = nullptr);

// Every member of a verified stream batch, in order; a member that fails
// never stops the next.
std::vector<RoutedMessage> receive_stream_batch(const relay::wire::StreamBatchView& batch, const FrameReceive& receive);

// Adds one to `counter`, saturating.
void count_frame(ReceiveCounters& counters, std::uint64_t ReceiveCounters::*counter);

}  // namespace korvane::corvat::network::receiver
