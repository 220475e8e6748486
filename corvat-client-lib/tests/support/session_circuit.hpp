// Test fixture: an owner and a peer attached to the testbed's protocol
// relay, a one-relay circuit from the owner with its hop session accepted
// by the relay, and an end-to-end peer session between the two set up in
// process with the session-authentication code: the owner's end to seal
// with, and the peer's end, established through the registry of the peer's
// peer-session manager as a peer's request would be, to check and open
// with. Time is a manual clock. Header only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvat/client/session/session_packet_seal.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/session_registry.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/session_cipher_record.hpp"
#include "relay/dht/node_record.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay_node/node_clients.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace korvane::corvat::test {

namespace circuit = relay::circuit;
namespace crypto = relay::crypto;
namespace dht = relay::dht;
namespace session = relay::session;
namespace relay_node = testbed::relay_node;

inline const relay::pow::Difficulty kCheapest{.express = true, .n_bits = 1, .hash_len_chars = 32};
// Large enough that no payload raises the difficulty.
inline constexpr std::uint32_t kWideQuantum = 1u << 24;

struct SessionCircuit {
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    relay_node::RelayNode relay{relay_node::test::relay_options(1)};
    relay_node::test::TestClient owner{21, relay};
    relay_node::test::TestClient peer{22, relay};
    std::shared_ptr<circuit::CircuitSessionSet> hops = std::make_shared<circuit::CircuitSessionSet>();
    // The peer's sessions: the registry its end of the session is kept in.
    std::shared_ptr<circuit::PeerSessionManager> peer_sessions;
    // The owner's end of the peer session, and the peer's.
    std::shared_ptr<session::AuthenticatedSession> sending;
    std::shared_ptr<session::AuthenticatedSession> receiving;

