// The send completion observer against the testbed's relay on loopback, on a
// connection that negotiated the session batch protocol: acknowledged and
// peer-stopped streams, offers while a stream is followed, the relay closing
// the connection under a followed stream, retransmissions under loss, the
// 5-second export spacing on a manual clock, and the recording switch.
#include "relay/transport/completion_observer/completion_observer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "relay/protocol/constants.hpp"
#include "support/relay_connection.hpp"

namespace korvane::relay::transport {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the label's
// own namespace and outside the unnamed one below. Without it a failed comparison would not show
// the label's text.
void PrintTo(OfferLabel label, std::ostream* out) {
    *out << offer_label_text(label);
}

namespace {

using namespace std::chrono_literals;
using platform::logging::CapturedEvent;
using platform::logging::TestSink;
using test::FinishedStream;
using test::RelayConnection;
using testbed::fixture::RelayFixtureOptions;

// These three texts are how the tests tell the summary events apart, so they must match the logged
// messages to the letter. A changed message makes summaries() drop the event and the size checks
// fail.
constexpr std::string_view kObservationMessage = "QUIC cumulative admission and transport observation";
constexpr std::string_view kAcknowledgementMessage = "QUIC sampled transport acknowledgement summary";
constexpr std::string_view kTransmissionMessage =
    "QUIC sampled transmission summary; busy-biased subset, recovery counts since registration, refusal timestamps "
    "are observations";

// The shared state can be null, as the test with recording off shows. That reads as a count of
// zero, so the helper can be polled at any time.
std::uint64_t outcome_count(const SendCompletionObserver& observer, RecoveryOutcome outcome) {
    const CompletionObserverShared* shared = observer.shared();
    return shared ? shared->counters().outcomes[static_cast<std::size_t>(outcome)] : 0;
}

// The counters are cumulative, so the wait is for at least the given count over the observer's
// whole life. A second acknowledgement is awaited with 2, not with 1 again.
bool wait_outcomes(const SendCompletionObserver& observer, RecoveryOutcome outcome, std::uint64_t count) {
    return RelayConnection::wait_until([&] { return outcome_count(observer, outcome) >= count; });
}

// The finished stream is taken by value because the offer consumes it. The byte count is only what
// the offer reports to the observer and is independent of what was sent: a test may send 1 MiB and
// still offer it as 100. A missing stream fails the test but returns a label, so the caller goes
// on.
OfferLabel offer(SendCompletionObserver& observer, FinishedStream finished, std::uint64_t bytes = 100) {
    EXPECT_TRUE(finished.stream);
    if (!finished.stream) return OfferLabel::stream_unavailable;
    return observer.offer_transport_recovery_sample(std::move(*finished.stream), bytes, finished.finished_at, false);
}

std::vector<std::string> keys_of(const CapturedEvent& event) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.fields)
        keys.push_back(key);
    return keys;
}

// The sink also catches other info events, so only the three summary messages are kept, in the
// order they were logged. One export leaves three entries: observation, transmission,
// acknowledgement.
std::vector<CapturedEvent> summaries(const TestSink& sink) {
    std::vector<CapturedEvent> out;
    for (auto& event : sink.events())
        if (event.message == kObservationMessage || event.message == kTransmissionMessage ||
            event.message == kAcknowledgementMessage)
            out.push_back(std::move(event));
    return out;
}

// The relay holds every datagram towards itself back this long, so a
// followed stream stays unacknowledged for a while.
RelayFixtureOptions delayed_relay(std::chrono::milliseconds delay) {
    // Only the direction towards the relay is impaired. An acknowledgement cannot be sent before
    // the data has arrived, so this one delay is a lower bound for the time from finish to
    // acknowledgement, while packets from the relay are not held back.
    RelayFixtureOptions options;
    testbed::proxy::Impairment to_relay;
    to_relay.delay = delay;
    options.proxy = testbed::fixture::ProxySettings{to_relay, {}, 3};
    return options;
}

// The cell is held by the fixture as well as handed to the observer, so a test can still look at
// the background task and its state after the observer itself is gone.
class CompletionObserverTest : public ::testing::Test {
protected:
    // The metrics default to the process-wide instance. A test that needs other switches passes
    // its own, which must outlive the observer. The result is empty for a connection that is not
    // to be observed.
    std::optional<SendCompletionObserver> observe(RelayConnection& relay,
                                                  metrics::RelayMetrics& metrics = metrics::relay_metrics()) {
        return new_send_completion_observer(relay.connection(), cell_, metrics);
    }
    // This goes through the cell and not the observer because final_summaries() calls it after the
    // reset. An empty cell counts as not finished, so calling it when no stream was ever followed
    // waits out the limit and returns false.
    bool task_finished() const {
        return RelayConnection::wait_until([this] { return cell_->get() && cell_->get()->task.is_finished(); });
    }
    // Drops the observer and gives the summaries its task logged by the end.
    std::vector<CapturedEvent> final_summaries(std::optional<SendCompletionObserver>& observer) {
        // The reset has to come first, since dropping the observer is what ends its task. The sink
        // is read only after the task has finished, as the last export would otherwise be missed.
        observer.reset();
        EXPECT_TRUE(task_finished());
        return summaries(sink_);
    }

