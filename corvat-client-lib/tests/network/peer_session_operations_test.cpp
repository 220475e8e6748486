/*
 * Exercises the peer-session operations of a network manager on a clock the tests move by hand.
 * Sessions are made in pairs of ends and put straight into the local identity's state: one it
 * opened goes in its `sessions` table under the peer's text, one the peer opened goes in the
 * registry under its session id. The tests then change the session, the registration, a descriptor
 * field or the time, and check what the operations answer. The last test covers the bounded ledger
 * of route evidence, which a completed or released pair leaves again.
 */
#include "corvat/network/peer_session_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/logging/test_sink.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/network_manager_fixture.hpp"
#include "support/peer_session_ends.hpp"

namespace korvane::corvat::network {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace session = relay::session;
using test::NetworkManagerTest;

class PeerSessionOperationsTest : public NetworkManagerTest {
protected:
    // Only `local_` is registered with the manager; the peer is known by its text alone, so a test
    // that needs it as a local identity registers it itself.
    void SetUp() override {
        local_key_ = add_identity(local_);
        peer_key_ = peer_->text();
    }

    // Looks the registration up anew on each call. After `add_identity` runs again for the same
    // key the result is a different object, so a pointer kept from before stands for the old
    // registration.
    std::shared_ptr<relay::circuit::PeerSessionManager> sessions_of(std::string_view key) {
        return identity_peer_sessions(*manager_, key);
    }

    // A session the local identity opened with the peer, in force.
    std::shared_ptr<session::AuthenticatedSession> open_outgoing(std::uint8_t challenge = 0x42) {
        auto ends = test::open_peer_session(*local_, *peer_, clock_->now(), challenge);
        // The table is keyed by the peer's text, so a second call takes the place of the first
        // session; a different `challenge` is passed when a test wants that.
        sessions_of(local_key_)->sessions.insert(peer_key_, ends.owner_end);
        return ends.owner_end;
    }

    // A session the peer opened with the local identity, in its registry.
    std::shared_ptr<session::AuthenticatedSession> open_incoming(std::uint8_t challenge = 0x43) {
        // The arguments are swapped against `open_outgoing`: the peer is the opener here, so the
        // local identity holds `peer_end`.
        auto ends = test::open_peer_session(*peer_, *local_, clock_->now(), challenge);
        sessions_of(local_key_)->registry->sessions.insert(ends.peer_end->session_id(), ends.peer_end);
        return ends.peer_end;
    }

