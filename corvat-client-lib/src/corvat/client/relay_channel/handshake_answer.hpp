// The check of a relay's answer to this client's channel handshake, a
// blocking job run under the proof-of-work job gate: the answer's envelope
// must be signed, its block carry a valid proof of work and a fresh
// timestamp, and the channel handshake inside it must be the relay's answer
// for this connection (its exporter binding), for this client and for the
// challenge this client sent. Only what passes is handed on: the relay's
// proved identity, its handshake, the block that carried it and the initial
// bandwidth assignment, if any.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvat/client/relay_channel/relay_channel_error.hpp"
#include "relay/api/bandwidth_assignment.hpp"
#include "relay/api/channel_binding.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::client::relay_channel {

struct AnswerExpectation {
    // The local identity the request named.
    std::string local_identity;
    // The connection the request went out on, whose binding is computed
    // again.
    std::shared_ptr<const relay::api::ChannelBindingSource> connection;
    relay::api::Challenge challenge{};
};

struct VerifiedRelayAnswer {
    std::string relay_identity;
    relay::api::ChannelHandshakeRecord handshake;
    // The block that carried the answer, which an initial assignment is
    // checked against when it is installed.
    relay::wire::Block carrier;
    std::optional<relay::api::BandwidthAssignmentRecord> assignment;
};

// Checks in this order, the first failure ending it: the envelope and its
// signature; the block's proof of work and its timestamp (9 s either way of
// the wall clock); the channel handshake (command binding, command 2,
// envelope fields, block binding, author, phase and role, exporter binding,
// expected peer, peer challenge), refused with the codec's text or, when the
// block holds none, "relay did not complete the authenticated channel
// handshake".
std::expected<VerifiedRelayAnswer, RelayChannelError> verify_handshake_answer(std::span<const std::uint8_t> answer,
                                                                              const AnswerExpectation& expected);

}  // namespace korvane::corvat::client::relay_channel
