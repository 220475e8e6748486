// Background circuit verifications on a single-threaded runtime and a
// manual clock, over circuits whose first relay has no connection, so each
// verification fails as soon as it starts: the starts of one staggered
// batch lie 100 ms apart (a failure is counted when the batch collects it:
// at the next start, or at the end), and every failure is counted once.
#include "corvat/network/circuits/circuit_verification.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/relay_difficulty_policy.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::circuits {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

class CircuitVerificationTest : public ::testing::Test {
protected:
    CircuitVerificationTest() { relay::circuit::set_hop_range(*circuits_, 1, 1); }

    CircuitVerificationInput unreachable(std::uint32_t relay) {
        const std::string relay_key = test::numbered_identity(300 + relay)->text();
        auto id = relay::circuit::register_circuit(
            *circuits_,
            {relay::dht::new_node_record(owner_->text(), "0.0.0.0", 0, 0, 1),
             relay::dht::new_node_record(relay_key, "127.0.0.1", static_cast<std::uint16_t>(7000 + relay),
                                         relay::dht::relay_node_type, 1)},
            relay::circuit::RegistrationMode::planned);
        EXPECT_TRUE(id);
        return CircuitVerificationInput{
            .circuits = circuits_,
            .identity = owner_,
            .node = relay::dht::new_node_record(owner_->text(), "0.0.0.0", 0, 0),
            .circuit = id.value_or(""),
            .relay = test::unconnected_relay(relay_key),
            .response_timeout = 1s,
        };
    }

    rt::Runtime runtime_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<relay::circuit::CircuitManager> circuits_ = relay::circuit::new_circuit_manager(
        std::make_shared<relay::config::NetworkConfig>(), clock_, runtime_.handle());
    // Runs the tasks until every one waits for the clock: the set-up
    // rounds are mined on the blocking pool.
    void settle() {
        for (;;) {
            const bool ran = runtime_.run_until_idle() > 0;
            if (!ran && runtime_.handle().blocking_jobs() == 0) return;
            if (!ran) std::this_thread::sleep_for(1ms);
        }
    }

    std::shared_ptr<const relay::crypto::IdentityKey> owner_ = test::numbered_identity(8);
    FailureCounter failures_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(CircuitVerificationTest, OneBatchStartsItsVerificationsAHundredMillisecondsApart) {
    StaggeredVerification batch{.circuits = circuits_, .failures = failures_, .batch = {}};
    for (std::uint32_t r = 0; r < 3; ++r)
        batch.batch.push_back(unreachable(r));
    auto run = runtime_.spawn(verify_circuits_staggered(std::move(batch)));
    const std::vector<std::pair<rt::Duration, std::uint64_t>> steps{{0ms, 0}, {99ms, 0}, {1ms, 1}, {99ms, 1}, {1ms, 3}};
    for (const auto& [advance, counted] : steps) {
        clock_->advance(advance);
        settle();
        EXPECT_EQ(failures_->load(), counted) << "after " << advance.count() << " ms more";
    }
    EXPECT_TRUE(run.is_finished());
}

TEST_F(CircuitVerificationTest, AStartThatFellBehindIsMadeAtOnce) {
    StaggeredVerification batch{.circuits = circuits_, .failures = failures_, .batch = {}};
    for (std::uint32_t r = 0; r < 3; ++r)
        batch.batch.push_back(unreachable(r));
    auto run = runtime_.spawn(verify_circuits_staggered(std::move(batch)));
    settle();
    clock_->advance(250ms);
    settle();
    EXPECT_EQ(failures_->load(), 3u);
    EXPECT_TRUE(run.is_finished()) << clock_->sleepers() << " asleep, permits "
                                   << circuits_->verification_permits.available_permits() << " next "
                                   << (clock_->next_wake() ? (*clock_->next_wake() - clock_->now()).count() : -1);
}

TEST_F(CircuitVerificationTest, ACountedVerificationFailsWithTheSendersTextAndCountsOnce) {
    auto input = unreachable(0);
    const auto outcome = runtime_.block_on(verify_circuit_task(input));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(failures_->load(), 0u) << "the plain task counts nothing";
    ASSERT_TRUE(runtime_.block_on(counted_circuit_verification(unreachable(1), failures_)));
    EXPECT_EQ(failures_->load(), 1u);
}

// The difficulty of the owner's set-up rounds is the relay's policy when
// the relay assigned the owner none.
TEST_F(CircuitVerificationTest, TheSetUpRoundsUseTheRelaysDifficulty) {
    const std::string relay_key = test::numbered_identity(300)->text();
    ConnectionSetupSender sender(circuits_, owner_->text(), test::unconnected_relay(relay_key));
    EXPECT_FALSE(sender.assigned_difficulty(relay_key));
    const relay::pow::Difficulty cheap{.express = true, .n_bits = 1, .hash_len_chars = 32};
    ASSERT_TRUE(relay::circuit::build_identity_difficulty_policy(*circuits_, relay_key, cheap, 1024));
    EXPECT_EQ(sender.assigned_difficulty(relay_key), cheap);
    const auto sent = runtime_.block_on(sender.send_to_first_hop(relay_key, {1, 2, 3}));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::unexpected(std::string("Not connected")));
}

}  // namespace
}  // namespace korvane::corvat::network::circuits
