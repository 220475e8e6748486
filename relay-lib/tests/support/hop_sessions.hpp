// Test helper: real hop sessions from a full session exchange between two
// fixed identities, and storing a circuit's set of them as a completed
// verification would. Header only.
#pragma once

#include "crypto/test_peers.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/verification_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace korvane::relay::test_support {

// A session established at `now` for `lifetime`, its counter at `counter`.
inline std::shared_ptr<circuit::HopSession> hop_session(platform::runtime::Instant now,
                                                        std::chrono::seconds lifetime = std::chrono::seconds(7200),
                                                        std::uint64_t counter = 0) {
    using namespace std::chrono_literals;
    static const crypto::IdentityKey owner = crypto::testing::seeded_identity(71);
    static const crypto::IdentityKey relay = crypto::testing::seeded_identity(72);
    session::Bytes32 challenge{};
    challenge.fill(0x5A);
    auto initiated = session::build_session_establishment(owner, relay.public_key(), {}, challenge,
                                                          {static_cast<std::uint64_t>(lifetime.count()), 0}, now);
    EXPECT_TRUE(initiated) << initiated.error().message();
    const session::PendingSessionEstablishment pending{
        now + 30s, owner.public_key().bytes(), relay.public_key().bytes(), challenge, 0, {}};
    auto accepted = session::read_session_certificate(pending, relay, initiated->certificate, now);
    EXPECT_TRUE(accepted) << accepted.error().message();
    auto established =
        session::verify_session_confirmation_tag(std::move(*initiated), accepted->recipient_confirmation, now);
    EXPECT_TRUE(established) << established.error().message();
    established->next_sequence = counter;
    return std::make_shared<circuit::HopSession>(std::move(*established));
}

// Stores a session set over the circuit's current path and revision, one
// session per relay, filed under its earliest expiry.
inline std::shared_ptr<circuit::CircuitSessionSet> store_session_set(
    circuit::CircuitManager& manager, const circuit::CircuitId& id,
    std::vector<std::shared_ptr<circuit::HopSession>> sessions) {
    auto set = std::make_shared<circuit::CircuitSessionSet>();
    set->circuit_id = id;
    manager.circuits.visit(id, [&](const circuit::CircuitRecord& record) { set->path = record.path; });
    set->revision = circuit::circuit_revision(manager, id).value_or(0);
    set->sessions = std::move(sessions);
    manager.circuit_sessions.insert(id, set);
    if (const auto expiry = circuit::earliest_session_expiry(*set)) {
        const std::lock_guard guard(manager.session_deadlines.lock);
        manager.session_deadlines.by_expiry[*expiry].insert(id);
    }
    return set;
}

// A set of fresh sessions for each relay of the circuit's path.
inline std::shared_ptr<circuit::CircuitSessionSet> store_fresh_sessions(circuit::CircuitManager& manager,
                                                                        const circuit::CircuitId& id) {
    std::vector<std::shared_ptr<circuit::HopSession>> sessions;
    std::size_t relays = 0;
    manager.circuits.visit(id, [&](const circuit::CircuitRecord& record) { relays = record.path.size() - 1; });
    for (std::size_t i = 0; i < relays; ++i)
        sessions.push_back(hop_session(manager.clock->now()));
    return store_session_set(manager, id, std::move(sessions));
}

}  // namespace korvane::relay::test_support
