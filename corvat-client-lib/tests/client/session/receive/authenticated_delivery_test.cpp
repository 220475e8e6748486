// Authenticated delivery on the manual clock: download credit first, under
// the delivery deadline, then the commit; which text each way out gives
// (credit granted in the turn the deadline passes included), and that a
// packet not delivered leaves its number free. Then the live receive step:
// the caller's stops before the body, the body under the engine's deadline.
#include "corvat/client/session/receive/authenticated_delivery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "corvat/client/session/receive/live_receive_step.hpp"
#include "support/session_receiving.hpp"

namespace korvane::corvat::client {
namespace {

using namespace std::chrono_literals;
using relay::circuit::PacerPolicy;
using test::SessionReceiving;
using test::text_of;
namespace rt = platform::runtime;
using Delivery = std::expected<DeliveredSessionPacket, SessionReceiveError>;

// Lets the other tasks run until `condition` holds (a bounded number of turns).
rt::Task<bool> settle(std::function<bool()> condition) {
    for (int turn = 0; turn < 10'000; ++turn) {
        if (condition()) co_return true;
        co_await rt::yield_now();
    }
    co_return condition();
}

// Lets the spawned delivery run until `sleepers` tasks sleep on the clock:
// it has computed its deadline and waits.
rt::Task<void> waiting(SessionReceiving& r, std::size_t sleepers) {
    EXPECT_TRUE(co_await settle([&] { return r.clock->sleepers() == sleepers; }));
}

rt::Task<std::string> outcome_of(rt::JoinHandle<Delivery>& handle) {
    const bool finished = co_await settle([&] { return handle.is_finished(); });
    if (!finished) {
        handle.abort();
        co_return "still waiting";
    }
    auto joined = co_await handle.join();
    co_return joined ? text_of(*joined) : "ended without an outcome";
}

// A packet from the owner, received with the wall clock pinned to its
// timestamp: its signed deadline lies 9 s ahead of the receive.
AuthenticatedSessionPacket received(SessionReceiving& r, std::optional<std::uint64_t> wire_length = std::nullopt) {
    const auto arrived = r.forwarded(std::vector<std::uint8_t>(200, 0x61));
    r.wall.at(SessionReceiving::timestamp_of(arrived));
    auto packet = r.receive(arrived, wire_length);
    EXPECT_TRUE(packet) << text_of(packet);
    return std::move(packet.value());
}

struct DeliveryRow {
    const char* name;
    // Runs inside the runtime; returns the delivery's text.
    std::function<rt::Task<std::string>(SessionReceiving&)> run;
    std::string expected;
    // Whether the packet's number is taken afterwards; nothing to check for
    // a session that was dropped.
    std::optional<bool> number_committed = false;
};

void PrintTo(const DeliveryRow& row, std::ostream* out) {
    *out << row.name;
}

// Each row runs twice: delivered by the task alone, and by the plain call
// first (the task only for a packet the call leaves waiting), which must
// give the same text and leave the same number taken.
class AuthenticatedDeliveryRows : public ::testing::TestWithParam<std::tuple<DeliveryRow, bool>> {};

bool g_plain_call_first = false;

TEST_P(AuthenticatedDeliveryRows, PaceThenCommit) {
    const DeliveryRow& row = std::get<0>(GetParam());
    g_plain_call_first = std::get<1>(GetParam());
    SessionReceiving r;
    std::string text;
    const auto done = r.runtime.block_on([&]() -> rt::Task<void> { text = co_await row.run(r); }());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(text, row.expected);
    if (row.number_committed) {
        EXPECT_EQ(!r.receiving->replay_window().check_replay(0), *row.number_committed);
    }
}

rt::Task<std::string> deliver_task(AuthenticatedSessionPacket packet) {
    if (g_plain_call_first) {
        if (auto decided = try_deliver_authenticated_packet(packet)) co_return text_of(*decided);
    }
    co_return text_of(co_await deliver_authenticated_packet(std::move(packet)));
}

const DeliveryRow kDeliveries[] = {
    {"UnpacedIsDeliveredAtOnce", [](SessionReceiving& r) { return deliver_task(received(r)); }, "delivered", true},
    {"CreditDueLaterIsWaitedFor",
     [](SessionReceiving& r) -> rt::Task<std::string> {
         apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{1000, 8192});
         EXPECT_EQ(try_admit_download(*r.pacing, 1000)->kind, DownloadAdmission::Kind::Granted);
         auto handle = rt::spawn(deliver_authenticated_packet(received(r, 500)));
         co_await waiting(r, 2);
         r.clock->advance(499ms);
         EXPECT_FALSE(co_await settle([&] { return handle.is_finished(); }));
         r.clock->advance(1ms);
         co_return co_await outcome_of(handle);
     },
     "delivered", true},
    {"TheDeadlinePassesWhileWaiting",
     [](SessionReceiving& r) -> rt::Task<std::string> {
         apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{1000, 8192});
         EXPECT_EQ(try_admit_download(*r.pacing, 1000)->kind, DownloadAdmission::Kind::Granted);
         auto handle = rt::spawn(deliver_authenticated_packet(received(r, 9001)));
         co_await waiting(r, 2);
         r.clock->advance(9s);
         co_return co_await outcome_of(handle);
     },
     "assigned download rate admission expired"},
    {"AZeroRateHoldsUntilTheDeadline",
     [](SessionReceiving& r) -> rt::Task<std::string> {
         apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{0, 8192});
         auto handle = rt::spawn(deliver_authenticated_packet(received(r)));
         co_await waiting(r, 1);
         r.clock->advance(8s);
         EXPECT_FALSE(co_await settle([&] { return handle.is_finished(); }));
         r.clock->advance(1s);
         co_return co_await outcome_of(handle);
     },
     "assigned download rate admission expired"},
    // The session expires first: granted at once, in the turn its deadline
    // has passed.
    {"CreditGrantedOnceTheSessionExpired",
     [](SessionReceiving& r) {
         auto packet = received(r);
         r.clock->advance(600s);
         return deliver_task(std::move(packet));
     },
     "authenticated session expired before download delivery"},
    // Credit falls due exactly when the signed timestamp grows 9 s old.
    {"CreditDueAtTheDeadline",
     [](SessionReceiving& r) -> rt::Task<std::string> {
         apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{1000, 8192});
         EXPECT_EQ(try_admit_download(*r.pacing, 1000)->kind, DownloadAdmission::Kind::Granted);
         auto handle = rt::spawn(deliver_authenticated_packet(received(r, 9000)));
         co_await waiting(r, 2);
         r.clock->advance(9s);
         co_return co_await outcome_of(handle);
     },
     "authenticated session expired before download delivery"},
    {"APacketBeyondTheAdmissionLimit", [](SessionReceiving& r) { return deliver_task(received(r, 1'049'089)); },
     "received packet exceeds its admission limit"},
    {"AWallClockLostBeforeDelivery",
     [](SessionReceiving& r) {
         auto packet = received(r);
         r.wall.at(std::nullopt);
         return deliver_task(std::move(packet));
     },
     "Signed timestamp clock is unavailable"},
    {"ASessionDroppedBeforeTheCommit",
     [](SessionReceiving& r) {
         auto packet = received(r);
         EXPECT_TRUE(r.receiving->replay_window().retire_replay_window());
         return deliver_task(std::move(packet));
     },
     "Session has been retired", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rows, AuthenticatedDeliveryRows,
                         ::testing::Combine(::testing::ValuesIn(kDeliveries), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<DeliveryRow, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "PlainCallFirst" : "ByTheTask");
                         });

