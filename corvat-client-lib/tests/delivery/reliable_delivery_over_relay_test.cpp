// Reliable delivery through a level-2 test relay on UDP loopback, on a
// manual clock: a queued delivery leaves as a managed payload the relay
// passes on, its unacknowledged attempts expire after 30 s (the first
// waits out its back-off, a later one goes again at once) and the peer's
// acknowledgement settles it; a full acknowledgement ledger defers the send
// and a failed send removes only its own attempt; the managed send's
// refusals (a path too short, a first hop gone, a block over the receive
// limit), its open limit and a stream the relay stops; and an
// acknowledgement waiting for a route is sent as soon as a circuit appears.
// First: it sets the diagnostics the runtime's headers need.
#include "support/peer_session_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvat/client/session/managed_send/managed_payload.hpp"
#include "corvat/delivery/ack/ack_task.hpp"
#include "corvat/delivery/retry/delivery_retry.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/circuit_store.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using network::DeliveryOutcome;
using network::DeliveryRequest;
using network::texts::short_text_prefix;

bool eventually_within(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

relay::api::AckToken token_of(std::uint8_t n) {
    relay::api::AckToken token{};
    token.fill(n);
    return token;
}

class ReliableDeliveryOverRelay : public PeerSessionRig {
protected:
    // One relay following `scenario`.
    explicit ReliableDeliveryOverRelay(testbed::server::Scenario scenario = {}) : PeerSessionRig(0) {
        add_relay(0, std::move(scenario));
    }

    // Both ends up, each aware of the other's attachment; a circuit from A
    // always, from B only with `circuit_for_b`, verified unless `planned`
    // (a managed send over a circuit needs no verification, a route does).
    bool start_ends(bool circuit_for_b = true, bool planned = false) {
        if (relays_.empty() || !start(a_, 61) || !start(b_, 62)) {
            ADD_FAILURE() << "the ends did not connect";
            return false;
        }
        if (!await_attachments()) {
            ADD_FAILURE() << "the other end's attachment stayed unknown";
            return false;
        }
        circuit_ = register_circuit(a_, 0);
        const std::size_t unverified = node(0).routed_blocks();
        if (!circuit_ || (!planned && !verify_circuit(a_, 0, *circuit_))) {
            ADD_FAILURE() << "no circuit from A";
            return false;
        }
        verification_blocks_ = node(0).routed_blocks() - unverified;
        if (circuit_for_b && !circuit_for(b_)) {
            ADD_FAILURE() << "no circuit from B";
            return false;
        }
        routed_before_ = node(0).routed_blocks();
        return true;
    }

    bool circuit_for(End& end) {
        const auto circuit = register_circuit(end, 0);
        return circuit && verify_circuit(end, 0, *circuit);
    }

    void pass(End& end) { runtime_.block_on(delivery::retry_pending_deliveries(end.manager)); }

    // Runs `task`, moving the clock on while it waits: credit beyond the
    // first grant comes only as the clock moves.
    template <class T>
    T run_advancing(rt::Task<T> task) {
        auto held = [](rt::Task<T> work) -> rt::Task<std::optional<T>> { co_return co_await std::move(work); };
        auto running = runtime_.spawn(held(std::move(task)));
        while (!eventually_within(20ms, [&] { return running.is_finished(); }))
            clock_->advance(10ms);
        auto done = join(running);
        if (!done) throw std::runtime_error("a task ended abnormally");
        return std::move(*done);
    }

    std::optional<network::PendingDelivery> record(const End& end, const std::string& key) {
        std::lock_guard guard(end.manager->pending_deliveries.lock);
        const auto found = end.manager->pending_deliveries.by_message.find(key);
        if (found == end.manager->pending_deliveries.by_message.end()) return std::nullopt;
        return found->second;
    }

    bool queue(const std::string& key, std::size_t body_size, std::uint8_t token) {
        return network::queue_pending_delivery(
            *a_.manager, DeliveryRequest{a_.key, b_.key, key, payload_of(body_size), true, token_of(token)});
    }

    // Routed blocks the relay passed on since the ends started (the
    // circuits' verification rounds not counted).
    std::size_t routed() { return node(0).routed_blocks() - routed_before_; }

    ::testing::AssertionResult logged(const End& end, const std::string& line) {
        if (eventually([&] { return end.count_logs(line) > 0; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "not posted: \"" << line << "\"; posted: " << ::testing::PrintToString(end.logs());
    }

    ::testing::AssertionResult logged_starting(const End& end, const std::string& prefix) {
        const auto found = [&] {
            return std::ranges::any_of(end.logs(), [&](const std::string& line) { return line.starts_with(prefix); });
        };
        if (eventually(found)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "nothing posted starting \"" << prefix << "\"; posted: " << ::testing::PrintToString(end.logs());
    }

    // What the stream records of A's connection say: kind, ordinal, end.
    std::string streams_text() {
        std::string text;
        for (const auto& stream : client_streams()) {
            text += (stream.bidirectional ? "bidi#" : "uni#") + std::to_string(stream.ordinal) +
                    (stream.fin ? " fin" : "") + (stream.reset_code ? " reset" : "") + "; ";
        }
        return text;
    }

    std::string label(const End& end) const { return end.manager->log_label; }

    // A's block of `size` bytes for B over its circuit, prepared for the
    // managed send.
    struct Prepared {
        client::ManagedBlock block;
        client::PreparedManagedPayload payload;
    };
    // `signed_ago`: how long ago the block claims to have been signed.
    std::expected<Prepared, std::string> prepare(std::size_t size, std::chrono::nanoseconds signed_ago = {}) {
        auto block =
            client::build_managed_block(*a_.manager->circuits, b_.key, payload_of(size), *a_.identity, *circuit_);
        if (!block) return std::unexpected(block.error());
        if (signed_ago.count() > 0)
            block->block.timestamp = static_cast<std::int64_t>(*relay::circuit::wall_clock_now() - signed_ago.count());
        auto prepared =
            run_advancing(client::prepare_managed_payload(a_.manager, *circuit_, a_.identity, *block, false));
        if (!prepared) return std::unexpected(prepared.error());
        return Prepared{std::move(*block), std::move(*prepared)};
    }

    rt::JoinHandle<bool> spawn_send(const relay::circuit::CircuitId& circuit, Prepared prepared) {
        auto block = std::make_shared<client::ManagedBlock>(std::move(prepared.block));
        return runtime_.spawn([](std::shared_ptr<network::NetworkManager> manager, relay::circuit::CircuitId circuit,
                                 std::shared_ptr<client::ManagedBlock> block,
                                 std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                 client::PreparedManagedPayload payload) -> rt::Task<bool> {
            co_return co_await client::send_managed_payload(std::move(manager), std::move(circuit), *block,
                                                            std::move(identity), std::move(payload));
        }(a_.manager, circuit, std::move(block), a_.identity, std::move(prepared.payload)));
    }

    bool send(const relay::circuit::CircuitId& circuit, Prepared prepared) {
        auto handle = spawn_send(circuit, std::move(prepared));
        return join(handle);
    }

    // The client streams relay 0 has seen on A's connection (its first).
    std::vector<testbed::server::StreamRecord> client_streams() {
        std::vector<testbed::server::StreamRecord> streams;
        const auto connection = relays_[0]->transport().connection(0);
        if (!connection) return streams;
        for (const auto& stream : connection->streams)
            if (stream.client_opened) streams.push_back(stream);
        return streams;
    }

    std::optional<relay::circuit::CircuitId> circuit_;
    std::size_t routed_before_ = 0;
    // What the relay passes on to verify one circuit.
    std::size_t verification_blocks_ = 0;
};

TEST_F(ReliableDeliveryOverRelay, AQueuedDeliveryGoesOutExpiresUnacknowledgedAndIsSettledByTheAcknowledgement) {
    ASSERT_TRUE(start_ends());
    const std::string key = "msg-0001-reliable";
    ASSERT_TRUE(queue(key, 600, 9));

    pass(a_);
    ASSERT_TRUE(eventually([&] { return routed() == 1; }))
        << "the relay passed the block on to B: " << ::testing::PrintToString(a_.logs());
    EXPECT_TRUE(node(0).refusals().empty());
    auto stored = record(a_, key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->attempt, 1u);
    EXPECT_TRUE(stored->attempting) << "it waits for its acknowledgement";
    EXPECT_EQ(stored->route, *circuit_);
    EXPECT_EQ(a_.manager->ack_attempts->size(), 1u);

    // The first attempt's acknowledgement is given 30 s, then the delivery
    // waits out the back-off of attempt 1.
    clock_->advance(30s - 1ns);
    EXPECT_EQ(network::expire_ack_attempts(*a_.manager), 0u);
    EXPECT_TRUE(record(a_, key)->attempting);
    clock_->advance(1ns);
    EXPECT_EQ(network::expire_ack_attempts(*a_.manager), 0u);
    stored = record(a_, key);
    EXPECT_EQ(stored->last_outcome, DeliveryOutcome::ExpiredDurable);
    EXPECT_EQ(stored->retry_at, clock_->now() + 1s);
    EXPECT_TRUE(logged(a_, "[" + label(a_) + "] ACK attempt expired after 30s for " +
                               std::string(short_text_prefix(key)) + "; durable retry remains active"));
    pass(a_);
    EXPECT_EQ(record(a_, key)->attempt, 1u) << "its retry instant lies ahead";
    clock_->advance(1s);
    pass(a_);
    ASSERT_TRUE(eventually([&] { return routed() == 2; }));
    EXPECT_EQ(record(a_, key)->attempt, 2u);

    // A later attempt's acknowledgement that does not come sends it again at
    // once.
    clock_->advance(30s);
    EXPECT_EQ(network::expire_ack_attempts(*a_.manager), 1u);
    EXPECT_EQ(record(a_, key)->last_outcome, DeliveryOutcome::ExpiredReroute);
    EXPECT_TRUE(logged(a_, "[" + label(a_) + "] Rerouting 1 in-flight message(s) whose circuit is no longer usable"));
    pass(a_);
    ASSERT_TRUE(eventually([&] { return routed() == 3; }));
    EXPECT_EQ(record(a_, key)->attempt, 3u);

    // B acknowledges over its own circuit; A settles the delivery.
    ASSERT_TRUE(delivery::send_delivery_ack(b_.manager, b_.key, a_.key, key, token_of(9)));
    EXPECT_TRUE(logged(b_, "ACK sent for msg " + std::string(short_text_prefix(key)) + " to " +
                               std::string(short_text_prefix(a_.key))));
    EXPECT_TRUE(eventually([&] { return routed() == 4; }));
    network::handle_received_ack(*a_.manager, b_.key, token_of(9));
    EXPECT_FALSE(record(a_, key));
    EXPECT_EQ(a_.manager->ack_attempts->size(), 0u);
    EXPECT_TRUE(logged(a_, "ACK received for msg " + std::string(short_text_prefix(key)) + " from " +
                               std::string(short_text_prefix(b_.key))));
    EXPECT_TRUE(node(0).refusals().empty());
}

TEST_F(ReliableDeliveryOverRelay, AFullLedgerDefersTheSendAndAFailedSendRemovesOnlyItsOwnAttempt) {
    ASSERT_TRUE(start_ends());
    // 256 attempts of other messages fill the acknowledgement ledger.
    const auto now = clock_->now();
    for (std::uint32_t n = 0; n < network::kAckAttemptCapacity; ++n) {
        relay::api::AckToken token{};
        token[0] = 0xee;
        token[1] = static_cast<std::uint8_t>(n);
        ASSERT_TRUE(a_.manager->ack_attempts->record_route_attempt(
            token, network::AckAttempt{.circuit_id = *circuit_,
                                       .target_key = b_.key,
                                       .sent_at = now,
                                       .sender = a_.key,
                                       .message_key = "other-" + std::to_string(n),
                                       .created_at = now,
                                       .attempt = 1}));
    }
    ASSERT_TRUE(queue("deferred", 300, 1));
    pass(a_);
    EXPECT_TRUE(logged(a_, "[" + label(a_) + "] ACK tracking refused: route attempt ledger capacity is exhausted"));
    auto stored = record(a_, "deferred");
    ASSERT_TRUE(stored) << "the message is kept";
    EXPECT_EQ(stored->last_outcome, DeliveryOutcome::NotAttempted);
    EXPECT_FALSE(stored->attempting);
    EXPECT_EQ(stored->retry_at, clock_->now() + 1s);
    EXPECT_EQ(routed(), 0u) << "nothing untracked went out";

    // With a place free again, the next attempt goes out tracked.
    relay::api::AckToken freed{};
    freed[0] = 0xee;
    ASSERT_TRUE(a_.manager->ack_attempts->remove_route_attempt(freed, now));
    clock_->advance(1s);
    pass(a_);
    ASSERT_TRUE(eventually([&] { return routed() == 1; }));
    EXPECT_EQ(record(a_, "deferred")->attempt, 2u);
    EXPECT_EQ(a_.manager->ack_attempts->size(), network::kAckAttemptCapacity);

    // A block over the receive limit fails in the send: its own attempt is
    // removed, the 256 others stay.
    ASSERT_TRUE(a_.manager->ack_attempts->remove_route_attempt(token_of(1), clock_->now()));
    ASSERT_TRUE(queue("oversized", 1'100'000, 2));
    run_advancing([](std::shared_ptr<network::NetworkManager> manager) -> rt::Task<bool> {
        co_await delivery::retry_pending_deliveries(std::move(manager));
        co_return true;
    }(a_.manager));
    EXPECT_TRUE(logged_starting(a_, "SEND FAIL: pack error: Serialized block exceeds maximum size"));
    stored = record(a_, "oversized");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->last_outcome, DeliveryOutcome::SendFailed);
    EXPECT_EQ(a_.manager->ack_attempts->size(), network::kAckAttemptCapacity - 1);
    EXPECT_FALSE(a_.manager->ack_attempts->remove_route_attempt(token_of(2), clock_->now()));
    EXPECT_EQ(routed(), 1u);
}

TEST_F(ReliableDeliveryOverRelay, TheManagedSendRefusesShortPathsGoneFirstHopsAndOversizedBlocks) {
    ASSERT_TRUE(start_ends(false, true));

    // A block of 2,000,000 bytes is reserved for the receive limit and
    // refused before any stream opens.
    auto oversized = prepare(2'000'000);
    ASSERT_TRUE(oversized) << oversized.error();
    EXPECT_EQ(oversized->payload.permit.reserved_bytes(), client::kManagedPayloadLimit);
    EXPECT_FALSE(send(*circuit_, std::move(*oversized)));
    EXPECT_TRUE(logged_starting(a_, "SEND FAIL: pack error: Serialized block exceeds maximum size"));
    EXPECT_TRUE(client_streams().size() == 1 && client_streams()[0].bidirectional) << streams_text();
    EXPECT_TRUE(a_.manager->circuits->circuits.get(*circuit_)) << "a failed send over a live first hop keeps it";

    // A circuit whose path lost its relays.
    auto prepared = prepare(800);
    ASSERT_TRUE(prepared) << prepared.error();
    const relay::circuit::CircuitId shortened = *circuit_ + "-short";
    auto record = *a_.manager->circuits->circuits.get(*circuit_);
    record.id = shortened;
    record.path.resize(1);
    (void)a_.manager->circuits->circuits.insert(shortened, record);
    EXPECT_FALSE(send(shortened, std::move(*prepared)));
    EXPECT_TRUE(logged(a_, "SEND FAIL: circuit path too short (1)"));
    prepared = prepare(800);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(send("no-such-circuit", std::move(*prepared)));
    EXPECT_TRUE(logged(a_, "SEND FAIL: circuit no longer exists"));

    // The first hop's relay connection is gone: its circuits go with it.
    prepared = prepare(800);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto connection = a_.manager->relay_connections->get(address(0)).value_or(nullptr);
    ASSERT_TRUE(connection);
    std::vector<std::string> names;
    a_.manager->relay_connections->for_each(
        [&](const std::string& name, const std::shared_ptr<network::connection::RelayConnection>& entry) {
            if (entry == connection) names.push_back(name);
        });
    for (const auto& name : names)
        (void)a_.manager->relay_connections->remove(name);
    EXPECT_FALSE(send(*circuit_, std::move(*prepared)));
    EXPECT_TRUE(logged(a_, "SEND blocked: relay " + std::string(short_text_prefix(relay_identity(0))) +
                               " unavailable; removed 1 dependent circuit(s)"));
    EXPECT_FALSE(a_.manager->circuits->circuits.get(*circuit_));
    EXPECT_EQ(routed(), 0u);
}

// The relay lets A open no unidirectional stream at all.
testbed::server::Scenario without_uni_credit() {
    testbed::server::Scenario scenario;
    scenario.transport.initial_max_streams_uni = 0;
    scenario.credit_closed_streams = false;
    return scenario;
}

class ManagedOpenWithoutStreamCredit : public ReliableDeliveryOverRelay {
protected:
    ManagedOpenWithoutStreamCredit() : ReliableDeliveryOverRelay(without_uni_credit()) {}

    // Whether the send ended by the time the clock moved on by `by`.
    bool ended_after(rt::JoinHandle<bool>& send, rt::Duration by) {
        clock_->advance(by);
        return eventually([&] { return send.is_finished(); });
    }
};

TEST_F(ManagedOpenWithoutStreamCredit, TheOpenIsLimitedToFiveSecondsOrTheSignedDeadline) {
    ASSERT_TRUE(start_ends(false, true));

    // A fresh block: 9 s of validity, the open limited to 5 s.
    auto prepared = prepare(500);
    ASSERT_TRUE(prepared) << prepared.error();
    auto fresh = spawn_send(*circuit_, std::move(*prepared));
    std::this_thread::sleep_for(50ms);
    clock_->advance(4900ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fresh.is_finished());
    ASSERT_TRUE(ended_after(fresh, 100ms));
    EXPECT_FALSE(join(fresh));
    EXPECT_TRUE(logged(a_, "SEND FAIL: managed transport open timed out"));

    // A block signed 8 s ago: the open is limited to the 1 s left.
    prepared = prepare(500, 8s);
    ASSERT_TRUE(prepared) << prepared.error();
    auto stale = spawn_send(*circuit_, std::move(*prepared));
    std::this_thread::sleep_for(50ms);
    clock_->advance(500ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stale.is_finished());
    ASSERT_TRUE(ended_after(stale, 500ms));
    EXPECT_FALSE(join(stale));
    EXPECT_TRUE(logged(a_, "SEND FAIL: managed packet timestamp expired before emission"));
    EXPECT_TRUE(client_streams().size() == 1 && client_streams()[0].bidirectional) << streams_text();
    EXPECT_TRUE(a_.manager->circuits->circuits.get(*circuit_)) << "the first hop is still connected";
}

// The relay stops A's first unidirectional stream (after the channel
// handshake's stream) once a byte arrived, and gives it no more credit.
testbed::server::Scenario stopping_first_uni_stream() {
    testbed::server::Scenario scenario;
    scenario.transport.initial_max_stream_data_uni = 4'096;
    scenario.stop_sending = testbed::server::StreamFault{.stream_ordinal = 1, .after_bytes = 1, .code = 9};
    return scenario;
}

class ManagedSendStoppedByTheRelay : public ReliableDeliveryOverRelay {
protected:
    ManagedSendStoppedByTheRelay() : ReliableDeliveryOverRelay(stopping_first_uni_stream()) {}
};

TEST_F(ManagedSendStoppedByTheRelay, TheSendFailsAndResetsItsStream) {
    ASSERT_TRUE(start_ends(false, true));
    ASSERT_EQ(client_streams().size(), 1u) << streams_text();
    auto prepared = prepare(900'000);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(send(*circuit_, std::move(*prepared)));
    EXPECT_TRUE(logged_starting(a_, "SEND FAIL: "));
    ASSERT_TRUE(eventually([&] {
        const auto streams = client_streams();
        return streams.size() == 2 && streams[1].reset_code.has_value();
    }));
    const auto stopped = client_streams()[1];
    EXPECT_EQ(stopped.stop_sending_sent, std::optional<std::uint64_t>(9));
    EXPECT_FALSE(stopped.fin) << "a cut block never reaches the relay whole";
    EXPECT_EQ(routed(), 0u);
}

TEST_F(ReliableDeliveryOverRelay, AnAcknowledgementWaitingForARouteIsSentAsSoonAsACircuitAppears) {
    ASSERT_TRUE(start_ends(false));
    const auto& tracker = b_.manager->ack_tracker;
    const std::size_t waiting_places = tracker.route_wait_permits.available_permits();
    ASSERT_TRUE(delivery::send_delivery_ack(b_.manager, b_.key, a_.key, "msg-waiting", token_of(4)));
    EXPECT_EQ(tracker.route_wait_permits.available_permits(), waiting_places - 1);
    // The wait asks for circuits of B's own, which a relay on loopback soon
    // verifies: what this test shows is that a circuit's arrival ends the
    // wait, whichever comes first.
    EXPECT_EQ(b_.count_logs("ACK sent for msg msg-wait to " + std::string(short_text_prefix(a_.key))), 0u);

    // No time passes: the circuit change alone ends the wait.
    ASSERT_TRUE(circuit_for(b_));
    EXPECT_TRUE(logged(b_, "ACK sent for msg msg-wait to " + std::string(short_text_prefix(a_.key))));
    EXPECT_TRUE(eventually([&] { return routed() == verification_blocks_ + 1; }))
        << "the relay passed B's verification and the acknowledgement on";
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(tracker.in_flight->lock);
        return tracker.in_flight->by_sender.empty();
    })) << "the sender's place is given back";
    EXPECT_EQ(tracker.route_wait_permits.available_permits(), waiting_places);
    for (const auto& line : b_.logs())
        EXPECT_FALSE(line.starts_with("ACK FAILED")) << line;
}

}  // namespace
}  // namespace korvane::corvat::test
