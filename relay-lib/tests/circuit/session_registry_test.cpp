// The session registry on a manual clock, with real establishments from
// real identities: the limits it is built with, the capacity per owner and
// in total, challenges repeated and expired, establishments late, repeated,
// failed and replacing the owner's earlier session, expiry seen by a lookup
// before any purge, a removal that finds one of its counts already at
// zero, and establishments racing on several threads.
#include "relay/circuit/session_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "crypto/test_peers.hpp"

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using session::Bytes32;
using session::SessionRegistryError;
namespace rt = platform::runtime;

// In order: entries in total, entries per owner, challenge lifetime and session lifetime, the last
// two as seconds and nanoseconds. The tests below are written against these numbers (four requests
// per owner, 10 s, 600 s), so a change here has to be carried into them.
const SessionRegistryLimits kLimits{1024, 4, {10, 0}, {600, 0}};

Bytes32 filled(std::uint8_t value) {
    Bytes32 out{};
    out.fill(value);
    return out;
}

// What every check of a retired session's replay window gives.
std::expected<void, session::SessionEstablishmentError> retired() {
    return std::unexpected(session::SessionEstablishmentError(session::SessionEstablishmentError::Kind::Retired));
}

// Flattens a result to one string so that rows can state outcomes as literals. Success gives "ok"
// and drops the value; a nested error keeps its cause, as in "Authentication(Expired)".
template <typename T>
std::string text(const std::expected<T, SessionRegistryError>& result) {
    return result ? "ok" : session::debug_form(result.error());
}

// A registry of a local identity, and one peer that opens sessions with it.
struct RegistrySetup {
    // Members are initialised in declaration order and `registry` is built from `local` and
    // `clock`, so those two must stay above it.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<const crypto::IdentityKey> local =
        std::make_shared<const crypto::IdentityKey>(crypto::testing::seeded_identity(90));
    // Each identity has its own seed: 90 is the registry's side, 91 this owner, and the tests take
    // 92 to 95 for strangers.
    crypto::IdentityKey owner = crypto::testing::seeded_identity(91);
    // The result is dereferenced unchecked, which relies on `kLimits` being accepted; the first
    // row of the limits test covers that.
    std::unique_ptr<SessionRegistry> registry = std::move(*new_session_registry(local, kLimits, clock));

    // The context is the same for every key made here, so two such keys differ just by owner and
    // request number.
    SessionKey key_of(const crypto::IdentityKey& peer, std::uint8_t request) const {
        return SessionKey{filled(0xC0), peer.public_key().bytes(), filled(request)};
    }
    SessionKey key(std::uint8_t request) const { return key_of(owner, request); }

    // `peer`'s establishment answering `challenge` under `key`'s context.
    std::vector<std::uint8_t> answer(const crypto::IdentityKey& peer, const SessionKey& key, const Bytes32& challenge) {
        // The signer is passed apart from the key, so a test can sign as someone other than the
        // key's owner. From the key only the context goes in, and the establishment is built at
        // the clock's present reading: advancing the clock afterwards makes it late.
        auto initiated = session::build_session_establishment(peer, local->public_key(), {0, key.context}, challenge,
                                                              {590, 0}, clock->now());
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A
        // failed build therefore yields an empty certificate and the test runs on.
        EXPECT_TRUE(initiated);
        return initiated ? initiated->certificate : std::vector<std::uint8_t>();
    }
    std::expected<EstablishedPeerSession, SessionRegistryError> establish(const SessionKey& key) {
        // Runs the whole exchange at one instant of the manual clock. The EXPECT below does not
        // stop the helper, so `value_or` keeps the last line from reading a challenge that was not
        // issued.
        const auto challenge = issue_session_challenge(*registry, key);
        EXPECT_TRUE(challenge) << text(challenge);
        return establish_session(*registry, key, answer(owner, key, challenge.value_or(Bytes32{})));
    }

    // Lets a test put a count out of step with the entries, under the same lock that guards the
    // state.
    void set_count(const std::function<void(SessionRegistry::State&)>& change) {
        const std::lock_guard lock(registry->state.lock);
        change(registry->state);
    }