// The plain call leaves a packet that has to wait as it was: nothing
// debited (the credit due for it is there for it later, to the byte),
// nothing committed, its plaintext still in it; and it settles at once what
// needs no wait, a deadline passed under a zero rate included.
TEST(TryDeliverAuthenticatedPacket, LeavesAPacketThatMustWaitAsItWas) {
    SessionReceiving r;
    const auto done = r.runtime.block_on([&]() -> rt::Task<void> {
        apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{1000, 8192});
        EXPECT_EQ(try_admit_download(*r.pacing, 1000)->kind, DownloadAdmission::Kind::Granted);
        auto packet = received(r, 500);
        const std::vector<std::uint8_t> plaintext = packet.opened.plaintext;
        EXPECT_FALSE(try_deliver_authenticated_packet(packet).has_value());
        EXPECT_FALSE(try_deliver_authenticated_packet(packet).has_value()) << "asking again takes nothing either";
        EXPECT_EQ(packet.opened.plaintext, plaintext);
        EXPECT_EQ(packet.opened.session, r.receiving);
        EXPECT_TRUE(r.receiving->replay_window().check_replay(packet.opened.sequence));

        r.clock->advance(499ms);
        EXPECT_FALSE(try_deliver_authenticated_packet(packet).has_value());
        r.clock->advance(1ms);
        auto delivered = try_deliver_authenticated_packet(packet);
        EXPECT_TRUE(delivered.has_value());
        if (delivered) {
            EXPECT_EQ(text_of(*delivered), "delivered");
            if (*delivered) {
                EXPECT_EQ((*delivered)->plaintext, plaintext);
                EXPECT_EQ((*delivered)->owner_text(), r.owner.identity.text());
            }
        }
        EXPECT_FALSE(r.receiving->replay_window().check_replay(packet.opened.sequence));

        apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{0, 8192});
        auto held = received(r);
        EXPECT_FALSE(try_deliver_authenticated_packet(held).has_value());
        r.clock->advance(600s);
        auto expired = try_deliver_authenticated_packet(held);
        EXPECT_TRUE(expired.has_value());
        if (expired) {
            EXPECT_EQ(text_of(*expired), "assigned download rate admission expired");
        }
        co_return;
    }());
    ASSERT_TRUE(done) << done.error();
}

