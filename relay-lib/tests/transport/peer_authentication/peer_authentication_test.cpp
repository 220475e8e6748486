// Peer authentication between two peer-session managers wired back to back
// in process (A's control sender hands each control, as a signed command-37
// envelope, to B's manager, and B's reply back to A's), on a manual clock:
// a session whose packet proofs verify at the peer and is then reused, the
// request's four sends and the 10 s time-out, a success at the time-out,
// the limits on set-ups, sessions and joining tasks, a dropped set-up, a
// spent session and a second session that retires the first at the peer.
#include "relay/transport/peer_authentication/peer_authentication.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/hop_sessions.hpp"
#include "support/peer_session_pair.hpp"
#include "support/task_turns.hpp"

namespace korvane::relay::transport {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using platform::logging::TestSink;
using session::FlightOutcome;
using test::InProcessSender;
using test::PeerEnd;
using test::settle;
using Phase = session::PeerSessionControlPhase;

template <class F>
void run(F body) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    auto outcome = runtime.block_on(body());
    ASSERT_TRUE(outcome) << outcome.error();
}

std::string text(const FlightOutcome& outcome) {
    return outcome ? std::string("session") : session::to_string(outcome.error());
}

// Two ends on one manual clock, and A's sender towards B.
struct Pair {
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    PeerEnd a{121, clock};
    PeerEnd b{122, clock};
    std::shared_ptr<InProcessSender> sender = std::make_shared<InProcessSender>(a, b, clock);

    rt::Task<FlightOutcome> authenticate() { return authenticate_peer_session(a.manager, b.text(), sender); }
    std::size_t pending_setups() const {
        const std::lock_guard lock(a.manager->state.lock);
        return a.manager->state.pending_setups.size();
    }
    std::shared_ptr<session::AuthenticationFlight> setup_with_b() const {
        const std::lock_guard lock(a.manager->state.lock);
        const auto found = a.manager->state.pending_setups.find(b.text());
        return found == a.manager->state.pending_setups.end() ? nullptr : found->second;
    }
};

TEST(PeerAuthentication, ASessionCarriesPacketProofsThePeerVerifiesAndIsReused) {
    run([]() -> rt::Task<void> {
        Pair p;
        TestSink sink;
        const FlightOutcome first = co_await p.authenticate();
        CO_ASSERT_TRUE(first);
        const std::shared_ptr<session::AuthenticatedSession> session = *first;
        EXPECT_EQ(p.sender->sent_of(Phase::Request), 1u);
        EXPECT_EQ(p.sender->sent_of(Phase::Establishment), 1u);
        EXPECT_TRUE(p.sender->refusals().empty());
        EXPECT_EQ(session->expiry(), p.clock->now() + 590s);
        EXPECT_TRUE(circuit::peer_session_still_valid(*p.a.manager, p.b.text(), session));
        EXPECT_EQ(p.a.manager->state.session_expiries.size(), 1u);
        EXPECT_EQ(p.pending_setups(), 0u);
        EXPECT_EQ(sink.count(kPeerAuthenticationTarget, "peer session established"), 1u);

        const session::SessionPacketContext context{.a = session::Bytes32{7}};
        const auto counter = session->take_counter();
        CO_ASSERT_TRUE(counter);
        auto proof = session::authenticate_session_packet(session->record(), *counter, context);
        CO_ASSERT_TRUE(proof);
        const auto at_b = circuit::require_active_session(*p.b.manager, session->session_id());
        CO_ASSERT_TRUE(at_b);
        CO_ASSERT_TRUE((*at_b)->accepted() != nullptr);
        EXPECT_EQ(session::verify_session_packet(*(*at_b)->accepted(), *proof, context, p.clock->now()), *counter);
        proof->tag[0] ^= 1;
        EXPECT_FALSE(session::verify_session_packet(*(*at_b)->accepted(), *proof, context, p.clock->now()));

        const FlightOutcome again = co_await p.authenticate();
        CO_ASSERT_TRUE(again);
        EXPECT_EQ(*again, session);
        EXPECT_EQ(p.sender->sent().size(), 2u) << "reused without a control";
    });
}