    // Which indexes still mention `key` (or its session), and which counts
    // disagree with the entries, by name.
    std::vector<std::string> indexes_holding(const SessionKey& key, const std::optional<Bytes32>& session_id) {
        // An empty result says two things: the key is in none of the indexes, and both counts
        // agree with the entries. Pass no session id for a key without a session; the two checks
        // that need one are then skipped.
        std::vector<std::string> out;
        {
            const std::lock_guard lock(registry->state.lock);
            const auto& state = registry->state;
            if (state.entries.contains(key)) out.push_back("entries");
            if (state.entry_count != state.entries.size()) out.push_back("entry_count");
            // Recounted over the owner's entries and not just `key`, since the owner's other
            // requests belong to the same count.
            std::uint64_t owned = 0;
            for (const auto& [held, entry] : state.entries)
                owned += held.owner == key.owner ? 1 : 0;
            const auto counted = state.owner_counts.find(key.owner);
            // An owner missing from the counts reads as zero, so a dropped count and a count of
            // zero both agree with an owner who has no entries.
            if ((counted == state.owner_counts.end() ? 0 : counted->second) != owned) out.push_back("owner_counts");
            for (const auto& [deadline, keys] : state.deadlines)
                if (keys.contains(key)) out.push_back("deadlines");
            for (const auto& [id, held] : state.session_keys)
                if (held == key) out.push_back("session_keys");
            for (const auto& [owner, ids] : state.owner_sessions)
                if (session_id && ids.contains(*session_id)) out.push_back("owner_sessions");
        }
        // The session map is not part of `state`, so it is read once the block above has released
        // the state's lock.
        if (session_id && registry->sessions.contains(*session_id)) out.push_back("sessions");
        return out;
    }
};

// GoogleTest makes a new fixture per test, and so a new registry and clock. Tests that loop over
// rows needing a clean registry build their own `RegistrySetup` for each row.
struct RegistryTest : ::testing::Test, RegistrySetup {};

TEST_F(RegistryTest, LimitsAreCheckedWhenTheRegistryIsMade) {
    // The rows sit on the edges. The smallest valid limits have the per-owner count equal to the
    // total and both lifetimes equal at 1 ns; the session lifetime of 9 s and 999,999,999 ns falls
    // short of the 10 s challenge by a single nanosecond.
    const struct {
        const char* name;
        SessionRegistryLimits limits;
        bool valid;
    } rows[] = {
        {"the product's limits", kLimits, true},
        {"one entry, one per owner", {1, 1, {0, 1}, {0, 1}}, true},
        {"more per owner than in total", {4, 5, {10, 0}, {600, 0}}, false},
        {"no challenge lifetime", {1024, 4, {0, 0}, {600, 0}}, false},
        {"no session lifetime", {1024, 4, {10, 0}, {0, 0}}, false},
        {"sessions shorter than challenges", {1024, 4, {10, 0}, {9, 999'999'999}}, false},
        {"a session lifetime past the clock's end",
         {1024, 4, {10, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}},
         false},
    };
    for (const auto& row : rows) {
        const auto made = new_session_registry(local, row.limits, clock);
        EXPECT_EQ(made.has_value(), row.valid) << row.name;
        // `error()` may be read only when there is no value. If bad limits were accepted, the
        // comparison above has already reported it and this block is skipped.
        if (!row.valid && !made) {
            EXPECT_TRUE(made.error().is<SessionRegistryError::InvalidLimits>()) << row.name;
        }
    }
}

TEST_F(RegistryTest, EntriesAreBoundedPerOwnerAndInTotalWithoutATraceOfARefusal) {
    // Requests 0 to 3 take the owner's four places, so request 4 is the first one over the limit.
    for (std::uint8_t request = 0; request < 4; ++request)
        ASSERT_TRUE(issue_session_challenge(*registry, key(request)));
    EXPECT_EQ(text(issue_session_challenge(*registry, key(4))), "OwnerCapacity");
    // An established session still counts as an entry of its owner.
    ASSERT_TRUE(
        establish_session(*registry, key(0), answer(owner, key(0), *issue_session_challenge(*registry, key(0)))));
    // Asking again for `key(0)` worked just above although the owner was full: a pending key gets
    // its challenge back and adds no entry. Establishing it turned that entry into a session, so
    // the owner still holds four.
    EXPECT_EQ(text(issue_session_challenge(*registry, key(5))), "OwnerCapacity");

    // 1,020 more entries of other owners fill the registry.
    for (std::uint8_t peer = 0; peer < 255; ++peer) {
        // Plain byte patterns serve as owners here, since a challenge is issued without a
        // signature. The loop ends at 254, which leaves the pattern 0xFF free for the newcomer
        // below.
        SessionKey other{filled(0xC0), filled(peer), filled(0)};
        for (std::uint8_t request = 0; request < 4; ++request) {
            other.request_id = filled(request);
            ASSERT_TRUE(issue_session_challenge(*registry, other));
        }
    }
    // 255 owners with 4 requests each make 1,020, and the first owner's 4 bring it to 1,024.
    EXPECT_EQ(registry->state.entry_count, 1024u);
    // This owner has no entries yet, so the per-owner limit cannot be what refuses it.
    const SessionKey newcomer{filled(0xC0), filled(0xFF), filled(0)};
    EXPECT_EQ(text(issue_session_challenge(*registry, newcomer)), "Capacity");
    EXPECT_EQ(registry->state.entry_count, 1024u);
    // Looked up by presence and not by value: a refusal must not leave even a count of zero
    // behind, or refused strangers would make the map grow.
    EXPECT_FALSE(registry->state.owner_counts.contains(newcomer.owner));
    EXPECT_FALSE(registry->state.entries.contains(newcomer));
}