    TestSink sink_{"info"};
    std::shared_ptr<CompletionObserverCell> cell_ = std::make_shared<CompletionObserverCell>();
};

TEST_F(CompletionObserverTest, FollowsOneStreamAtATimeToItsAcknowledgement) {
    RelayConnection relay;
    ASSERT_TRUE(relay.connect(delayed_relay(100ms)));
    auto observer = observe(relay);
    ASSERT_TRUE(observer);

    // The relay's delay keeps the first stream unacknowledged, so the second offer finds the
    // observer occupied. Its 50 bytes must not enter the sampled total, which is 100 + 300 = 400
    // below.
    EXPECT_EQ(offer(*observer, relay.send_finished(100), 100), OfferLabel::sampled);
    EXPECT_EQ(offer(*observer, relay.send_finished(100), 50), OfferLabel::skipped_busy);
    ASSERT_TRUE(wait_outcomes(*observer, RecoveryOutcome::acknowledged, 1));
    // The outcome counter alone does not show that the slot is free again. Offering before the
    // slot is idle could give skipped_busy instead of sampled.
    ASSERT_TRUE(
        RelayConnection::wait_until([&] { return observer->shared()->slot_state() == ObserverSlotState::idle; }));
    EXPECT_EQ(offer(*observer, relay.send_finished(300), 300), OfferLabel::sampled);
    ASSERT_TRUE(wait_outcomes(*observer, RecoveryOutcome::acknowledged, 2));

    const auto counters = observer->shared()->counters();
    // Each offer counts as eligible whatever its label: two sampled and one skipped make three.
    EXPECT_EQ(counters.eligible_finished_streams, 3u);
    EXPECT_EQ(counters.sampled, 2u);
    EXPECT_EQ(counters.skipped_busy, 1u);
    EXPECT_EQ(counters.sampled_encoded_bytes, 400u);
    EXPECT_FALSE(counters.overflowed);
    // Each acknowledgement took at least the proxy's delay.
    const auto acked = observer->shared()->finish_to_ack_observed();
    EXPECT_EQ(acked.succeeded, 2u);
    // Two samples of at least 100 ms each give at least 200,000 microseconds. There is no upper
    // bound because real network time comes on top.
    EXPECT_GE(acked.total_micros, 200'000u);
    EXPECT_EQ(acked.scope, static_cast<std::uint8_t>(metrics::SendPathKind::SampledTransport));
    EXPECT_EQ(acked.phase, static_cast<std::uint8_t>(metrics::SendPhase::FinishToAcknowledged));
    EXPECT_EQ(observer->shared()->finish_to_first_poll().succeeded, 2u);

    const auto events = final_summaries(observer);
    // The test ends well inside the 5-second spacing, so the export made when the observer is
    // dropped is the only one and gives exactly three events.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].field("registered"), "2");
    EXPECT_EQ(events[1].field("censored"), "0");
    EXPECT_TRUE(events[1].field("worst_acknowledged_sample")->starts_with("Some(WorstAcknowledged"));
    EXPECT_EQ(events[2].field("acknowledged"), "2");
    // Both streams were acknowledged before the observer was dropped, so the drop cancels nothing.
    EXPECT_EQ(events[2].field("owner_cancelled_censored"), "0");
}

TEST_F(CompletionObserverTest, PeerStopSendingIsCensoredAndNeverTheWorstSample) {
    // The stop must come after the offer registered the stream: a stream
    // already stopped is refused as unavailable.
    RelayFixtureOptions options = delayed_relay(100ms);
    options.scenario.stop_sending = testbed::server::StreamFault{0, 1, 7};
    RelayConnection relay;
    ASSERT_TRUE(relay.connect(std::move(options)));
    auto observer = observe(relay);
    ASSERT_TRUE(observer);

    // A stream of 1 MiB is still under way when the relay's stop arrives, so it ends as stopped
    // and not as acknowledged.
    EXPECT_EQ(offer(*observer, relay.send_finished(1u << 20)), OfferLabel::sampled);
    ASSERT_TRUE(wait_outcomes(*observer, RecoveryOutcome::peer_stopped, 1));
    EXPECT_EQ(outcome_count(*observer, RecoveryOutcome::acknowledged), 0u);
    // A stopped stream adds no duration either. Counting it would mix the time until the stop into
    // the acknowledgement times.
    EXPECT_EQ(observer->shared()->finish_to_ack_observed().succeeded, 0u);

    const auto events = final_summaries(observer);
    ASSERT_EQ(events.size(), 3u);
    // The stream stays counted as registered and is counted as censored in addition, so the two
    // numbers overlap.
    EXPECT_EQ(events[1].field("registered"), "1");
    EXPECT_EQ(events[1].field("censored"), "1");
    EXPECT_EQ(events[1].field("worst_acknowledged_sample"), "None");
    EXPECT_EQ(events[2].field("peer_stopped"), "1");
}

TEST_F(CompletionObserverTest, RelayCloseLosesTheFollowedStreamAndEndsWithAFinalExport) {
    RelayConnection relay;
    // The longer delay leaves room for the close to reach the client first: the data waits 300 ms
    // on its way to the relay, while the close comes back undelayed.
    ASSERT_TRUE(relay.connect(delayed_relay(300ms)));
    auto observer = observe(relay);
    ASSERT_TRUE(observer);

    EXPECT_EQ(offer(*observer, relay.send_finished(100)), OfferLabel::sampled);
    // The second stream is finished while the connection still works, as none could be opened
    // after the close. It is kept to probe the closed observer further down.
    FinishedStream spare = relay.send_finished(100);
    ASSERT_TRUE(relay.fixture().relay().close(0, true, 3, "relay going away"));
    // The observer is still alive here, so the task must end by itself when the connection is
    // lost. The shared state stays readable afterwards.
    ASSERT_TRUE(task_finished());
    EXPECT_EQ(outcome_count(*observer, RecoveryOutcome::connection_lost), 1u);
    EXPECT_EQ(observer->shared()->slot_state(), ObserverSlotState::closed);
    EXPECT_EQ(offer(*observer, std::move(spare)), OfferLabel::skipped_closed);

    const auto events = summaries(sink_);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, kObservationMessage);
    EXPECT_EQ(events[0].target, kCompletionObserverTarget);
    // An export forced by the end is marked as partial. One that was due by the 5-second spacing
    // says false.
    EXPECT_EQ(events[0].field("final_partial"), "true");
    EXPECT_EQ(events[0].field("cumulative"), "true");
    EXPECT_EQ(keys_of(events[0]),
              (std::vector<std::string>{"stable_connection_id", "remote_address", "cumulative", "final_partial",
                                        "observer_started_at", "capture_started_at", "capture_finished_at",
                                        "previous_export_elapsed_ms", "export_elapsed_ms", "admission_cumulative",
                                        "export_rtt_micros", "export_cwnd_bytes", "congestion_events_cumulative",
                                        "lost_packets_cumulative", "lost_bytes_cumulative", "sent_packets_cumulative",
                                        "udp_tx_bytes_cumulative", "udp_rx_bytes_cumulative"}));
    EXPECT_EQ(events[1].message, kTransmissionMessage);
    // The lost stream had been registered, so it shows up as censored in the transmission summary
    // and as connection_lost in the acknowledgement summary.
    EXPECT_EQ(events[1].field("censored"), "1");
    EXPECT_EQ(events[2].message, kAcknowledgementMessage);
    EXPECT_EQ(events[2].target, kCompletionObserverTarget);
    EXPECT_EQ(keys_of(events[2]),
              (std::vector<std::string>{"stable_connection_id", "cumulative", "overflowed", "eligible_finished_streams",
                                        "sampled", "skipped_busy", "skipped_handoff", "skipped_closed",
                                        "sampled_encoded_bytes", "acknowledged", "peer_stopped", "connection_lost",
                                        "zero_rtt_rejected", "owner_cancelled_censored", "finish_to_first_poll",
                                        "finish_to_ack_observed"}));
    EXPECT_EQ(events[2].field("connection_lost"), "1");
    EXPECT_TRUE(events[2].field("finish_to_ack_observed")->starts_with("SendPhaseSnapshot"));
    // The connection id is the field that ties the three events of one export together.
    for (const auto& event : events)
        EXPECT_EQ(event.field("stable_connection_id"), std::to_string(relay.connection().stable_connection_id()));
}

