/*
 * Encodes, reads and verifies the records by which two ends tie their identities to one
 * connection. `validate_channel_handshake` holds the rules a record must meet by itself and runs
 * on both paths, before encoding and after reading. `verify_channel_handshake_envelope` starts
 * from a read record and ties it to the envelope's signer and command, to the block, to what the
 * caller expects and to the binding exported from the live connection.
 * `verify_relay_handshake_answer` adds that the answer repeats the challenge that was sent.
 * Readers and verifiers return an empty optional for data that is no handshake at all, which is
 * distinct from an error.
 */
#include "relay/api/channel_handshake.hpp"

#include <algorithm>
#include <cstring>

#include "platform/diagnostic/debug_form.hpp"
#include "relay/api/bandwidth_admission.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/schema/generated/channel_handshake_bfbs_generated.h"
#include "relay/schema/generated/channel_handshake_generated.h"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::api {

namespace {

using Kind = ChannelHandshakeError::Kind;

std::unexpected<ChannelHandshakeError> refuse(Kind kind) {
    return std::unexpected(ChannelHandshakeError{kind});
}

// The table is indexed by the enumerator's numeric value, so it must keep the enumeration's order
// and length: value 2 gives "Malformed". A kind inserted in one place only would shift the names
// after it or read past the end.
constexpr std::string_view kind_name(Kind kind) {
    constexpr std::string_view names[] = {
        "Exporter",
        "SessionProtocolNotNegotiated",
        "Malformed",
        "InvalidPhase",
        "InvalidRole",
        "InvalidIdentity",
        "InvalidExporterBinding",
        "InvalidChallenge",
        "InvalidPeerChallenge",
        "InvalidExpectedPeer",
        "MissingRelayAnnouncement",
        "UnexpectedRelayAnnouncement",
        "InvalidRelayAnnouncement",
        "InvalidBandwidthControl",
        "InvalidCommandBinding",
        "UnexpectedCommand",
        "UnexpectedEnvelopeFields",
        "BlockBindingMismatch",
        "AuthorMismatch",
        "ExporterBindingMismatch",
        "ExpectedPeerMismatch",
        "PeerChallengeMismatch",
    };
    return names[static_cast<std::size_t>(kind)];
}

// The format is built on first use and then shared by later reads; initialization of a local
// static is thread-safe.
const korvane::wire::BufferFormat& handshake_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::ChannelHandshakeBinarySchema>(
        "korvane.relay.schema.ChannelHandshake");
    return format;
}

bool parses_as_identity(const std::string& text) {
    return !text.empty() && crypto::parse_identity_public_key(text).has_value();
}