TEST_F(RegistryTest, APendingChallengeIsRepeatedUntilItsDeadline) {
    const auto first = issue_session_challenge(*registry, key(1));
    ASSERT_TRUE(first);
    // One millisecond before the ten-second deadline the same challenge is still given out, and
    // asking again does not extend it.
    clock->advance(9999ms);
    EXPECT_EQ(issue_session_challenge(*registry, key(1)).value(), *first);
    // Now exactly 10 s have passed. The deadline itself already counts as expired, so a new
    // challenge is made.
    clock->advance(1ms);
    const auto second = issue_session_challenge(*registry, key(1));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // The expired entry was replaced: one entry for the key, not two.
    EXPECT_EQ(registry->state.entry_count, 1u);
}

TEST_F(RegistryTest, EstablishmentsLateRepeatedOrFailedLeaveNoSession) {
    // Each row runs its calls on a setup of its own and lists their outcomes in order, so a row
    // can also show what a first failure does to a second attempt.
    const struct {
        const char* name;
        std::function<std::vector<std::string>(RegistrySetup&)> steps;
        std::vector<std::string> expected;
    } rows[] = {
        {"after the challenge's ten seconds",
         [](RegistrySetup& t) {
             const auto challenge = *issue_session_challenge(*t.registry, t.key(1));
             // Signed while the challenge is still pending, so its lateness on arrival is what the
             // row tests. The answer is the same as for a challenge that was never issued.
             const auto late = t.answer(t.owner, t.key(1), challenge);
             t.clock->advance(10s);
             return std::vector<std::string>{text(establish_session(*t.registry, t.key(1), late))};
         },
         {"UnknownPending"}},
        {"twice for one key",
         [](RegistrySetup& t) {
             const auto challenge = *issue_session_challenge(*t.registry, t.key(1));
             const auto certificate = t.answer(t.owner, t.key(1), challenge);
             // The second call repeats the very same certificate, and the third asks for a new
             // challenge. An established key refuses both in the same way.
             return std::vector<std::string>{text(establish_session(*t.registry, t.key(1), certificate)),
                                             text(establish_session(*t.registry, t.key(1), certificate)),
                                             text(issue_session_challenge(*t.registry, t.key(1)))};
         },
         {"ok", "AlreadyEstablished", "AlreadyEstablished"}},
        {"signed by another identity",
         [](RegistrySetup& t) {
             const auto challenge = *issue_session_challenge(*t.registry, t.key(1));
             const auto forged = t.answer(crypto::testing::seeded_identity(92), t.key(1), challenge);
             // The same certificate gives two different errors: the first failure uses up the
             // pending challenge, so the second attempt finds nothing to answer.
             return std::vector<std::string>{text(establish_session(*t.registry, t.key(1), forged)),
                                             text(establish_session(*t.registry, t.key(1), forged))};
         },
         {"Authentication(BindingMismatch)", "UnknownPending"}},
        {"answering another challenge",
         [](RegistrySetup& t) {
             (void)issue_session_challenge(*t.registry, t.key(1));
             // The right owner signs, but over a challenge the registry did not issue for this
             // key. It is refused with the same error as a wrong signer.
             const auto wrong = t.answer(t.owner, t.key(1), filled(7));
             return std::vector<std::string>{text(establish_session(*t.registry, t.key(1), wrong))};
         },
         {"Authentication(BindingMismatch)"}},
        {"unreadable",
         [](RegistrySetup& t) {
             (void)issue_session_challenge(*t.registry, t.key(1));
             const std::vector<std::uint8_t> unreadable = {1, 2, 3, 4, 5, 6};
             return std::vector<std::string>{text(establish_session(*t.registry, t.key(1), unreadable))};
         },
         {"Authentication(MalformedEstablishment)"}},
        {"without a challenge",
         [](RegistrySetup& t) {
             return std::vector<std::string>{
                 text(establish_session(*t.registry, t.key(1), t.answer(t.owner, t.key(1), filled(7))))};
         },
         {"UnknownPending"}},
    };
    for (const auto& row : rows) {
        RegistrySetup t;
        EXPECT_EQ(row.steps(t), row.expected) << row.name;
        // The row that begins with "ok" rightly keeps its session. In the other rows the failed or
        // late attempt must also have taken the pending entry with it, bringing the count back to
        // zero.
        if (row.expected.front() != "ok") {
            EXPECT_EQ(t.registry->state.entry_count, 0u) << row.name;
            EXPECT_TRUE(t.registry->sessions.empty()) << row.name;
        }
    }
}