    // A peer session of `lifetime` whose next outgoing number is
    // `next_sequence`.
    explicit SessionCircuit(std::uint64_t next_sequence = 0,
                            std::chrono::seconds lifetime = std::chrono::seconds(600)) {
        using namespace std::chrono_literals;
        EXPECT_TRUE(peer.handshake(relay)) << "the peer is not attached to the relay";
        const auto now = clock->now();
        const std::vector<std::string> path{owner.identity.text(), relay.identity_text(), peer.identity.text()};
        const auto hop_binding = session::hop_session_context(path, "circuit-1", 1, 0, 7);
        EXPECT_TRUE(hop_binding) << hop_binding.error();
        session::Bytes32 challenge{};
        challenge.fill(0x41);
        auto hop = session::build_session_establishment(owner.identity, relay.identity().public_key(), *hop_binding,
                                                        challenge, {7200, 0}, now);
        const auto pending = relay.pending_hop_session(owner.identity.public_key(), *hop_binding, challenge, now + 30s);
        const auto confirmation = relay.accept_hop_session(pending, hop.value().certificate, now);
        EXPECT_TRUE(confirmation) << confirmation.error();
        auto hop_session = session::verify_session_confirmation_tag(std::move(*hop), confirmation.value(), now);
        hops->path = {
            dht::new_node_record(owner.identity.text(), "192.0.2.1", 4000, 0, 1'700'000'000),
            dht::new_node_record(relay.identity_text(), "192.0.2.2", 443, dht::relay_node_type, 1'700'000'000)};
        hops->sessions.push_back(std::make_shared<circuit::HopSession>(std::move(hop_session.value())));
        // Borrowed from the set, as a slot taken over the circuit borrows it.
        slot.first_relay = hops->path[1].identity;

        peer_sessions =
            circuit::new_peer_session_manager(std::make_shared<const crypto::IdentityKey>(peer.identity), clock)
                .value();
        auto pair = establish_peer_session(crypto::labels::peer_session_context(), lifetime);
        pair.sending.value().next_sequence = next_sequence;
        sending = std::make_shared<session::AuthenticatedSession>(std::move(*pair.sending));
        receiving = std::move(pair.receiving);
    }

    struct SessionPair {
        std::expected<session::EstablishedSession, session::SessionEstablishmentError> sending;
        std::shared_ptr<session::AuthenticatedSession> receiving;
    };

    // Another session from the owner to the peer, under `context`,
    // established in the peer's registry as a peer's request would be.
    SessionPair establish_peer_session(const session::Bytes32& context,
                                       std::chrono::seconds lifetime = std::chrono::seconds(600)) {
        const auto now = clock->now();
        const circuit::SessionKey key{context, owner.identity.public_key().bytes(), next_request_id()};
        const auto challenge = circuit::issue_session_challenge(*peer_sessions->registry, key);
        EXPECT_TRUE(challenge);
        auto initiated = session::build_session_establishment(owner.identity, peer.identity.public_key(), {0, context},
                                                              challenge.value(),
                                                              {static_cast<std::uint64_t>(lifetime.count()), 0}, now);
        auto accepted = circuit::establish_session(*peer_sessions->registry, key, initiated.value().certificate);
        EXPECT_TRUE(accepted);
        return {session::verify_session_confirmation_tag(std::move(*initiated), accepted.value().confirmation, now),
                std::move(accepted.value().session)};
    }

    session::Bytes32 next_request_id() {
        session::Bytes32 id{};
        id.fill(++request_ids);
        return id;
    }
    std::uint8_t request_ids = 0;

    // The owner's send slot over the circuit, kept as a sender keeps it:
    // its difficulty cache fills once.
    circuit::CircuitSendSlot slot{.circuit_id = "circuit-1",
                                  .target = circuit::SlotText(peer.identity.text()),
                                  .base_difficulty = kCheapest,
                                  .sessions = hops,
                                  .first_relay_policy = {kWideQuantum, kCheapest}};
    std::string peer_text = peer.identity.text();

    // A seal of `payload` by the owner to the peer, borrowing what the
    // circuit keeps; `payload` must outlive the seal.
    client::SealRequest request(std::span<const std::uint8_t> payload) {
        return {*sending, owner.identity, slot, peer_text, payload, *clock};
    }

    // Hands the owner's envelope to the relay; what reached the peer, if
    // anything did.
    std::optional<std::vector<std::uint8_t>> deliver(std::span<const std::uint8_t> envelope) {
        const std::size_t before = peer.inbox->size();
        relay.receive(owner.connection, envelope, clock->now());
        if (peer.inbox->size() != before + 1) return std::nullopt;
        return peer.inbox->back();
    }

    // The peer's side: the envelope is addressed to it and comes from the
    // owner, its block carries a valid proof of work, the endpoint proof
    // holds under the peer's end of the session, the number is new to its
    // replay window, and the payload opens.
    std::expected<std::vector<std::uint8_t>, std::string> open(std::span<const std::uint8_t> received) {
        const auto decoded = session::decode_session_envelope(received);
        if (!decoded) return std::unexpected(session::to_string(decoded.error()));
        if (!*decoded) return std::unexpected(std::string("not a session envelope"));
        const session::SessionEnvelope& envelope = **decoded;
        if (envelope.target != peer.identity.text()) return std::unexpected(std::string("addressed elsewhere"));
        if (envelope.owner != owner.identity.text()) return std::unexpected(std::string("another owner"));
        if (!relay::wire::block_has_valid_proof(envelope.block)) {
            return std::unexpected(std::string("no valid proof of work"));
        }
        const auto proof = session::endpoint_proof(envelope);
        if (!proof) return std::unexpected(session::to_string(proof.error()));
        const auto sequence = session::verify_session_packet(
            *receiving->accepted(), *proof, session::SessionPacketContext{envelope.block_digest}, clock->now());
        if (!sequence) return std::unexpected(sequence.error().message());
        if (auto accepted = receiving->replay_window().accept_sequence(*sequence); !accepted) {
            return std::unexpected(accepted.error().message());
        }
        const auto opened = crypto::open_with_session_cipher(receiving->record().cipher, envelope.block.data());
        if (!opened) return std::unexpected(opened.error().message());
        return *opened;
    }
};

}  // namespace korvane::corvat::test