// Absent and wrongly sized vectors both give an empty result, so a caller for whom absence is fine
// has to test for null first. The bytes are copied out, so the result does not depend on the
// buffer.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact(const flatbuffers::Vector<std::uint8_t>* bytes) {
    if (bytes == nullptr || bytes->size() != N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

// Port 0 on the wire means that no port was announced, mirroring the `value_or(0)` in the encoder.
RelayAnnouncementRecord read_relay_announcement(const schema::RelayAnnouncement& table) {
    const std::uint16_t port = table.listening_port();
    return RelayAnnouncementRecord{port != 0 ? std::optional(port) : std::nullopt, table.publicly_discoverable()};
}

std::string message(const ChannelHandshakeError& error) {
    switch (error.kind) {
        case Kind::Exporter: return "QUIC exporter binding failed";
        case Kind::SessionProtocolNotNegotiated: return "relay did not negotiate the required session protocol";
        case Kind::Malformed:
            return "malformed channel handshake: " + (error.malformed ? error.malformed->message() : std::string());
        case Kind::InvalidPhase: return "invalid channel handshake phase";
        case Kind::InvalidRole: return "invalid channel handshake role";
        case Kind::InvalidIdentity: return "invalid channel handshake identity";
        case Kind::InvalidExporterBinding: return "invalid channel exporter binding";
        case Kind::InvalidChallenge: return "invalid channel handshake challenge";
        case Kind::InvalidPeerChallenge: return "invalid channel handshake peer challenge";
        case Kind::InvalidExpectedPeer: return "invalid expected channel peer identity";
        case Kind::MissingRelayAnnouncement: return "relay channel handshake is missing its announcement";
        case Kind::UnexpectedRelayAnnouncement: return "client channel handshake contains a relay announcement";
        case Kind::InvalidRelayAnnouncement: return "invalid channel relay announcement";
        case Kind::InvalidBandwidthControl: return "invalid channel bandwidth control";
        case Kind::InvalidCommandBinding: return "invalid channel handshake command binding";
        case Kind::UnexpectedCommand: return "unexpected channel handshake command";
        case Kind::UnexpectedEnvelopeFields: return "channel handshake contains unexpected envelope fields";
        case Kind::BlockBindingMismatch: return "channel handshake block is not envelope-bound";
        case Kind::AuthorMismatch: return "channel handshake author mismatch";
        case Kind::ExporterBindingMismatch: return "channel handshake exporter binding mismatch";
        case Kind::ExpectedPeerMismatch: return "channel handshake expected peer mismatch";
        case Kind::PeerChallengeMismatch: return "channel handshake peer challenge mismatch";
    }
    return {};
}

// Only a malformed buffer has more to show than its name, so only that kind is wrapped around the
// verifier's diagnostic text.
std::string debug_form(const ChannelHandshakeError& error) {
    if (error.kind == Kind::Malformed) {
        return platform::diag::tuple("Malformed", error.malformed ? error.malformed->diagnostic() : std::string());
    }
    return std::string(kind_name(error.kind));
}

// The first broken rule decides the kind, so a record with both a bad rate and a bad identity
// reports the bandwidth control.
std::expected<void, ChannelHandshakeError> validate_channel_handshake(const ChannelHandshakeRecord& record) {
    const bool client_opening =
        record.phase == ChannelHandshakePhase::Opening && record.role == ChannelHandshakeRole::Client;
    const bool relay_answer =
        record.phase == ChannelHandshakePhase::Answer && record.role == ChannelHandshakeRole::Relay;
    // A present rate of 0 is refused because the wire uses 0 for "no rate", so it would be lost in
    // a round trip; an unset rate does not compare equal to 0 and passes. A rate belongs only in a
    // client's opening and an assignment only in a relay's answer, so a relay's opening may carry
    // neither.
    if (record.client_max_bytes_per_second == 0u ||
        (record.initial_bandwidth_assignment && !api::evaluate_identity_policy(*record.initial_bandwidth_assignment)) ||
        (record.client_max_bytes_per_second && !client_opening) ||
        (record.initial_bandwidth_assignment && !relay_answer)) {
        return refuse(Kind::InvalidBandwidthControl);
    }
    if (!parses_as_identity(record.identity)) {
        return refuse(Kind::InvalidIdentity);
    }
    if (record.expected_peer && !parses_as_identity(*record.expected_peer)) {
        return refuse(Kind::InvalidExpectedPeer);
    }
    // An opening has no earlier challenge to repeat, while an answer must name its peer and repeat
    // that peer's challenge. An answer lacking only `expected_peer` is therefore also reported as
    // an invalid peer challenge.
    if ((record.phase == ChannelHandshakePhase::Opening && record.peer_challenge) ||
        (record.phase == ChannelHandshakePhase::Answer && !(record.expected_peer && record.peer_challenge))) {
        return refuse(Kind::InvalidPeerChallenge);
    }
    // Relays must announce themselves and clients must not, in either phase.
    if (record.role == ChannelHandshakeRole::Relay) {
        if (!record.relay_announcement) {
            return refuse(Kind::MissingRelayAnnouncement);
        }
        if (!record.relay_announcement->valid()) {
            return refuse(Kind::InvalidRelayAnnouncement);
        }
    } else if (record.relay_announcement) {
        return refuse(Kind::UnexpectedRelayAnnouncement);
    }
    return {};
}

// Validating first means that this side does not send a record its own reader would refuse under
// the same rules.
std::expected<std::vector<std::uint8_t>, ChannelHandshakeError> encode_channel_handshake(
    const ChannelHandshakeRecord& record) {
    if (auto valid = validate_channel_handshake(record); !valid) {
        return std::unexpected(valid.error());
    }
    // FlatBuffers cannot nest the building of one object inside another, so strings, vectors and
    // child tables are all completed before the root table is started. A new field held by offset
    // has to be created up here as well.
    flatbuffers::FlatBufferBuilder builder(256);
    const auto identity = builder.CreateString(record.identity);
    const auto binding = builder.CreateVector(record.exporter_binding.data(), record.exporter_binding.size());
    const auto challenge = builder.CreateVector(record.challenge.data(), record.challenge.size());
    // A null offset marks an optional field as absent. It is tested again when the root is filled.
    const auto peer_challenge = record.peer_challenge
                                    ? builder.CreateVector(record.peer_challenge->data(), record.peer_challenge->size())
                                    : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    const auto expected_peer =
        record.expected_peer ? builder.CreateString(*record.expected_peer) : flatbuffers::Offset<flatbuffers::String>();
    flatbuffers::Offset<schema::RelayAnnouncement> announcement;
    // The announcement's table is opened and finished within this block, before the assignment or
    // the root begins.
    if (record.relay_announcement) {
        schema::RelayAnnouncementBuilder table(builder);
        table.add_listening_port(record.relay_announcement->listening_port.value_or(0));
        table.add_publicly_discoverable(record.relay_announcement->publicly_discoverable);
        announcement = table.Finish();
    }
    const auto assignment = record.initial_bandwidth_assignment
                                ? build_bandwidth_assignment_table(builder, *record.initial_bandwidth_assignment)
                                : flatbuffers::Offset<schema::BandwidthAssignment>();

    schema::ChannelHandshakeBuilder root(builder);
    // Writing 0 for an unset rate is unambiguous because validation has already refused a rate
    // that is set to 0.
    root.add_client_max_bytes_per_second(record.client_max_bytes_per_second.value_or(0));
    // Absent fields are left out altogether, so the reader gets a null pointer and leaves its
    // optional empty.
    if (!assignment.IsNull()) root.add_initial_bandwidth_assignment(assignment);
    if (!announcement.IsNull()) root.add_relay_announcement(announcement);
    if (!expected_peer.IsNull()) root.add_expected_peer(expected_peer);
    if (!peer_challenge.IsNull()) root.add_peer_challenge(peer_challenge);
    root.add_challenge(challenge);
    root.add_exporter_binding(binding);
    root.add_identity(identity);
    root.add_version(2);
    root.add_role(static_cast<std::uint8_t>(record.role));
    root.add_phase(static_cast<std::uint8_t>(record.phase));
    schema::FinishChannelHandshakeBuffer(builder, root.Finish());
    // The builder frees its buffer when the function returns, so the finished bytes are copied
    // out.
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// The outer optional is empty when the bytes are no handshake; the inner result tells a refused
// handshake from an accepted one.
std::optional<std::expected<ChannelHandshakeRecord, ChannelHandshakeError>> read_channel_handshake(
    std::span<const std::uint8_t> buffer) {
    // The file identifier sits in bytes 4 to 7, after the four-byte root offset. At least 8 bytes
    // must therefore exist before the comparison, and a shorter buffer counts as other data rather
    // than as malformed.
    if (buffer.size() < 8 || std::memcmp(buffer.data() + 4, schema::ChannelHandshakeIdentifier(), 4) != 0) {
        return std::nullopt;
    }
    using Result = std::expected<ChannelHandshakeRecord, ChannelHandshakeError>;
    // No field is read until the whole buffer has been verified against the schema. From here on,
    // failures are errors and no longer an empty optional.
    auto verified = korvane::wire::verify_root<schema::ChannelHandshake>(handshake_format(), buffer);
    if (!verified) {
        return Result(std::unexpected(ChannelHandshakeError{Kind::Malformed, std::move(verified.error())}));
    }
    const auto& table = verified->root();
    // Phase and role arrive as plain numbers. Only 0 and 1 are let through, so the casts below
    // cannot produce a value the later comparisons do not know.
    if (table.phase() > 1) {
        return Result(refuse(Kind::InvalidPhase));
    }
    if (table.role() > 1) {
        return Result(refuse(Kind::InvalidRole));
    }
    ChannelHandshakeRecord record;
    record.phase = static_cast<ChannelHandshakePhase>(table.phase());
    record.role = static_cast<ChannelHandshakeRole>(table.role());
    record.identity = table.identity()->str();
    const auto binding = exact<32>(table.exporter_binding());
    if (!binding) {
        return Result(refuse(Kind::InvalidExporterBinding));
    }
    const auto challenge = exact<32>(table.challenge());
    if (!challenge) {
        return Result(refuse(Kind::InvalidChallenge));
    }
    record.exporter_binding = *binding;
    record.challenge = *challenge;
    // The null test separates a permitted absence from a wrong length: no vector leaves the
    // optional empty, while one of 31 bytes is refused.
    if (table.peer_challenge() != nullptr) {
        record.peer_challenge = exact<32>(table.peer_challenge());
        if (!record.peer_challenge) {
            return Result(refuse(Kind::InvalidPeerChallenge));
        }
    }
    if (table.expected_peer() != nullptr) {
        record.expected_peer = table.expected_peer()->str();
    }
    if (table.relay_announcement() != nullptr) {
        record.relay_announcement = read_relay_announcement(*table.relay_announcement());
    }
    if (table.client_max_bytes_per_second() != 0) {
        record.client_max_bytes_per_second = table.client_max_bytes_per_second();
    }
    if (table.initial_bandwidth_assignment() != nullptr) {
        // An unreadable assignment gets the same kind as one that the record rules refuse.
        auto assignment = read_nested_bandwidth_assignment(*table.initial_bandwidth_assignment());
        if (!assignment) {
            return Result(refuse(Kind::InvalidBandwidthControl));
        }
        record.initial_bandwidth_assignment = *assignment;
    }
    // Whether the fields fit together, such as an answer without a peer challenge, is decided
    // here, once the whole record has been gathered.
    if (auto valid = validate_channel_handshake(record); !valid) {
        return Result(std::unexpected(valid.error()));
    }
    return Result(std::move(record));
}

// `connection` must not be null: it is dereferenced for the binding, then handed over to the
// result. The checks on the envelope and block come before the exporter is used, so a handshake
// that fails them costs no export.
std::optional<std::expected<VerifiedChannelHandshake, ChannelHandshakeError>> verify_channel_handshake_envelope(
    const wire::VerifiedEnvelope& envelope, const wire::BlockView& block,
    std::shared_ptr<const ChannelBindingSource> connection, const HandshakeExpectation& expected) {
    using Result = std::expected<VerifiedChannelHandshake, ChannelHandshakeError>;
    auto read = read_channel_handshake(block.data());
    if (!read) {
        return std::nullopt;
    }
    if (!*read) {
        return Result(std::unexpected(read->error()));
    }
    ChannelHandshakeRecord& handshake = **read;
    const auto& view = envelope.view;

    // The command signature is checked against the envelope's signer and digest, which ties the
    // command to this one envelope.
    const auto command = crypto::verify_command_signature(
        crypto::CommandFields{.command = view.cmd, .csig = view.csig, .cpub = view.cpub}, envelope.signer,
        envelope.digest);
    if (!command) {
        return Result(refuse(Kind::InvalidCommandBinding));
    }
    // Here the command itself is absent. With no command fields at all the envelope is simply not
    // a command, while a stray signature or key without a command is a broken binding.
    if (!view.cmd) {
        return Result(refuse(!view.csig && !view.cpub ? Kind::UnexpectedCommand : Kind::InvalidCommandBinding));
    }
    // The call can succeed without the state being `Valid`, so the state needs its own test.
    if (*command != crypto::CommandSignatureState::Valid) {
        return Result(refuse(Kind::InvalidCommandBinding));
    }
    if (*view.cmd != expected.command) {
        return Result(refuse(Kind::UnexpectedCommand));
    }
    // A handshake concerns the two ends of this connection, so an envelope with a lifetime, a
    // target or circuit fields is refused.
    if (view.ttl || view.target || view.circuit_hop || view.circuit_proof) {
        return Result(refuse(Kind::UnexpectedEnvelopeFields));
    }
    // `block` arrives as a separate argument, so its bytes are compared with the envelope's data.
    // Otherwise a handshake could be read from one block while the signature belonged to another.
    // The block must not have a route either.
    if (!std::ranges::equal(view.data, block.bytes()) || block.route_count() != 0) {
        return Result(refuse(Kind::BlockBindingMismatch));
    }
    const std::string_view author = block.pub_key();
    // Four statements of the sender must agree: the block's author, the envelope's key, the
    // identity inside the record and the text of the envelope's signer. An empty author is refused
    // outright.
    if (author.empty() || author != view.pub_key || author != handshake.identity || author != envelope.signer.text()) {
        return Result(refuse(Kind::AuthorMismatch));
    }
    if (handshake.phase != expected.phase) {
        return Result(refuse(Kind::InvalidPhase));
    }
    if (handshake.role != expected.role) {
        return Result(refuse(Kind::InvalidRole));
    }
    // The binding is computed afresh from this end's session and then compared with the one in the
    // record. A handshake made for another connection carries a different value and stops here.
    const auto binding = channel_exporter_binding(*connection);
    if (!binding) {
        return Result(refuse(binding.error() == ChannelBindingError::Exporter ? Kind::Exporter
                                                                              : Kind::SessionProtocolNotNegotiated));
    }
    if (*binding != handshake.exporter_binding) {
        return Result(refuse(Kind::ExporterBindingMismatch));
    }
    // Each half applies only if its value is present: a named peer must be the local identity, and
    // the sender must be the one the caller expects, if any. An opening that names no peer passes
    // the first half, whereas an answer always names one because the record rules demand it.
    if ((handshake.expected_peer && *handshake.expected_peer != expected.local_identity) ||
        (expected.expected_sender && handshake.identity != *expected.expected_sender)) {
        return Result(refuse(Kind::ExpectedPeerMismatch));
    }
    // These are copies, so the stored handshake keeps its own identity and announcement after it
    // is moved into the result.
    auto announcement = handshake.relay_announcement;
    auto identity = handshake.identity;
    const auto role = handshake.role;
    return Result(VerifiedChannelHandshake{
        .identity = std::move(identity),
        .connection = std::move(connection),
        .command_signer = envelope.signer,
        .relay_announcement = announcement,
        .role = role,
        .handshake = std::move(handshake),
    });
}

// Phase and command are fixed here, so an opening is refused even if the rest of it would match.
std::optional<std::expected<VerifiedChannelHandshake, ChannelHandshakeError>> verify_relay_handshake_answer(
    const wire::VerifiedEnvelope& envelope, const wire::BlockView& block,
    std::shared_ptr<const ChannelBindingSource> connection, std::string_view local_identity,
    std::optional<std::string_view> expected_sender, ChannelHandshakeRole role, const Challenge& sent_challenge) {
    auto verified =
        verify_channel_handshake_envelope(envelope, block, std::move(connection),
                                          HandshakeExpectation{.local_identity = local_identity,
                                                               .expected_sender = expected_sender,
                                                               .role = role,
                                                               .phase = ChannelHandshakePhase::Answer,
                                                               .command = protocol::kChannelHandshakeCommand});
    // An empty result or an earlier error passes through unchanged. The comparison is between an
    // optional and a value, so an unset challenge would count as a mismatch. The match shows that
    // the answer was made for this exchange and not for an earlier one.
    if (verified && *verified && (*verified)->handshake.peer_challenge != sent_challenge) {
        return std::expected<VerifiedChannelHandshake, ChannelHandshakeError>(refuse(Kind::PeerChallengeMismatch));
    }
    return verified;
}

}  // namespace korvane::relay::api