TEST_F(RegistryTest, AnOwnersNewSessionRetiresItsEarlierOne) {
    const auto first = establish(key(1));
    ASSERT_TRUE(first) << text(first);
    // For a moment the owner has two entries, the first session and the pending challenge of
    // `key(2)`. Establishing the second removes the first, hence the count of one below.
    const auto second = establish(key(2));
    ASSERT_TRUE(second) << text(second);

    EXPECT_EQ(text(active_session(*registry, first->session->session_id())), "UnknownSession");
    // Whoever still holds the old session object learns of the retirement from its replay window,
    // without asking the registry.
    EXPECT_EQ(first->session->replay_window().check_replay(0), retired());
    EXPECT_EQ(active_session(*registry, second->session->session_id()).value(), second->session);
    EXPECT_TRUE(indexes_holding(key(1), first->session->session_id()).empty());
    EXPECT_EQ(registry->state.entry_count, 1u);
    EXPECT_EQ(registry->state.owner_counts.at(owner.public_key().bytes()), 1u);
}

TEST_F(RegistryTest, AnExpiredSessionIsRefusedBeforeAnyPurgeAndPurgedAfter) {
    const auto established = establish(key(1));
    ASSERT_TRUE(established) << text(established);
    const auto id = established->session->session_id();
    // Establishment happened at the present reading of the clock, so the expiry is that instant
    // plus the 600 s of `kLimits`.
    EXPECT_EQ(established->session->expiry(), clock->now() + 600s);
    clock->advance(599s);
    EXPECT_TRUE(active_session(*registry, id));
    // At exactly 600 s the session is already expired; at 599 s it was still given out.
    clock->advance(1s);
    EXPECT_EQ(text(active_session(*registry, id)), "Authentication(Expired)");
    // The lookup judges expiry by the clock and removes nothing, so the error is "Expired" for as
    // long as the session is still stored.
    EXPECT_TRUE(registry->sessions.contains(id)) << "nothing purged yet";
    // A request for an unrelated key is enough to purge what has expired. From then on the id is
    // unknown and no longer expired.
    ASSERT_TRUE(issue_session_challenge(*registry, key(2)));
    EXPECT_TRUE(indexes_holding(key(1), id).empty());
    EXPECT_EQ(text(active_session(*registry, id)), "UnknownSession");
}

