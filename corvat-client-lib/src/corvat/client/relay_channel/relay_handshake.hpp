// One channel handshake with a relay on an open relay connection
// (`request_relay_handshake`): the request names the view's local identity,
// this connection's exporter binding, a fresh challenge and the rate this
// client announces; it is paid for with proof of work at the identity
// policy's client-handshake difficulty (at least one express bit), sent on
// a bidirectional stream of its own, and the relay's answer is checked under
// the proof-of-work job gate. The channel set-up, the authentication of
// every further identity and the liveness probe all run it.
//
// The 5-second bound covers the stream exchange only and runs on the
// clock of the view's circuit manager; mining and checking are bounded by
// the caller. Dropping the operation drops the stream and tells a waiting
// mining job to stop.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include "corvat/client/relay_channel/handshake_answer.hpp"
#include "corvat/client/relay_channel/relay_channel_error.hpp"
#include "corvat/network/connection/relay_identity_view.hpp"
#include "platform/runtime/task.hpp"
#include "quic/driver/connection_handle.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/config/network_config.hpp"
#include "relay/pow/difficulty.hpp"

namespace korvane::corvat::client::relay_channel {

// How long the relay has to answer once the request is mined.
inline constexpr std::chrono::seconds kHandshakeAnswerTimeout{5};

// The least a handshake request is mined at: one leading zero bit in
// express mode.
inline constexpr relay::pow::Difficulty kMinimumHandshakeDifficulty{
    .express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};

// The rate this client announces: the scaling section's `target_bps`,
// rounded down, at least 1, saturating at the largest 64-bit value.
std::uint64_t client_max_bytes_per_second(const relay::config::NetworkConfig& config);

// The identity policy's client-handshake difficulty with the express minimum:
// in the same mode the harder one wins (the minimum on a tie) with the
// longer hash; in another mode the policy's stands. A policy that could not
// be built, a requirement it refuses or a difficulty out of bounds ends it.
std::expected<relay::pow::Difficulty, RelayChannelError> handshake_difficulty(
    const relay::circuit::CircuitManager& circuits);

// One request and one answer on a new bidirectional stream: open, write the
// whole request, finish, read to the end (at most 1,049,088 bytes). Each
// step's failure is returned with its own text.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, RelayChannelError>> exchange_handshake_stream(
    quic::driver::QuicConnectionHandle connection, std::vector<std::uint8_t> request);

// One handshake on the view's connection, yielding the relay's verified
// answer.
platform::runtime::Task<std::expected<VerifiedRelayAnswer, RelayChannelError>> request_relay_handshake(
    network::connection::RelayIdentityView view);

}  // namespace korvane::corvat::client::relay_channel
