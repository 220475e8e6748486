// The relay's side of the channel handshake: the check of a client's
// opening and the relay's signed answer. The opening must carry a channel
// handshake (phase Opening, role Client) under command 1 or 2, pass the
// signed-envelope check (signature, command signature, proof of work) and
// name the exporter binding of the connection it arrived on. The answer is a
// routed block authored and mined by the relay, carrying the RLCH buffer,
// inside an envelope signed by the relay with command 2.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/api/bandwidth_assignment.hpp"
#include "relay/api/channel_binding.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::testbed::relay_node {

struct AnswerSettings {
    std::uint16_t listening_port = 0;
    bool publicly_discoverable = true;
    std::optional<korvane::relay::api::BandwidthAssignmentRecord> assignment;
    korvane::relay::pow::Difficulty difficulty;
};

struct ChannelAnswer {
    std::string client_identity;
    // What the answer says, and its envelope, ready to send.
    korvane::relay::api::ChannelHandshakeRecord record;
    std::vector<std::uint8_t> envelope;
};

// The text says why the opening was refused.
std::expected<ChannelAnswer, std::string> answer_channel_opening(
    const korvane::relay::crypto::IdentityKey& relay, std::span<const std::uint8_t> opening,
    const std::shared_ptr<const korvane::relay::api::ChannelBindingSource>& connection, const AnswerSettings& settings);

// `record` as the relay's answer: encoded, in a block the relay mines, in an
// envelope it signs with command 2 (the text says why it could not be).
std::expected<std::vector<std::uint8_t>, std::string> signed_channel_answer(
    const korvane::relay::crypto::IdentityKey& relay, const korvane::relay::api::ChannelHandshakeRecord& record,
    const korvane::relay::pow::Difficulty& difficulty);

// A signed envelope authored by `author`: a mined block carrying `data`,
// with the command (signed) and target when given.
std::expected<std::vector<std::uint8_t>, std::string> signed_block_envelope(
    const korvane::relay::crypto::IdentityKey& author, std::vector<std::uint8_t> data,
    const korvane::relay::pow::Difficulty& difficulty, std::optional<std::uint16_t> command,
    std::optional<std::string_view> target);

// The same for a block the caller made: mined, encoded and signed.
std::expected<std::vector<std::uint8_t>, std::string> signed_envelope_of(
    const korvane::relay::crypto::IdentityKey& author, korvane::relay::wire::Block block,
    std::optional<std::uint16_t> command, std::optional<std::string_view> target);

}  // namespace korvane::testbed::relay_node