TEST(PeerAuthentication, AnUnansweredRequestIsSentFourTimesThenTheSetUpTimesOut) {
    run([]() -> rt::Task<void> {
        Pair p;
        p.sender->drop = [](Phase) { return true; };
        TestSink sink;
        const rt::Instant start = p.clock->now();
        auto setup = rt::spawn(p.authenticate());
        // The time-out, and the wait before the next send.
        EXPECT_TRUE(co_await settle([&] { return p.sender->sent().size() == 1 && p.clock->sleepers() == 2; }));
        // After the fourth send only the time-out runs.
        const std::pair<rt::Duration, std::size_t> steps[] = {{500ms, 2}, {1000ms, 2}, {2000ms, 1}};
        for (const auto& [step, sleepers] : steps) {
            const std::size_t sent = p.sender->sent().size();
            p.clock->advance(step);
            EXPECT_TRUE(co_await settle(
                [&] { return p.sender->sent().size() == sent + 1 && p.clock->sleepers() == sleepers; }));
        }
        p.clock->advance(6499ms);
        co_await test::pass_turns(100);
        EXPECT_FALSE(setup.is_finished());
        p.clock->advance(1ms);
        auto outcome = co_await setup.join();
        CO_ASSERT_TRUE(outcome);
        EXPECT_EQ(text(*outcome), "Peer session setup timed out");

        std::vector<rt::Duration> sends;
        for (const auto& sent : p.sender->sent()) {
            EXPECT_EQ(sent.phase, Phase::Request);
            sends.push_back(sent.at - start);
        }
        EXPECT_EQ(sends, (std::vector<rt::Duration>{0ms, 500ms, 1500ms, 3500ms}));
        EXPECT_EQ(p.pending_setups(), 0u);
        EXPECT_TRUE(p.a.manager->sessions.empty());
        const auto events = sink.events();
        const auto failed = std::find_if(events.begin(), events.end(), [](const auto& event) {
            return event.target == kPeerAuthenticationTarget && event.message == "peer session establishment failed";
        });
        CO_ASSERT_TRUE(failed != events.end());
        EXPECT_EQ(failed->level, platform::logging::Level::warn);
        EXPECT_EQ(failed->fields, (std::vector<std::pair<std::string, std::string>>{
                                      {"peer", p.b.text()},
                                      {"elapsed_ms", "10000"},
                                      {"error", "Peer session setup timed out"},
                                  }));
    });
}

TEST(PeerAuthentication, ASuccessAtTheTimeOutIsDroppedAndNotRecorded) {
    run([]() -> rt::Task<void> {
        Pair p;
        // The peer's confirmation arrives just as the ten seconds are up.
        p.sender->after_delivery = [&p](Phase phase) {
            if (phase == Phase::Establishment) p.clock->advance(10s);
        };
        TestSink sink;
        const FlightOutcome outcome = co_await p.authenticate();
        EXPECT_EQ(text(outcome), "Peer session setup timed out");
        EXPECT_TRUE(p.sender->refusals().empty()) << "the exchange itself succeeded";
        EXPECT_TRUE(p.a.manager->sessions.empty());
        EXPECT_TRUE(p.a.manager->state.session_expiries.empty());
        EXPECT_EQ(p.pending_setups(), 0u);
        EXPECT_EQ(sink.count(kPeerAuthenticationTarget, "peer session established"), 0u);
        EXPECT_EQ(sink.count(kPeerAuthenticationTarget, "peer session establishment failed"), 1u);
    });
}

struct LimitRow {
    const char* name;
    std::size_t setups;    // of other peers, already running
    std::size_t sessions;  // with other peers, in force
    std::string outcome;
};

class SetUpLimits : public ::testing::TestWithParam<LimitRow> {};

