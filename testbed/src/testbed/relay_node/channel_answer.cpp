/*
 * Checks a client's channel handshake opening and builds the signed answer to it. The checks go
 * inwards, from the envelope to the block to the handshake record, and the first failure ends the
 * call with its text before anything is mined or signed. The answer goes outwards: the record is
 * encoded, the bytes become a block's data, and the block is mined, encoded and signed into an
 * envelope. No state is kept between calls, and the caller waits while a block is mined.
 */
#include "testbed/relay_node/channel_answer.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::testbed::relay_node {

namespace {

namespace api = korvane::relay::api;
namespace crypto = korvane::relay::crypto;
namespace protocol = korvane::relay::protocol;
namespace wire = korvane::relay::wire;

}  // namespace

// The difficulty goes into the block here, which is why the next step takes none. The block is
// also given the current time, so do not expect equal data to yield identical envelopes.
std::expected<std::vector<std::uint8_t>, std::string> signed_block_envelope(
    const crypto::IdentityKey& author, std::vector<std::uint8_t> data,
    const korvane::relay::pow::Difficulty& difficulty, std::optional<std::uint16_t> command,
    std::optional<std::string_view> target) {
    return signed_envelope_of(author,
                              wire::Block::create(0, std::vector<std::uint8_t>(32, 0), difficulty, {}, std::move(data),
                                                  author.text(), std::chrono::system_clock::now()),
                              command, target);
}

// Takes the block by value, so the caller's own copy is not touched by mining.
std::expected<std::vector<std::uint8_t>, std::string> signed_envelope_of(const crypto::IdentityKey& author,
                                                                         wire::Block block,
                                                                         std::optional<std::uint16_t> command,
                                                                         std::optional<std::string_view> target) {
    // Nothing sets this flag, so mining cannot be cancelled from outside.
    const std::atomic<bool> cancel{false};
    // Mining has to come before encoding: the digest and both signatures are taken from the
    // encoded bytes, and a later change to the block would no longer match them.
    if (auto mined = wire::mine_block_proof(block, cancel); !mined) {
        return std::unexpected(std::string("mining the block failed"));
    }
    auto encoded = wire::encode_block(block);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    const auto block_bytes = encoded->bytes();
    const auto digest = crypto::blake3_hash(block_bytes);
    const auto signature = author.sign(digest);
    // Kept as a named local because `cpub` below is a view into it, which must stay valid until
    // the envelope is built.
    const std::string text = author.text();
    std::optional<crypto::Ed25519Signature> command_signature;
    if (command) command_signature = crypto::sign_command(author, digest, *command);
    wire::WireEnvelopeFields fields{.pub_key = text, .sig = signature, .data = block_bytes, .target = target};
    // The three command fields are set together or not at all. `cpub` repeats the author's text,
    // so one identity stands behind both signatures.
    if (command) {
        fields.cmd = command;
        fields.csig = wire::Bytes(*command_signature);
        fields.cpub = std::string_view(text);
    }
    const auto envelope = wire::build_wire_envelope(fields);
    const auto bytes = envelope.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// `connection` must not be null: it is dereferenced for the exporter binding.
std::expected<ChannelAnswer, std::string> answer_channel_opening(
    const crypto::IdentityKey& relay, std::span<const std::uint8_t> opening,
    const std::shared_ptr<const api::ChannelBindingSource>& connection, const AnswerSettings& settings) {
    if (auto checked = wire::verify_signed_envelope(opening); !checked) {
        return std::unexpected(wire::message(checked.error()));
    }
    auto view = wire::read_envelope_view(opening);
    if (!view) return std::unexpected(std::move(view.error()));
    // Copied out now, because the next step moves the view away.
    const std::optional<std::uint16_t> command = view->cmd;
    auto verified = wire::verify_signed_digest(std::move(*view));
    if (!verified) return std::unexpected(std::string("opening signature does not verify"));
    auto block = wire::parse_block_view(verified->view.data);
    if (!block) return std::unexpected(std::move(block.error()));
    // The opening's command decides which of the two it is checked under;
    // any other command is refused by the check itself.
    const std::uint16_t expected_command =
        command == protocol::kHandshakeCommand ? protocol::kHandshakeCommand : protocol::kChannelHandshakeCommand;
    const std::string relay_text = relay.text();
    // With no expected sender, a client of any identity may open; who it is comes out of the
    // verified handshake.
    const api::HandshakeExpectation expectation{.local_identity = relay_text,
                                                .expected_sender = std::nullopt,
                                                .role = api::ChannelHandshakeRole::Client,
                                                .phase = api::ChannelHandshakePhase::Opening,
                                                .command = expected_command};
    auto handshake = api::verify_channel_handshake_envelope(*verified, *block, connection, expectation);
    // The result has two levels: an empty outer value means the block holds no handshake, an inner
    // error means it holds one that was refused. The outer one must be tested first.
    if (!handshake) return std::unexpected(std::string("opening carries no channel handshake"));
    if (!*handshake) return std::unexpected(api::message(handshake->error()));
    const auto binding = api::channel_exporter_binding(*connection);
    if (!binding) return std::unexpected(std::string("no exporter binding on the relay's side"));

    api::ChannelHandshakeRecord answer;
    answer.identity = relay_text;
    // The answer is tied to this one opening: it names the client as the expected peer and, below,
    // returns the client's challenge beside a fresh one of the relay's own.
    answer.expected_peer = (*handshake)->identity;
    answer.initial_bandwidth_assignment = settings.assignment;
    answer.exporter_binding = *binding;
    crypto::fill_secure_random(answer.challenge);
    answer.relay_announcement = api::RelayAnnouncementRecord{settings.listening_port, settings.publicly_discoverable};
    answer.phase = api::ChannelHandshakePhase::Answer;
    answer.role = api::ChannelHandshakeRole::Relay;
    answer.peer_challenge = (*handshake)->handshake.challenge;
    auto envelope = signed_channel_answer(relay, answer, settings.difficulty);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    return ChannelAnswer{(*handshake)->identity, std::move(answer), std::move(*envelope)};
}

// The command is fixed, so an opening that came under `kHandshakeCommand` is still answered under
// `kChannelHandshakeCommand`.
std::expected<std::vector<std::uint8_t>, std::string> signed_channel_answer(
    const crypto::IdentityKey& relay, const api::ChannelHandshakeRecord& record,
    const korvane::relay::pow::Difficulty& difficulty) {
    auto data = api::encode_channel_handshake(record);
    if (!data) return std::unexpected(api::message(data.error()));
    return signed_block_envelope(relay, std::move(*data), difficulty, protocol::kChannelHandshakeCommand, std::nullopt);
}

}  // namespace korvane::testbed::relay_node