    std::shared_ptr<const relay::crypto::IdentityKey> local_ = test::identity_starting_with('a');
    std::shared_ptr<const relay::crypto::IdentityKey> peer_ = test::identity_starting_with('p');
    std::string local_key_;
    std::string peer_key_;
};

TEST_F(PeerSessionOperationsTest, RecordedSessionChangesWithDeadlineRegistrationAndSession) {
    const auto held = open_outgoing();
    RecordedPeerSession recorded{clock_->now() + 30s, peer_key_, sessions_of(local_key_), held};
    EXPECT_EQ(active_peer_session_for(*manager_, local_key_, recorded), PeerSessionCheck::Unchanged);

    // Another session with the peer took its place.
    const auto replaced = open_outgoing(0x44);
    EXPECT_EQ(active_peer_session_for(*manager_, local_key_, recorded), PeerSessionCheck::Changed);
    // Bringing only the session up to date is enough for Unchanged, so the session was the sole
    // difference.
    recorded.session = replaced;
    EXPECT_EQ(active_peer_session_for(*manager_, local_key_, recorded), PeerSessionCheck::Unchanged);

    // Registered again, the identity has another registration, even though
    // the holder still keeps the session object.
    add_identity(local_);
    // The same session object goes into the new registration, which leaves the registration as the
    // only thing that differs from the record.
    sessions_of(local_key_)->sessions.insert(peer_key_, replaced);
    EXPECT_EQ(active_peer_session_for(*manager_, local_key_, recorded), PeerSessionCheck::Changed);
    recorded.registration = sessions_of(local_key_);
    EXPECT_EQ(active_peer_session_for(*manager_, local_key_, recorded), PeerSessionCheck::Unchanged);

    // This lands exactly on the recorded deadline of 30 s, so a record has already lapsed at the
    // deadline itself, not just after it.
    clock_->advance(30s);
    EXPECT_EQ(active_peer_session_for(*manager_, local_key_, recorded), PeerSessionCheck::Changed);
}

TEST_F(PeerSessionOperationsTest, PreparedSessionResolvesOnlyWhileItIsTheActiveOne) {
    const auto incoming = open_incoming();
    const PreparedPeerSession descriptor = describe_peer_session(*incoming, sessions_of(local_key_));
    EXPECT_EQ(descriptor.peer, peer_->public_key().bytes());

    auto resolved = resolve_prepared_peer_session(*manager_, local_key_, peer_key_, descriptor);
    // The result has two layers: the outer one fails with an error, the inner one may be empty
    // without an error. Both are checked before the session is read.
    ASSERT_TRUE(resolved);
    ASSERT_TRUE(*resolved);
    EXPECT_EQ((*resolved)->session, incoming);
    EXPECT_EQ((*resolved)->registration, sessions_of(local_key_));
    EXPECT_TRUE((*resolved)->active.borrow());
    EXPECT_TRUE(check_prepared_peer_session(*manager_, local_key_, peer_key_, descriptor));

    // A peer text of 31 bytes names no peer.
    const std::vector<std::uint8_t> short_key(31, 0x07);
    // The text is well-formed base64, so only the decoded length is wrong; the answer is a success
    // with nothing in it.
    const std::string short_text = relay::crypto::base64_encode(short_key, relay::crypto::Base64Alphabet::UrlSafe);
    const auto unnamed = resolve_prepared_peer_session(*manager_, local_key_, short_text, descriptor);
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(*unnamed);

    // Another peer, another kind, another expiry: no match.
    const std::vector<std::pair<const char*, PreparedPeerSession>> mismatches = [&] {
        // Each row copies the good descriptor and changes one field, keeping the session id. The
        // session can therefore still be found, and the refusal comes from the changed field.
        std::vector<std::pair<const char*, PreparedPeerSession>> rows;
        auto other_peer = descriptor;
        // Flipping a bit gives a different byte whatever the key holds, where a fixed value might
        // happen to match.
        other_peer.peer[0] ^= 1;
        rows.emplace_back("peer", other_peer);
        auto other_kind = descriptor;
        other_kind.kind = 1;
        rows.emplace_back("kind", other_kind);
        auto other_context = descriptor;
        other_context.context[31] ^= 1;
        rows.emplace_back("context", other_context);
        auto other_expiry = descriptor;
        // A later expiry is refused too, so the descriptor's expiry has to match the session's and
        // is not just a lower bound.
        other_expiry.expiry += 1s;
        rows.emplace_back("expiry", other_expiry);
        return rows;
    }();
    for (const auto& [name, changed] : mismatches) {
        const auto checked = check_prepared_peer_session(*manager_, local_key_, peer_key_, changed);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(to_string(checked.error()), "prepared peer session has no matching live session") << name;
    }

    // An unknown session id is the registry's refusal; an unregistered
    // identity the state-unavailable error.
    auto unknown = descriptor;
    unknown.session_id[0] ^= 1;
    const auto refused = check_prepared_peer_session(*manager_, local_key_, peer_key_, unknown);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<session::PeerSessionError>(refused.error().reason));
    // This comes last because the checks above need the registration; the descriptor itself is
    // unchanged.
    unregister_local_identity(*manager_, local_key_);
    const auto gone = resolve_prepared_peer_session(*manager_, local_key_, peer_key_, descriptor);
    ASSERT_FALSE(gone);
    EXPECT_EQ(to_string(gone.error()), "Peer session state is unavailable");
}

