// The channel handshake of a relay connection: the client's opening and the
// relay's answer, each proving it was made for this connection (the TLS
// exporter binding), naming the sender's identity and exchanging fresh
// challenges; the relay also announces itself and may grant an initial
// bandwidth assignment. The relay client builds its opening and checks the
// relay's answer with these; nothing a relay sends is used before its
// answer has passed `verify_relay_handshake_answer`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/api/bandwidth_assignment.hpp"
#include "relay/api/channel_binding.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "wire/buffer_verifier.hpp"

// Generated from channel_handshake.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct RelayAnnouncement;
}  // namespace korvane::relay::schema

namespace korvane::relay::api {

enum class ChannelHandshakePhase : std::uint8_t { Opening = 0, Answer = 1 };
enum class ChannelHandshakeRole : std::uint8_t { Client = 0, Relay = 1 };

struct RelayAnnouncementRecord {
    std::optional<std::uint16_t> listening_port;  // nonzero when present
    bool publicly_discoverable = false;

    bool valid() const { return listening_port.has_value(); }
    friend bool operator==(const RelayAnnouncementRecord&, const RelayAnnouncementRecord&) = default;
};

using Challenge = std::array<std::uint8_t, 32>;

struct ChannelHandshakeRecord {
    std::optional<std::uint64_t> client_max_bytes_per_second = {};
    std::string identity;
    std::optional<std::string> expected_peer = {};
    std::optional<BandwidthAssignmentRecord> initial_bandwidth_assignment = {};
    ChannelBinding exporter_binding{};
    Challenge challenge{};
    std::optional<RelayAnnouncementRecord> relay_announcement = {};
    ChannelHandshakePhase phase = ChannelHandshakePhase::Opening;
    ChannelHandshakeRole role = ChannelHandshakeRole::Client;
    std::optional<Challenge> peer_challenge = {};

    friend bool operator==(const ChannelHandshakeRecord&, const ChannelHandshakeRecord&) = default;
};

struct ChannelHandshakeError {
    enum class Kind : std::uint8_t {
        Exporter,
        SessionProtocolNotNegotiated,
        Malformed,  // `malformed`
        InvalidPhase,
        InvalidRole,
        InvalidIdentity,
        InvalidExporterBinding,
        InvalidChallenge,
        InvalidPeerChallenge,
        InvalidExpectedPeer,
        MissingRelayAnnouncement,
        UnexpectedRelayAnnouncement,
        InvalidRelayAnnouncement,
        InvalidBandwidthControl,
        InvalidCommandBinding,
        UnexpectedCommand,
        UnexpectedEnvelopeFields,
        BlockBindingMismatch,
        AuthorMismatch,
        ExporterBindingMismatch,
        ExpectedPeerMismatch,
        PeerChallengeMismatch,
    };

    Kind kind;
    std::optional<korvane::wire::VerifyError> malformed = {};

    friend bool operator==(const ChannelHandshakeError&, const ChannelHandshakeError&) = default;
};

std::string message(const ChannelHandshakeError& error);
std::string debug_form(const ChannelHandshakeError& error);

// A present table with no or a zero port reads as present but invalid.
RelayAnnouncementRecord read_relay_announcement(const schema::RelayAnnouncement& table);

// The combination rules both directions enforce.
std::expected<void, ChannelHandshakeError> validate_channel_handshake(const ChannelHandshakeRecord& record);

std::expected<std::vector<std::uint8_t>, ChannelHandshakeError> encode_channel_handshake(
    const ChannelHandshakeRecord& record);

// Nothing when the buffer is not a channel handshake at all (shorter than 8
// bytes, or no "RLCH" identifier), which callers treat apart from an error.
std::optional<std::expected<ChannelHandshakeRecord, ChannelHandshakeError>> read_channel_handshake(
    std::span<const std::uint8_t> buffer);

struct VerifiedChannelHandshake {
    std::string identity;
    std::shared_ptr<const ChannelBindingSource> connection;
    crypto::ParsedPublicKey command_signer;
    std::optional<RelayAnnouncementRecord> relay_announcement;
    ChannelHandshakeRole role;
    ChannelHandshakeRecord handshake;
};

struct HandshakeExpectation {
    std::string_view local_identity;
    std::optional<std::string_view> expected_sender = {};
    ChannelHandshakeRole role;
    ChannelHandshakePhase phase;
    std::uint16_t command = protocol::kChannelHandshakeCommand;
};

// Nothing when the block does not carry a channel handshake.
std::optional<std::expected<VerifiedChannelHandshake, ChannelHandshakeError>> verify_channel_handshake_envelope(
    const wire::VerifiedEnvelope& envelope, const wire::BlockView& block,
    std::shared_ptr<const ChannelBindingSource> connection, const HandshakeExpectation& expected);

// The relay's answer to this side's opening: command 2, phase Answer, and
// the challenge this side sent echoed back.
std::optional<std::expected<VerifiedChannelHandshake, ChannelHandshakeError>> verify_relay_handshake_answer(
    const wire::VerifiedEnvelope& envelope, const wire::BlockView& block,
    std::shared_ptr<const ChannelBindingSource> connection, std::string_view local_identity,
    std::optional<std::string_view> expected_sender, ChannelHandshakeRole role, const Challenge& sent_challenge);

}  // namespace korvane::relay::api
