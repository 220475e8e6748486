// The set-up slot of an outgoing peer-session set-up from its first awaited
// answer to its finish or withdrawal, in one table of scenarios: each row
// runs its steps on a fresh slot registered in a fresh peer-session manager
// and lists what every step gave and what the slot and the manager hold
// afterwards. Then answers racing the finish and a rival set-up's finish on
// several threads.
#include "relay/transport/peer_authentication/session_setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/hop_sessions.hpp"

namespace korvane::relay::transport {
namespace {

using circuit::PeerSessionManager;
using session::AuthenticationFlight;
using session::FlightAnswer;
using session::FlightAnswerBytes;
using session::FlightOutcome;
using session::PeerSessionError;
using namespace std::chrono_literals;

constexpr std::string_view kPeer = "LZPm3uVGWD2fMX-T2mBBBB9Y3zJ4v2lCG0ymDNhJj0k";

FlightAnswerBytes answer_of(std::uint8_t fill) {
    FlightAnswerBytes answer{};
    answer.fill(fill);
    return answer;
}

// Real sessions are costly to make; the rows share a few.
const std::shared_ptr<session::AuthenticatedSession>& session_expiring_in(std::chrono::seconds lifetime) {
    static const auto now = std::chrono::steady_clock::now();
    static const std::shared_ptr<session::AuthenticatedSession> sessions[] = {
        test_support::hop_session(now, 600s),
        test_support::hop_session(now, 900s),
    };
    return lifetime == 600s ? sessions[0] : sessions[1];
}

std::string text(const std::expected<void, PeerSessionError>& result) {
    return result ? "ok" : session::debug_form(result.error());
}

std::string text(const FlightOutcome& outcome) {
    if (!outcome) return session::debug_form(outcome.error());
    if (*outcome == session_expiring_in(600s)) return "session 600s";
    if (*outcome == session_expiring_in(900s)) return "session 900s";
    return "another session";
}

std::string awaiting(AuthenticationFlight& flight) {
    const std::lock_guard lock(flight.state.lock);
    switch (flight.state.expected) {
        case FlightAnswer::challenge: return flight.state.answer ? "awaits challenge" : "awaits challenge, no waiter";
        case FlightAnswer::confirmation:
            return flight.state.answer ? "awaits confirmation" : "awaits confirmation, no waiter";
        case FlightAnswer::none: return flight.state.answer ? "awaits nothing, waiter left" : "awaits nothing";
    }
    return {};
}

std::string published(AuthenticationFlight& flight) {
    const auto outcome = flight.outcome.borrow();
    return outcome ? "published " + text(*outcome) : "nothing published";
}

// The manager's tables: the peers with a set-up in progress, and the
// sessions with their expiry index.
std::string tables(PeerSessionManager& manager) {
    std::string out = "pending";
    const std::lock_guard lock(manager.state.lock);
    for (const auto& [peer, flight] : manager.state.pending_setups)
        out += " " + std::string(peer == kPeer ? "peer" : peer);
    const auto session = manager.sessions.get(kPeer);
    out += "; sessions " + (session ? text(FlightOutcome(*session)) : std::string("none"));
    out += "; expiries";
    for (const auto& [expiry, peer] : manager.state.session_expiries) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(expiry - session_expiring_in(600s)->expiry());
        out += " +" + std::to_string(seconds.count()) + "s";
    }
    return out;
}

// One slot registered for the peer, its guard, and the record of the steps.
struct SlotSetup {
    std::shared_ptr<PeerSessionManager> manager = std::make_shared<PeerSessionManager>();
    std::shared_ptr<AuthenticationFlight> flight = session::new_flight_challenge();
    std::optional<SessionSetupGuard> guard;
    std::optional<platform::runtime::oneshot::Receiver<FlightAnswerBytes>> waiter;
    std::vector<std::string> steps;

    SlotSetup() {
        register_flight(flight);
        guard.emplace(manager, std::string(kPeer), flight);
    }
    void register_flight(const std::shared_ptr<AuthenticationFlight>& slot) {
        const std::lock_guard lock(manager->state.lock);
        manager->state.pending_setups[std::string(kPeer)] = slot;
    }
    void note(std::string step) { steps.push_back(std::move(step)); }