// A removal that finds a count already at zero reports it, but only after
// the key has left every index; the registry goes on working.
TEST_F(RegistryTest, ACountFoundAtZeroLeavesNoIndexHoldingTheKey) {
    const struct {
        const char* name;
        bool established;
        // Sets a count of the entry of `key(1)` to zero and makes the
        // registry remove that entry; what the removing call gave.
        std::function<std::string(RegistrySetup&)> corrupt_and_remove;
    } rows[] = {
        {"a pending entry of an owner counted zero, purged", false,
         [](RegistrySetup& t) {
             // The entry itself stays; just the count it should be subtracted from is gone.
             t.set_count([&](SessionRegistry::State& state) { state.owner_counts[t.key(1).owner] = 0; });
             t.clock->advance(10s);
             // The call is made for an unrelated identity, yet it is the one that reports the
             // fault, because the purge runs inside it.
             return text(issue_session_challenge(*t.registry, t.key_of(crypto::testing::seeded_identity(93), 1)));
         }},
        {"an established entry with no entries counted, purged", true,
         [](RegistrySetup& t) {
             t.set_count([](SessionRegistry::State& state) { state.entry_count = 0; });
             // The entry is a session by now, so it takes the 600 s session lifetime, not the 10 s
             // of a challenge, to make it due for removal.
             t.clock->advance(600s);
             return text(issue_session_challenge(*t.registry, t.key_of(crypto::testing::seeded_identity(93), 1)));
         }},
        {"an established entry of an owner counted zero, replaced", true,
         [](RegistrySetup& t) {
             // The challenge comes before the count is zeroed, so `key(2)` is already pending.
             // Establishing it then has to remove the owner's session of `key(1)`, and that
             // removal meets the zero.
             const auto challenge = issue_session_challenge(*t.registry, t.key(2));
             t.set_count([&](SessionRegistry::State& state) { state.owner_counts[t.key(1).owner] = 0; });
             return text(establish_session(*t.registry, t.key(2), t.answer(t.owner, t.key(2), *challenge)));
         }},
    };
    for (const auto& row : rows) {
        RegistrySetup t;
        std::optional<Bytes32> id;
        std::shared_ptr<session::AuthenticatedSession> session;
        if (row.established) {
            auto made = t.establish(t.key(1));
            ASSERT_TRUE(made) << row.name;
            // Held here so that the replay window can still be asked after the registry has
            // dropped the session.
            session = made->session;
            id = session->session_id();
        } else {
            ASSERT_TRUE(issue_session_challenge(*t.registry, t.key(1))) << row.name;
        }
        EXPECT_EQ(row.corrupt_and_remove(t), "StateUnavailable") << row.name;
        // This covers the counts as well: a total or owner count that disagreed with the entries
        // would appear here by name.
        EXPECT_EQ(t.indexes_holding(t.key(1), id), std::vector<std::string>{}) << row.name;
        // In the last row `key(2)` was being established when the error arose, and it must not
        // stay behind either.
        EXPECT_EQ(t.indexes_holding(t.key(2), std::nullopt), std::vector<std::string>{}) << row.name;
        if (session) {
            EXPECT_EQ(session->replay_window().check_replay(0), retired()) << row.name;
        }
        // Nothing is left half removed: a new entry comes and goes cleanly.
        const SessionKey next = t.key_of(crypto::testing::seeded_identity(94), 9);
        EXPECT_TRUE(issue_session_challenge(*t.registry, next)) << row.name;
        // Lets the new challenge expire, so that the next identity's request purges it through the
        // ordinary path.
        t.clock->advance(10s);
        EXPECT_TRUE(issue_session_challenge(*t.registry, t.key_of(crypto::testing::seeded_identity(95), 9)))
            << row.name;
        EXPECT_TRUE(t.indexes_holding(next, std::nullopt).empty()) << row.name;
    }
}

// Several threads answer one challenge with the same establishment while
// others ask for challenges and look sessions up: exactly one
// establishment is applied, the rest are refused as already in progress or
// done, and the counts match the entries afterwards.
TEST(RegistryThreads, OneEstablishmentPerKeyIsApplied) {
    constexpr int kRounds = 20;
    constexpr int kEstablishers = 4;
    for (int round = 0; round < kRounds; ++round) {
        RegistrySetup t;
        const auto challenge = issue_session_challenge(*t.registry, t.key(1));
        ASSERT_TRUE(challenge);
        // Made once before the threads start. They share it by reference and just read it.
        const auto certificate = t.answer(t.owner, t.key(1), *challenge);
        // The threads spin on this flag so that they set off together; otherwise the first could
        // be done before the last is created.
        std::atomic<bool> go{false};
        std::atomic<int> applied{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kEstablishers; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                const auto established = establish_session(*t.registry, t.key(1), certificate);
                if (established) {
                    ++applied;
                } else if (established.error().is<SessionRegistryError::AlreadyEstablished>()) {
                    // Other errors are counted nowhere, so one applied and three refused out of
                    // four also proves that no establisher got a different error.
                    ++refused;
                }
            });
        }
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            // Requests 2 to 4 and `key(1)` together make exactly the four entries an owner may
            // have, so none of them is refused for capacity.
            for (std::uint8_t request = 2; request < 5; ++request)
                (void)issue_session_challenge(*t.registry, t.key(request));
            for (int i = 0; i < 100; ++i)
                (void)active_session(*t.registry, filled(static_cast<std::uint8_t>(i)));
        });
        go.store(true);
        // The state is read without its lock below, which is sound only once every thread has been
        // joined.
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(applied.load(), 1);
        EXPECT_EQ(refused.load(), kEstablishers - 1);
        EXPECT_EQ(t.registry->sessions.size(), 1u);
        // One established entry and three pending challenges, all of the same owner.
        EXPECT_EQ(t.registry->state.entry_count, 4u);
        EXPECT_EQ(t.registry->state.owner_counts.at(t.owner.public_key().bytes()), 4u);
    }
}

}  // namespace
}  // namespace korvane::relay::circuit