TEST_P(SetUpLimits, HoldForSetUpsAndForSessionsWithSetUps) {
    const LimitRow& row = GetParam();
    run([&row]() -> rt::Task<void> {
        Pair p;
        const auto filler = test_support::hop_session(p.clock->now(), 600s);
        {
            const std::lock_guard lock(p.a.manager->state.lock);
            for (std::size_t i = 0; i < row.setups; ++i)
                p.a.manager->state.pending_setups.emplace("setup-" + std::to_string(i),
                                                          session::new_flight_challenge());
        }
        for (std::size_t i = 0; i < row.sessions; ++i)
            p.a.manager->sessions.insert("session-" + std::to_string(i), filler);
        EXPECT_EQ(text(co_await p.authenticate()), row.outcome);
        EXPECT_EQ(p.pending_setups(), row.setups);
        EXPECT_EQ(p.sender->sent().empty(), row.outcome != "session");
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, SetUpLimits,
                         ::testing::Values(LimitRow{"thirty_one_set_ups", 31, 0, "session"},
                                           LimitRow{"thirty_two_set_ups", 32, 0,
                                                    "Peer session setup capacity is exhausted"},
                                           LimitRow{"one_thousand_and_twenty_three_together", 23, 1000, "session"},
                                           LimitRow{"one_thousand_and_twenty_four_together", 24, 1000,
                                                    "Peer session capacity is exhausted"}),
                         [](const ::testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

TEST(PeerAuthentication, SixtyFourTasksJoinASetUpAndTheSixtyFifthIsRefused) {
    run([]() -> rt::Task<void> {
        Pair p;
        p.sender->hold = [](Phase phase) { return phase == Phase::Request; };
        auto owner = rt::spawn(p.authenticate());
        EXPECT_TRUE(co_await settle([&] { return p.sender->sent().size() == 1; }));
        const auto flight = p.setup_with_b();
        CO_ASSERT_TRUE(flight != nullptr);

        std::vector<rt::JoinHandle<FlightOutcome>> joiners;
        for (int i = 0; i < 65; ++i)
            joiners.push_back(rt::spawn(p.authenticate()));
        EXPECT_TRUE(co_await settle([&] { return joiners.back().is_finished(); }));
        EXPECT_EQ(flight->permits.available_permits(), 0u);
        auto refused = co_await joiners.back().join();
        CO_ASSERT_TRUE(refused);
        EXPECT_EQ(text(*refused), "Peer session setup capacity is exhausted");
        joiners.pop_back();
        for (const auto& joiner : joiners)
            EXPECT_FALSE(joiner.is_finished());

        EXPECT_EQ(p.sender->release_held(), 1u);
        auto established = co_await owner.join();
        CO_ASSERT_TRUE(established && *established);
        for (auto& joiner : joiners) {
            auto joined = co_await joiner.join();
            CO_ASSERT_TRUE(joined && *joined);
            EXPECT_EQ(**joined, **established);
        }
        EXPECT_EQ(p.sender->sent().size(), 2u) << "one set-up for all of them";
        EXPECT_EQ(flight->permits.available_permits(), session::kFlightPermits);
    });
}

TEST(PeerAuthentication, DroppingThePeerCancelsItsSetUpForTheOwnerAndItsJoiners) {
    run([]() -> rt::Task<void> {
        Pair p;
        p.sender->hold = [](Phase) { return true; };
        auto owner = rt::spawn(p.authenticate());
        EXPECT_TRUE(co_await settle([&] { return p.sender->sent().size() == 1; }));
        auto joiner = rt::spawn(p.authenticate());
        const auto flight = p.setup_with_b();
        CO_ASSERT_TRUE(flight != nullptr);
        EXPECT_TRUE(
            co_await settle([&] { return flight->permits.available_permits() == session::kFlightPermits - 1; }));

        EXPECT_TRUE(circuit::drop_peer_session(*p.a.manager, p.b.text()).value());
        auto owned = co_await owner.join();
        auto joined = co_await joiner.join();
        CO_ASSERT_TRUE(owned && joined);
        EXPECT_EQ(text(*owned), "Peer session setup was cancelled");
        EXPECT_EQ(text(*joined), "Peer session setup was cancelled");
        // The peer's late answer finds no set-up.
        p.sender->release_held();
        EXPECT_EQ(p.sender->refusals(),
                  std::vector<std::string>{"Peer session control has an unexpected phase or request"});
        EXPECT_TRUE(p.a.manager->sessions.empty());
    });
}

TEST(PeerAuthentication, TargetsThatAreNoPeerAreRefusedBeforeAnySetUp) {
    run([]() -> rt::Task<void> {
        Pair p;
        const std::string b = p.b.text();
        // The last character carries two bits past the key's 256: flipping
        // one spells the same key differently.
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string other_spelling = b;
        other_spelling.back() = alphabet[alphabet.find(b.back()) ^ 1];
        const struct {
            const char* name;
            std::string target;
            std::string outcome;
        } rows[] = {
            {"42 characters", b.substr(0, 42), "Invalid peer session identity"},
            {"44 characters", b + "A", "Invalid peer session identity"},
            {"not Base64", std::string(43, '!'), "Invalid peer session identity"},
            {"another spelling", other_spelling, "Invalid peer session identity"},
            {"the local identity", p.a.text(), "Peer session cannot target the local identity"},
        };
        for (const auto& row : rows) {
            EXPECT_EQ(text(co_await authenticate_peer_session(p.a.manager, row.target, p.sender)), row.outcome)
                << row.name;
        }
        EXPECT_TRUE(p.sender->sent().empty());
        EXPECT_EQ(p.pending_setups(), 0u);
    });
}

TEST(PeerAuthentication, ASpentSessionIsReplacedByANewSetUp) {
    run([]() -> rt::Task<void> {
        Pair p;
        const auto spent = test_support::hop_session(p.clock->now(), 600s, session::kSessionSequenceLimit);
        {
            const std::lock_guard lock(p.a.manager->state.lock);
            p.a.manager->sessions.insert(p.b.text(), spent);
            p.a.manager->state.session_expiries.emplace(spent->expiry(), p.b.text());
        }
        const FlightOutcome outcome = co_await p.authenticate();
        CO_ASSERT_TRUE(outcome);
        EXPECT_NE(*outcome, spent);
        EXPECT_EQ(p.sender->sent().size(), 2u);
        EXPECT_EQ(p.a.manager->state.session_expiries.size(), 1u);
        EXPECT_EQ(p.a.manager->state.session_expiries.begin()->first, (*outcome)->expiry());
    });
}

TEST(PeerAuthentication, ASecondSessionRetiresTheFirstAtThePeer) {
    run([]() -> rt::Task<void> {
        Pair p;
        const FlightOutcome first = co_await p.authenticate();
        CO_ASSERT_TRUE(first);
        const auto first_at_b = circuit::require_active_session(*p.b.manager, (*first)->session_id());
        CO_ASSERT_TRUE(first_at_b);
        EXPECT_TRUE(circuit::drop_peer_session(*p.a.manager, p.b.text()).value());

        const FlightOutcome second = co_await p.authenticate();
        CO_ASSERT_TRUE(second);
        EXPECT_NE(*second, *first);
        const auto old = circuit::require_active_session(*p.b.manager, (*first)->session_id());
        CO_ASSERT_TRUE(!old);
        EXPECT_EQ(session::to_string(old.error()), "No active session exists");
        EXPECT_EQ(
            (*first_at_b)->replay_window().check_replay(0),
            std::unexpected(session::SessionEstablishmentError(session::SessionEstablishmentError::Kind::Retired)));
        EXPECT_TRUE(circuit::require_active_session(*p.b.manager, (*second)->session_id()));
    });
}

}  // namespace
}  // namespace korvane::relay::transport
