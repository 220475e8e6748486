// A received wire envelope copied out of its buffer into an owned record,
// with its block decoded, for the paths that keep envelopes beyond the
// buffer's life (the mailbox receive path). Envelopes from elsewhere are
// verified on the way; the unchecked form is for envelopes made locally.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/wire/routed_block.hpp"
#include "relay/wire/signed_envelope_verification.hpp"

namespace korvane::relay::wire {

struct OwnedEnvelope {
    std::string pub_key;
    std::vector<std::uint8_t> sig;
    std::vector<std::uint8_t> data;
    std::optional<std::string> target;
    std::optional<std::uint16_t> cmd;
    std::optional<std::vector<std::uint8_t>> csig;
    std::optional<std::string> cpub;
    std::optional<std::int32_t> ttl;
    std::optional<std::vector<std::uint8_t>> circuit_hop;
    std::optional<std::vector<std::uint8_t>> circuit_proof;
    Block block;
    bool verified = true;
    CommandState command_state = CommandState::NoCommand;
};

struct OwnedEnvelopeError {
    enum class Kind : std::uint8_t {
        Serializer,    // `detail`: the reader's text
        Verification,  // `verification`
    };
    Kind kind;
    std::string detail{};
    std::optional<SignedEnvelopeError> verification{};
};

std::string message(const OwnedEnvelopeError& error);

std::expected<OwnedEnvelope, OwnedEnvelopeError> decode_owned_envelope(std::span<const std::uint8_t> bytes,
                                                                       bool skip_checks);

}  // namespace korvane::relay::wire