TEST(LiveReceiveStep, TheCallersStopsComeBeforeTheBodyAndTheBodyRunsUnderTheDeadline) {
    SessionReceiving r;
    const auto done = r.runtime.block_on([&]() -> rt::Task<void> {
        // A ready stop wins over a body that is ready too; the packet is not
        // delivered.
        auto ready = []() -> rt::Task<int> { co_return 7; };
        auto stopped = co_await poll_live_receive_step(received(r), std::nullopt, ready());
        EXPECT_EQ(stopped.index(), 0u);
        EXPECT_EQ(std::get<0>(stopped), 7);
        EXPECT_TRUE(r.receiving->replay_window().check_replay(0));

        // Of two stops the first wins.
        auto never = [&]() -> rt::Task<int> {
            co_await r.clock->sleep(24h);
            co_return 0;
        };
        auto second = co_await poll_live_receive_step(received(r), std::nullopt, never(), ready());
        EXPECT_EQ(second.index(), 1u);

        // No stop is ready: the body delivers.
        auto delivered = co_await poll_live_receive_step(received(r), r.clock->now() + 1s, never());
        EXPECT_EQ(delivered.index(), 1u);
        if (delivered.index() == 1) {
            EXPECT_TRUE(std::get<1>(delivered));
            if (std::get<1>(delivered)) {
                EXPECT_EQ(text_of(*std::get<1>(delivered)), "delivered");
            }
        }

        // A body still waiting when the engine's deadline passes.
        apply_download_bandwidth_policy(*r.pacing, 1, PacerPolicy{0, 8192});
        auto late = rt::spawn(poll_live_receive_step(received(r), r.clock->now() + 1s, never()));
        r.clock->advance(1s);
        EXPECT_TRUE(co_await settle([&] { return late.is_finished(); }));
        auto expired = co_await late.join();
        EXPECT_TRUE(expired && expired->index() == 1 && !std::get<1>(*expired));
        if (expired && expired->index() == 1 && !std::get<1>(*expired)) {
            EXPECT_EQ(std::get<1>(*expired).error().message(), "live receive deadline expired");
        }

        // The session's replay release as a stop: retiring the session ends
        // the step that waits for credit.
        auto held = received(r);
        auto released = rt::spawn(poll_live_receive_step(
            std::move(held), std::nullopt, relay::session::await_session_replay_release(r.receiving->replay_window())));
        EXPECT_FALSE(co_await settle([&] { return released.is_finished(); }));
        EXPECT_TRUE(r.receiving->replay_window().retire_replay_window());
        EXPECT_TRUE(co_await settle([&] { return released.is_finished(); }));
        auto after = co_await released.join();
        EXPECT_TRUE(after && after->index() == 0);
    }());
    ASSERT_TRUE(done) << done.error();
}

TEST(LiveReceiveStep, ServesAPlainPacketBodyToo) {
    rt::Runtime runtime{rt::Runtime::current_thread()};
    const auto clock = rt::ManualClock::create();
    const auto done = runtime.block_on([&]() -> rt::Task<void> {
        auto packet = []() -> rt::Task<std::string> { co_return "plain"; };
        auto alone = co_await poll_live_step(*clock, std::nullopt, packet());
        EXPECT_EQ(std::get<0>(alone).value(), "plain");

        auto stop = [](std::shared_ptr<rt::ManualClock> c) -> rt::Task<void> { co_await c->sleep(5s); };
        auto slow = [](std::shared_ptr<rt::ManualClock> c) -> rt::Task<std::string> {
            co_await c->sleep(10s);
            co_return "late";
        };
        auto step = rt::spawn(poll_live_step(*clock, clock->now() + 2s, slow(clock), stop(clock)));
        EXPECT_TRUE(co_await settle([&] { return clock->sleepers() == 3; }));
        clock->advance(2s);
        EXPECT_TRUE(co_await settle([&] { return step.is_finished(); }));
        auto result = co_await step.join();
        EXPECT_TRUE(result && result->index() == 1);
        if (result && result->index() == 1) {
            EXPECT_EQ(std::get<1>(*result), std::unexpected(LiveReceiveDeadlineExpired{}));
        }
    }());
    ASSERT_TRUE(done) << done.error();
}

}  // namespace
}  // namespace korvane::corvat::client