TEST_F(CompletionObserverTest, LossShowsAsRetransmissionsSinceRegistration) {
    RelayFixtureOptions options;
    testbed::proxy::Impairment lossy;
    // Packets are lost in both directions. With datagrams of 1,200 bytes, the 1 MiB sent below
    // takes about 870 of them, and 5% of that is over 40 losses, so a run without any
    // retransmission is not to be expected.
    lossy.loss = 0.05;
    options.proxy = testbed::fixture::ProxySettings{lossy, lossy, 11};
    RelayConnection relay;
    ASSERT_TRUE(relay.connect(std::move(options)));
    auto observer = observe(relay);
    ASSERT_TRUE(observer);

    EXPECT_EQ(offer(*observer, relay.send_finished(1u << 20)), OfferLabel::sampled);
    ASSERT_TRUE(wait_outcomes(*observer, RecoveryOutcome::acknowledged, 1));
    const auto events = final_summaries(observer);
    ASSERT_EQ(events.size(), 3u);
    // Only the sign is checked. The exact number of retransmissions depends on timing and on which
    // packets were dropped.
    EXPECT_GT(std::stoull(*events[1].field("retransmission_frames_since_registration")), 0u);
    EXPECT_GT(std::stoull(*events[1].field("retransmission_bytes_since_registration")), 0u);
    EXPECT_GT(std::stoull(*events[0].field("lost_packets_cumulative")), 0u);
}