TEST_F(PeerSessionOperationsTest, OutgoingSessionResolvesAndExpires) {
    const auto outgoing = open_outgoing();
    const PreparedPeerSession descriptor = describe_peer_session(*outgoing, sessions_of(local_key_));
    EXPECT_EQ(descriptor.peer, peer_->public_key().bytes());
    // The helper put this session in the `sessions` table and not in the registry, so a descriptor
    // resolves from either place.
    EXPECT_TRUE(check_prepared_peer_session(*manager_, local_key_, peer_key_, descriptor));
    EXPECT_EQ(peer_session_expiry(*manager_, local_key_, peer_key_).value(), outgoing->expiry());

    clock_->advance(600s);
    EXPECT_FALSE(check_prepared_peer_session(*manager_, local_key_, peer_key_, descriptor));
    // An expired session reads as a success without a value; the error is kept for an identity
    // that is not registered, as the next line shows.
    EXPECT_EQ(peer_session_expiry(*manager_, local_key_, peer_key_).value(), std::nullopt);
    EXPECT_FALSE(peer_session_expiry(*manager_, "unknown", peer_key_));
}

TEST_F(PeerSessionOperationsTest, InvalidationEverywhereSparesThePeersOwnIdentity) {
    // The peer is itself a local identity here; its own table holds an
    // entry under its own text, which only its own sessions can touch.
    const std::string peer_as_local = add_identity(peer_);
    open_outgoing();
    const auto own = test::open_peer_session(*peer_, *local_, clock_->now()).owner_end;
    // This entry has the same key as the one in the local identity's table, so a sweep by key
    // alone would remove both.
    sessions_of(peer_as_local)->sessions.insert(peer_as_local, own);

    invalidate_peer_everywhere(*manager_, peer_key_);
    EXPECT_FALSE(sessions_of(local_key_)->sessions.contains(peer_key_));
    EXPECT_TRUE(sessions_of(peer_as_local)->sessions.contains(peer_as_local));

    // The sweep already took the entry, so there is nothing left to remove and the answer is
    // false, not an error.
    EXPECT_EQ(invalidate_peer_session(*manager_, local_key_, peer_key_).value(), false);
    open_outgoing();
    EXPECT_EQ(invalidate_peer_session(*manager_, local_key_, peer_key_).value(), true);
    EXPECT_EQ(to_string(invalidate_peer_session(*manager_, "unknown", peer_key_).error()),
              "Peer session state is unavailable");
}

TEST_F(PeerSessionOperationsTest, FullEvidenceLedgerSkipsWithAnEvent) {
    for (std::uint64_t n = 0; n < kRouteEvidenceCapacity; ++n)
        ASSERT_TRUE(record_peer_route_evidence(*manager_, local_key_, "peer-" + std::to_string(n), "circuit-1"));
    // A pair already held is replaced, not refused.
    EXPECT_TRUE(record_peer_route_evidence(*manager_, local_key_, "peer-0", "circuit-1"));

    EXPECT_FALSE(record_peer_route_evidence(*manager_, local_key_, peer_key_, "circuit-1"));
    run_events();
    // Exactly one line also shows that replacing the "peer-0" pair above reported nothing.
    ASSERT_EQ(listeners_.front()->logs().size(), 1u);
    EXPECT_EQ(listeners_.front()->logs().front(),
              "Peer session route evidence skipped: route attempt ledger capacity is exhausted");

    // A verified contact completes the pair's evidence and makes room.
    record_peer_contact(*manager_, local_key_, "peer-1");
    EXPECT_EQ(manager_->route_evidence->size(), kRouteEvidenceCapacity - 1);
    const auto recorded = record_peer_route_evidence(*manager_, local_key_, peer_key_, "circuit-1");
    ASSERT_TRUE(recorded);
    // The value returned by the recording call is what releases its entry: the count went from one
    // below capacity to full, and now drops back.
    release_peer_route_evidence(*manager_, *recorded);
    EXPECT_EQ(manager_->route_evidence->size(), kRouteEvidenceCapacity - 1);
}

}  // namespace
}  // namespace korvane::corvat::network
