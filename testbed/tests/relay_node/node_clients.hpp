// Test helpers for the level-2 relay: a connection's TLS exporter as both
// ends see it, and a client of ours that hands the relay its channel
// handshake opening and checks the answer as our client does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "relay/api/channel_handshake.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "testbed/relay_node/channel_answer.hpp"
#include "testbed/relay_node/relay_node.hpp"
#include "testbed/relay_node/shared_binding.hpp"

namespace korvane::testbed::relay_node::test {

namespace wire = korvane::relay::wire;
namespace protocol = korvane::relay::protocol;

// Shared by the relays from relay_options and the blocks these clients mine, so a mined block
// meets the difficulty its relay was set up with. One bit keeps the mining in each test short.
inline const korvane::relay::pow::Difficulty kCheap{.express = true, .n_bits = 1, .hash_len_chars = 32};

// The command number that sets notices apart from answers and forwarded messages, both for
// TestClient here and for the QUIC client.
inline constexpr std::uint16_t kPeerJoined = 25;

// Thirty-two bytes, each equal to `n`, so the same number gives the same identity on each run.
// Relays and clients that meet in one test need different numbers, or they would share an
// identity.
inline std::array<std::uint8_t, 32> seed(std::uint8_t n) {
    std::array<std::uint8_t, 32> out{};
    out.fill(n);
    return out;
}

inline RelayNodeOptions relay_options(std::uint8_t n, RelayFaults faults = {}) {
    RelayNodeOptions options;
    options.seed = seed(n);
    options.listening_port = 8888;
    options.assignment = test_bandwidth_assignment();
    options.difficulty = kCheap;
    options.faults = faults;
    return options;
}

// A client's channel handshake opening, signed and mined, for the
// connection `binding` stands for.
inline std::vector<std::uint8_t> opening_envelope(const crypto::IdentityKey& identity,
                                                  const api::ChannelBindingSource& binding,
                                                  const api::Challenge& challenge,
                                                  std::uint16_t command = protocol::kChannelHandshakeCommand) {
    api::ChannelHandshakeRecord record;
    record.identity = identity.text();
    // Dereferenced without a check, so `binding` must already be able to export keying material
    // when an opening is built.
    record.exporter_binding = *api::channel_exporter_binding(binding);
    record.challenge = challenge;
    record.client_max_bytes_per_second = 1'000'000;
    auto data = api::encode_channel_handshake(record);
    EXPECT_TRUE(data);
    // No target is set, since the opening is meant for the relay at the other end. `command` lets
    // a test sign an otherwise valid opening under a different number.
    auto envelope = signed_block_envelope(identity, *data, kCheap, command, std::nullopt);
    EXPECT_TRUE(envelope) << envelope.error();
    return *envelope;
}

// The relay's answer checked as our client checks it.
inline std::optional<api::VerifiedChannelHandshake> check_answer(
    std::span<const std::uint8_t> answer, std::shared_ptr<const api::ChannelBindingSource> binding,
    std::string_view local_identity, const api::Challenge& challenge) {
    EXPECT_TRUE(wire::verify_signed_envelope(answer));
    // The envelope is read and verified a second time in two steps because the handshake check
    // below takes the verified digest together with the parsed block.
    auto view = wire::read_envelope_view(answer);
    if (!view) return std::nullopt;
    auto verified = wire::verify_signed_digest(std::move(*view));
    EXPECT_TRUE(verified);
    if (!verified) return std::nullopt;
    auto block = wire::parse_block_view(verified->view.data);
    auto checked = api::verify_relay_handshake_answer(*verified, *block, std::move(binding), local_identity,
                                                      std::nullopt, api::ChannelHandshakeRole::Relay, challenge);
    // Two layers of result: an empty outer one means the block was no handshake, an inner one
    // without a value holds the reason. The text is built only when the expectation fails, so
    // `error()` is read only when there is one.
    EXPECT_TRUE(checked && *checked) << (checked ? api::message(checked->error()) : "not a handshake");
    if (!checked || !*checked) return std::nullopt;
    return std::move(**checked);
}

// A client of ours on one connection: what it received, in order.
struct TestClient {
    crypto::IdentityKey identity;
    std::shared_ptr<SharedBinding> binding;
    // Held through a shared pointer because the relay's callback writes to it. Copies of a client
    // therefore share one inbox, while replacing `binding` in a copy leaves the original's binding
    // alone.
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> inbox =
        std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    // Peer-joined notices apart from everything else.
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> notices =
        std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    ConnectionId connection = 0;
    api::Challenge challenge{};

    TestClient(std::uint8_t n, RelayNode& relay)
        : identity(crypto::IdentityKey::from_seed(seed(n))), binding(std::make_shared<SharedBinding>(n)) {
        // The callback captures the two lists and not `this`, so it stays valid when the client is
        // copied or moved. Accepting the connection does not attach the client; that takes a
        // handshake.
        connection =
            relay.accept_client(binding, [inbox = inbox, notices = notices](std::vector<std::uint8_t> message) {
                const auto view = wire::read_envelope_view(message);
                // A message that cannot be read as an envelope goes to the inbox, so tests that
                // expect an empty inbox notice it.
                if (view && view->cmd == kPeerJoined) {
                    notices->push_back(std::move(message));
                } else {
                    inbox->push_back(std::move(message));
                }
            });
        challenge.fill(n);
    }

    std::vector<std::uint8_t> opening(std::uint16_t command = protocol::kChannelHandshakeCommand) const {
        return opening_envelope(identity, *binding, challenge, command);
    }

    // Sends the opening and checks the relay's answer as our client does.
    std::optional<api::VerifiedChannelHandshake> handshake(RelayNode& relay) {
        // Relies on the relay answering before `receive` returns. Exactly one new inbox message
        // counts as an answer; notices sent on attaching land in the other list and do not disturb
        // the count.
        const std::size_t before = inbox->size();
        relay.receive(connection, opening(), session::SessionClock::now());
        if (inbox->size() != before + 1) return std::nullopt;
        return check_answer(inbox->back(), binding, identity.text(), challenge);
    }
};

}  // namespace korvane::testbed::relay_node::test