TEST_F(CompletionObserverTest, CompletionsWithinFiveSecondsShareOneExport) {
    // The export spacing is measured on this clock, which moves only through advance(). The
    // proxy's delay passes without it, so acknowledgements still arrive while the clock stands
    // still.
    auto clock = platform::runtime::ManualClock::create();
    RelayConnection relay(clock);
    // Delayed, so each stream is still unacknowledged when it is offered.
    ASSERT_TRUE(relay.connect(delayed_relay(100ms)));
    auto observer = observe(relay);
    ASSERT_TRUE(observer);
    const auto exports = [this] { return sink_.count(kCompletionObserverTarget, kObservationMessage); };

    // Offers one stream and waits until the observer is done with it (its
    // export included).
    const auto follow = [&](std::uint64_t acknowledged) {
        // A failed ASSERT inside the lambda leaves only the lambda. The test body goes on to the
        // next step, so one failure here can be followed by others.
        EXPECT_EQ(offer(*observer, relay.send_finished(100)), OfferLabel::sampled);
        ASSERT_TRUE(wait_outcomes(*observer, RecoveryOutcome::acknowledged, acknowledged));
        ASSERT_TRUE(
            RelayConnection::wait_until([&] { return observer->shared()->slot_state() == ObserverSlotState::idle; }));
    };
    // On the clock the four streams end at 0, 5, 9 and 10 s. The first is too early after the
    // observer's start, the second is due, the third comes 4 s after that export and the fourth
    // exactly 5 s after it, so the limit itself counts as due.
    follow(1);
    EXPECT_EQ(exports(), 0u);
    clock->advance(5s);
    follow(2);
    EXPECT_EQ(exports(), 1u);
    clock->advance(4s);
    follow(3);
    EXPECT_EQ(exports(), 1u);
    clock->advance(1s);
    follow(4);
    EXPECT_EQ(exports(), 2u);
    const auto events = summaries(sink_);
    // Two exports of three events each, so the second export's observation is at index 3.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].field("final_partial"), "false");
    // Both times count from the observer's start and not from the export before. The second export
    // therefore says 5000 and 10000, and the spacing is their difference.
    EXPECT_EQ(events[0].field("previous_export_elapsed_ms"), "0");
    EXPECT_EQ(events[0].field("export_elapsed_ms"), "5000");
    EXPECT_EQ(events[3].field("previous_export_elapsed_ms"), "5000");
    EXPECT_EQ(events[3].field("export_elapsed_ms"), "10000");
}

TEST_F(CompletionObserverTest, RecordingOffMovesNoCounter) {
    // A metrics instance of its own keeps the switch from affecting other tests that use the
    // process-wide one.
    metrics::RelayMetrics off(metrics::RelayMetrics::Switch::off);
    RelayConnection relay;
    ASSERT_TRUE(relay.connect({}));
    auto observer = observe(relay, off);
    ASSERT_TRUE(observer);
    // The offer is made twice to show that the first one left nothing behind that would let the
    // second start recording.
    EXPECT_EQ(offer(*observer, relay.send_finished(100)), OfferLabel::recording_disabled);
    EXPECT_EQ(offer(*observer, relay.send_finished(100)), OfferLabel::recording_disabled);
    // With recording off no shared state is created and the cell stays empty, so there is no task
    // to wait for either. That is why this test does not call final_summaries().
    EXPECT_EQ(observer->shared(), nullptr);
    EXPECT_EQ(cell_->get(), nullptr);
}

TEST_F(CompletionObserverTest, OnlySessionBatchConnectionsAreObserved) {
    RelayFixtureOptions options;
    // Only the plain session protocol is left for the handshake to agree on, so the connection
    // itself succeeds and the observer is what has to be refused.
    options.scenario.alpn = {std::string(protocol::kSessionAlpn)};
    RelayConnection relay;
    ASSERT_TRUE(relay.connect(std::move(options)));
    EXPECT_FALSE(observe(relay));
}

}  // namespace
}  // namespace korvane::relay::transport