    void begin(FlightAnswer kind, const char* name) {
        auto begun = session::begin_authentication_flight(*flight, kind);
        note(std::string("begin ") + name + ": " + (begun ? "ok" : session::debug_form(begun.error())));
        if (begun) waiter.emplace(std::move(*begun));
    }
    void complete(FlightAnswer kind, const char* name, std::uint8_t fill = 0xC1) {
        note(std::string("complete ") + name + ": " +
             text(session::complete_authentication_flight(*flight, flight->request_id, kind, answer_of(fill))));
    }
    // What the waiter holds: the answer's fill byte, nothing yet, or closed.
    void received() {
        if (!waiter) return note("no waiter");
        const auto got = waiter->try_receive();
        if (got) return note("waiter got " + std::to_string((*got)[0]));
        note(got.error() == platform::runtime::TryRecvError::empty ? "waiter waits" : "waiter closed");
    }
    void finish(FlightOutcome outcome) {
        note("finish: " + text(finish_session_setup(std::move(*guard), std::move(outcome))));
        guard.reset();
    }
    void state() {
        note(awaiting(*flight));
        note(published(*flight));
        note(tables(*manager));
    }
};

struct Row {
    const char* name;
    std::function<void(SlotSetup&)> steps;
    std::vector<std::string> expected;
};

TEST(SessionSetup, SlotsFromFirstAnswerToFinishOrWithdrawal) {
    const auto timeout = [] { return FlightOutcome(std::unexpected(PeerSessionError{PeerSessionError::Timeout{}})); };
    const Row rows[] = {
        {"begin twice keeps the first expectation",
         [](SlotSetup& s) {
             s.begin(FlightAnswer::challenge, "challenge");
             s.begin(FlightAnswer::confirmation, "confirmation");
             s.note(awaiting(*s.flight));
             s.complete(FlightAnswer::challenge, "challenge", 0x11);
             s.received();
         },
         {"begin challenge: ok", "begin confirmation: UnexpectedControl", "awaits challenge", "complete challenge: ok",
          "waiter got 17"}},
        {"nothing to await is refused",
         [](SlotSetup& s) {
             s.begin(FlightAnswer::none, "none");
             s.complete(FlightAnswer::none, "none");
             s.note(awaiting(*s.flight));
         },
         {"begin none: UnexpectedControl", "complete none: UnexpectedControl", "awaits nothing"}},
        {"an answer of the wrong kind leaves the slot waiting",
         [](SlotSetup& s) {
             s.begin(FlightAnswer::challenge, "challenge");
             s.complete(FlightAnswer::confirmation, "confirmation");
             s.received();
             s.note(awaiting(*s.flight));
         },
         {"begin challenge: ok", "complete confirmation: UnexpectedControl", "waiter waits", "awaits challenge"}},
        {"another slot's request id is refused",
         [](SlotSetup& s) {
             s.begin(FlightAnswer::confirmation, "confirmation");
             for (const std::size_t byte : {std::size_t{0}, std::size_t{31}}) {
                 auto other = s.flight->request_id;
                 other[byte] ^= 0x01;
                 s.note("complete with request id byte " + std::to_string(byte) + " changed: " +
                        text(session::complete_authentication_flight(*s.flight, other, FlightAnswer::confirmation,
                                                                     answer_of(1))));
             }
             s.received();
             s.note(awaiting(*s.flight));
         },
         {"begin confirmation: ok", "complete with request id byte 0 changed: UnexpectedControl",
          "complete with request id byte 31 changed: UnexpectedControl", "waiter waits", "awaits confirmation"}},
        {"a repeated answer is refused",
         [](SlotSetup& s) {
             s.begin(FlightAnswer::challenge, "challenge");
             s.complete(FlightAnswer::challenge, "challenge", 0x21);
             s.complete(FlightAnswer::challenge, "challenge again", 0x22);
             s.received();
             s.note(awaiting(*s.flight));
         },
         {"begin challenge: ok", "complete challenge: ok", "complete challenge again: UnexpectedControl",
          "waiter got 33", "awaits nothing"}},
        {"an answer after the waiter left is Cancelled and the slot idle again",
         [](SlotSetup& s) {
             s.begin(FlightAnswer::challenge, "challenge");
             s.waiter.reset();
             s.complete(FlightAnswer::challenge, "challenge");
             s.note(awaiting(*s.flight));
             s.begin(FlightAnswer::confirmation, "confirmation");
         },
         {"begin challenge: ok", "complete challenge: Cancelled", "awaits nothing", "begin confirmation: ok"}},
        {"a finished session is recorded and published",
         [](SlotSetup& s) {
             s.finish(session_expiring_in(600s));
             s.state();
         },
         {"finish: session 600s", "awaits nothing", "published session 600s",
          "pending; sessions session 600s; expiries +0s"}},
        {"a failed set-up is published and records nothing",
         [&](SlotSetup& s) {
             s.finish(timeout());
             s.state();
         },
         {"finish: Timeout", "awaits nothing", "published Timeout", "pending; sessions none; expiries"}},
        {"a newer session replaces the peer's session and its expiry",
         [](SlotSetup& s) {
             {
                 const std::lock_guard lock(s.manager->state.lock);
                 s.manager->sessions.insert(std::string(kPeer), session_expiring_in(600s));
                 s.manager->state.session_expiries.emplace(session_expiring_in(600s)->expiry(), std::string(kPeer));
             }
             s.finish(session_expiring_in(900s));
             s.note(tables(*s.manager));
         },
         {"finish: session 900s", "pending; sessions session 900s; expiries +300s"}},
        {"a finish after another set-up took the entry is Cancelled",
         [](SlotSetup& s) {
             const auto newer = session::new_flight_challenge();
             s.register_flight(newer);
             s.finish(session_expiring_in(600s));
             s.state();
             s.note("newer set-up " + published(*newer));
             const std::lock_guard lock(s.manager->state.lock);
             s.note(s.manager->state.pending_setups.at(std::string(kPeer)) == newer ? "newer set-up still registered"
                                                                                    : "newer set-up lost");
         },
         {"finish: Cancelled", "awaits nothing", "published Cancelled", "pending peer; sessions none; expiries",
          "newer set-up nothing published", "newer set-up still registered"}},
        {"a guard dropped unfinished withdraws the set-up for every watcher",
         [](SlotSetup& s) {
             std::vector<platform::runtime::watch::Receiver<std::optional<FlightOutcome>>> watchers;
             for (int i = 0; i < 3; ++i)
                 watchers.push_back(s.flight->outcome.subscribe());
             s.begin(FlightAnswer::challenge, "challenge");
             s.guard.reset();
             s.received();
             for (auto& watcher : watchers) {
                 const auto changed = watcher.has_changed();
                 const auto outcome = watcher.borrow();
                 s.note(std::string(changed && *changed ? "watcher woken, " : "watcher not woken, ") +
                        (outcome ? text(*outcome) : "no outcome"));
             }
             s.state();
         },
         {"begin challenge: ok", "waiter waits", "watcher woken, Cancelled", "watcher woken, Cancelled",
          "watcher woken, Cancelled", "awaits challenge", "published Cancelled", "pending; sessions none; expiries"}},
        {"a guard dropped after the set-up lost its entry leaves the newer one alone",
         [](SlotSetup& s) {
             const auto newer = session::new_flight_challenge();
             s.register_flight(newer);
             s.guard.reset();
             s.state();
             s.note("newer set-up " + published(*newer));
         },
         {"awaits nothing", "published Cancelled", "pending peer; sessions none; expiries",
          "newer set-up nothing published"}},
        {"a moved guard finishes in its new holder and the outcome stays",
         [](SlotSetup& s) {
             SessionSetupGuard moved(std::move(*s.guard));
             s.guard.reset();
             s.note(moved.finished() ? "moved guard finished" : "moved guard unfinished");
             s.note(text(finish_session_setup(std::move(moved), session_expiring_in(900s))));
             s.note(session::publish_flight_outcome(*s.flight, session_expiring_in(600s)) ? "published again"
                                                                                          : "not published again");
             s.note(published(*s.flight));
         },
         {"moved guard unfinished", "session 900s", "not published again", "published session 900s"}},
    };
    for (const Row& row : rows) {
        SlotSetup setup;
        row.steps(setup);
        EXPECT_EQ(setup.steps, row.expected) << row.name;
    }
}

TEST(SessionSetupThreads, AnswersRacingTheFinishLeaveOneOutcome) {
    const auto& won = session_expiring_in(600s);
    const auto& lost = session_expiring_in(900s);
    constexpr int kRounds = 100;
    constexpr std::uint8_t kAnswerers = 4;
    for (int round = 0; round < kRounds; ++round) {
        SlotSetup setup;
        // A rival set-up with the same peer that no longer holds the entry.
        const auto rival = session::new_flight_challenge();
        SessionSetupGuard rival_guard(setup.manager, std::string(kPeer), rival);
        setup.begin(FlightAnswer::challenge, "challenge");
        auto watcher = setup.flight->outcome.subscribe();
        auto rival_watcher = rival->outcome.subscribe();

        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        FlightOutcome finished, rival_finished;
        std::vector<std::thread> threads;
        for (std::uint8_t t = 0; t < kAnswerers; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                if (session::complete_authentication_flight(*setup.flight, setup.flight->request_id,
                                                            FlightAnswer::challenge, answer_of(t)))
                    ++accepted;
            });
        }
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            finished = finish_session_setup(std::move(*setup.guard), won);
        });
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            rival_finished = finish_session_setup(std::move(rival_guard), lost);
        });
        go.store(true);
        for (auto& thread : threads)
            thread.join();

        ASSERT_EQ(accepted.load(), 1) << round;
        const auto answer = setup.waiter->try_receive();
        ASSERT_TRUE(answer);
        EXPECT_LT((*answer)[0], kAnswerers);
        EXPECT_EQ(awaiting(*setup.flight), "awaits nothing");

        EXPECT_EQ(text(finished), "session 600s");
        EXPECT_EQ(text(rival_finished), "Cancelled");
        ASSERT_TRUE(watcher.has_changed().value_or(false));
        EXPECT_EQ(text(*watcher.borrow_and_update()), "session 600s");
        EXPECT_EQ(text(*rival_watcher.borrow()), "Cancelled");
        EXPECT_EQ(tables(*setup.manager), "pending; sessions session 600s; expiries +0s");
    }
}

}  // namespace
}  // namespace korvane::relay::transport
