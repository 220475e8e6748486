// The service loop over an inbox of the test's own queues and a recording
// packet device: how it ends (closed queue, shutdown with messages queued,
// shutdown during a device write that never completes), the batch
// deliveries and their drop counts per role, the Home answers of a client
// (only the current attempt counts), the admission lanes of a Home host,
// and the sorting of payloads by kind.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/home_service/service_helpers.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_generated.h"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/service_inbox.hpp"
#include "support/tunnel_packets.hpp"
#include "vpn_messages/home_control_values.hpp"

namespace korvane::mesh_vpn::service::loop {
namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using Bytes = std::vector<std::uint8_t>;

using RecordingDevice = test_support::RecordingPacketDevice;
using TestInbox = test_support::ServiceInbox;

// The text form of test peer `n`. The admission helpers take the same number, so a message pushed
// as `identity(3)` belongs to the client admitted with 3.
std::string identity(std::uint8_t n) {
    return test_support::admission_identity(n).text();
}

// A whole IPv4 packet (protocol 17) from port 4000 to port 5000 with `data` bytes of UDP payload.
// The same arguments give the same bytes, so a test can build a packet again to compare it with
// what the device recorded.
Bytes udp(std::string_view from, std::string_view to, std::size_t data = 8) {
    return test_support::ipv4_packet(from, to, 17, test_support::udp_datagram(4000, 5000, data));
}

Bytes batch_of(const std::vector<Bytes>& packets) {
    return *vpn_messages::encode_vpn_batch(packets);
}

// The hub's running total. It is never reset within a test, so a test that runs the loop several
// times takes the value beforehand and compares the difference.
std::uint64_t dropped(const telemetry::StatusHub& hub) {
    return telemetry::read_status_snapshot(hub).packets_dropped;
}

// One loop's surroundings: the inbox it reads, the token that stops it, and the hub and device
// that record what it did. A test fills the inbox, adjusts a context from `context()`, runs the
// loop, and then reads the counters and the written packets.
class ServiceLoop : public ::testing::Test {
protected:
    // A context with what every role needs; `classic`, `home_client`, `home_admission` and
    // `pairing` are left for the test to set. Each call for a host role creates a fresh admission
    // state, so clients have to be admitted on the context that is then run.
    ServiceLoopContext context(ServiceRole role) {
        ServiceLoopContext made;
        made.shutdown = shutdown;
        // A plain pointer into the fixture: the inbox has to outlive the loop, and a test that
        // swaps in a new TestInbox sets it again before reusing a context.
        made.inbox = &inbox.inbox;
        made.role = role;
        made.hub = hub;
        made.device = device;
        made.mtu = 1400;
        // Peer 9 is the gateway in this fixture, so a client loop treats batches and Home answers
        // from other identities as foreign.
        made.gateway_identity = identity(9);
        if (role != ServiceRole::Client) {
            config::AppConfig config;
            config.host_access = config::HostAccessMode::lan_only;
            const bool classic = role == ServiceRole::ClassicGateway;
            made.gateway_admission =
                ma::new_admission_context(config, classic, ma::password_access::new_password_protection(clock), clock);
        }
        return made;
    }
    // Runs the loop task to its end once the queues are closed.
    std::expected<void, ServiceError> run_to_end(ServiceLoopContext made) {
        // Closing first does not lose what was pushed: the loop works through the waiting messages
        // and then ends on the closed queue. With the queue left open, the wait below would not
        // return unless a message or the shutdown token ended the loop.
        inbox.close();
        auto ended = runtime.block_on(run_service_loop_task(std::move(made)));
        // Two results are nested here: the outer one says whether the task itself finished, the
        // inner one is how the loop ended. Only the inner one is handed to the test.
        EXPECT_TRUE(ended.has_value());
        return ended ? *ended : std::unexpected(ServiceError{ServiceError::State{"loop task failed"}});
    }
    // Turns either outcome into one string, so a failed comparison prints the actual error text.
    static std::string end_text(const std::expected<void, ServiceError>& end) {
        return end ? "success" : errors::to_string(end.error());
    }

    // Two worker threads let a spawned loop run while the test thread spins on a counter. As the
    // first member it is destroyed last, after the inbox, so a spawned loop has to be joined
    // before the test ends.
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "loop-test")};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::CancellationToken shutdown;
    TestInbox inbox;
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    std::shared_ptr<RecordingDevice> device = std::make_shared<RecordingDevice>();
};

TEST_F(ServiceLoop, EndsWithAnErrorOnlyWhenItsQueueCloses) {
    EXPECT_EQ(end_text(run_to_end(context(ServiceRole::Client))), "service state error: mesh incoming queue closed");
}

TEST_F(ServiceLoop, ShutdownEndsWithSuccessWhileMessagesWait) {
    for (int i = 0; i < 40; ++i)
        inbox.push(identity(9), batch_of({udp("10.77.0.1", "10.77.0.2")}));
    // Cancelled before the loop starts and with the queue left open, so success can only come from
    // the token. `run_to_end` would not do here, because it closes the queue.
    shutdown.cancel();
    auto ended = runtime.block_on(run_service_loop_task(context(ServiceRole::Client)));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(end_text(*ended), "success");
}

TEST_F(ServiceLoop, BatchesThatAreRefusedCountEveryPacketAndLogOnce) {
    platform::logging::TestSink logs("debug");
    // Five packets in one batch tell the two counts apart: drops are counted per packet (5), the
    // log line is written once per batch (1).
    const std::vector<Bytes> five(5, udp("10.77.0.1", "10.77.0.2"));
    struct Case {
        const char* name;
        ServiceRole role;
        std::string sender;
        bool authenticated;
        bool with_device;
        std::string_view event;
    };
    // Each case leaves one reason for the refusal. In the last one the sender is peer 9, the
    // gateway itself, so the sender check passes and the missing device is what drops the batch.
    const Case cases[] = {
        {"client: sender is not the gateway", ServiceRole::Client, identity(3), true, true,
         "remote tunnel policy drop"},
        {"host: sender has no lease", ServiceRole::ClassicGateway, identity(3), true, true,
         "remote tunnel policy drop"},
        {"host: no authenticated session", ServiceRole::ClassicGateway, identity(3), false, true,
         "remote tunnel policy drop"},
        {"client without a packet device", ServiceRole::Client, identity(9), true, false, kNoDeviceDropText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case closed its queue, so each case needs a new one.
        inbox = TestInbox();
        logs.clear();
        const auto before = dropped(*hub);
        inbox.push(c.sender, batch_of(five), c.authenticated);
        auto made = context(c.role);
        // Only the context loses the device. The fixture keeps its own, so the check for zero
        // writes below holds for this case too.
        if (!c.with_device) made.device = nullptr;
        EXPECT_EQ(end_text(run_to_end(std::move(made))), "service state error: mesh incoming queue closed");
        EXPECT_EQ(dropped(*hub) - before, 5U);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, c.event), 1U);
        EXPECT_EQ(device->count(), 0U);
    }
}

TEST_F(ServiceLoop, ClassicClientPacketsAreCheckedAndWritten) {
    platform::logging::TestSink logs("debug");
    auto made = context(ServiceRole::ClassicGateway);
    // Addresses follow the order of admission, not the peer number: as the first client admitted
    // here, peer 3 gets 10.77.0.2.
    const auto lease = test_support::admit_classic_client(*made.gateway_admission, 3);  // 10.77.0.2
    made.classic = classic::ClassicGateway{made.gateway_admission, nullptr, hub};
    // Same addresses as the first packet of the batch, so the header is the only thing that can
    // refuse this one.
    Bytes broken = udp("10.77.0.2", "192.168.1.4");
    broken[10] ^= 0xff;  // header checksum
    inbox.push(identity(3), batch_of({udp("10.77.0.2", "192.168.1.4", 100), udp("10.77.0.7", "192.168.1.4"), broken,
                                      udp("10.77.0.2", "8.8.8.8"), udp("10.77.0.2", "192.168.1.5", 50)}));
    // The mark at bytes 4 to 7 sorts this as a batch, but the rest does not decode. With no
    // packets to count, it adds a single drop.
    inbox.push(identity(3), Bytes{0, 0, 0, 0, 'R', 'L', 'V', 'P', 1, 2});
    EXPECT_EQ(end_text(run_to_end(std::move(made))), "service state error: mesh incoming queue closed");
    // Has to stop the test on a mismatch, because the next lines index the recorded packets. The
    // first and the last packet of the batch arrive in order, so a refused packet does not hold up
    // those behind it.
    ASSERT_EQ(device->count(), 2U);
    EXPECT_EQ(device->written[0], udp("10.77.0.2", "192.168.1.4", 100));
    EXPECT_EQ(device->written[1], udp("10.77.0.2", "192.168.1.5", 50));
    // Outside the lease, a broken header, a public destination on a LAN-only
    // host, and the undecodable batch.
    EXPECT_EQ(dropped(*hub), 4U);
    // Inside an accepted batch the refusals are logged per packet: two by policy (source outside
    // the lease, public destination). The broken header and the undecodable batch have texts of
    // their own, and 2 + 1 + 1 gives the four drops above.
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel policy drop"), 2U);
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel packet dropped"), 1U);
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, "VPN batch dropped"), 1U);
    const auto snapshot = telemetry::read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.packets_received, 2U);
}

TEST_F(ServiceLoop, ShutdownWinsOverADeviceWriteThatNeverCompletes) {
    auto made = context(ServiceRole::ClassicGateway);
    test_support::admit_classic_client(*made.gateway_admission, 3);
    made.classic = classic::ClassicGateway{made.gateway_admission, nullptr, hub};
    // Set before the loop starts, so that already the first write hangs.
    device->block = true;
    inbox.push(identity(3), batch_of({udp("10.77.0.2", "192.168.1.4"), udp("10.77.0.2", "192.168.1.4")}));
    // Spawned rather than run to its end, because the test has to act while the write is pending.
    // The queue stays open, so a closed queue cannot be what ends the loop.
    auto task = runtime.spawn(run_service_loop_task(std::move(made)));
    // Once the write waits, the loop has taken the batch.
    while (device->started == 0)
        std::this_thread::yield();
    shutdown.cancel();
    auto ended = runtime.block_on(task.join());
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(end_text(**ended), "success");
    // Both packets count: the one whose write was abandoned and the one behind it that was never
    // started.
    EXPECT_EQ(dropped(*hub), 2U);
}

// A Home client's answers: `current` decides whether an answer is the
// current attempt's.
class ScriptedAnswers final : public HomeClientAnswers {
public:
    // Judges by the attempt id alone. Whether the sender is the gateway is for the loop to check
    // before it asks.
    std::expected<HomeAnswerFit, ServiceError> take_acceptance(const vpn_messages::HomeAcceptance& acceptance,
                                                               const mesh::EngineMessage&) override {
        return acceptance.attempt_id == current ? HomeAnswerFit::Current : HomeAnswerFit::Stale;
    }
    std::expected<HomeAnswerFit, ServiceError> match_rejection(const vpn_messages::HomeRejection& rejection) override {
        return rejection.attempt_id == current ? HomeAnswerFit::Current : HomeAnswerFit::Stale;
    }
    // Only counts, so a test can tell that the loop withdraws the authorization once for a current
    // rejection and not at all for stale answers.
    void end_current_authorization(const mesh::EngineMessage&) override { ++ended; }
    // Answers built for attempt 1 are current, those built for 2 are stale.
    mesh_vpn::home::HomeAttemptId current = test_support::attempt(1);
    int ended = 0;
};

// The message is chosen to be recognisable: it comes back in the loop's end text when the
// rejection counts.
Bytes rejection_for(std::uint8_t attempt) {
    vpn_messages::HomeRejection rejection{.attempt_id = test_support::attempt(attempt),
                                          .refusal = errors::HomeAdmissionRefusal(errors::HomeRefusalKind::Busy),
                                          .message = "not today",
                                          .current_session_id = std::nullopt,
                                          .policy_generation = 0};
    return *vpn_messages::encode_home_rejected(rejection);
}

// A complete acceptance in which only the attempt id varies, so a stale and a current one differ
// in nothing else.
Bytes acceptance_for(std::uint8_t attempt) {
    auto acceptance = test_support::acceptance();
    acceptance.attempt_id = test_support::attempt(attempt);
    return *vpn_messages::encode_home_accepted(acceptance);
}

TEST_F(ServiceLoop, OnlyTheCurrentAttemptsAnswersCount) {
    auto answers = std::make_shared<ScriptedAnswers>();
    auto made = context(ServiceRole::Client);
    made.home_client = answers;
    made.admission_responses =
        std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first);
    // The receiver created with the channel was discarded above; this subscription keeps one in
    // place while the loop runs.
    auto responses = made.admission_responses->subscribe();
    // Stale answers, one from another identity, then the current acceptance:
    // three drops, one new value, and the loop goes on.
    inbox.push(identity(9), acceptance_for(2));
    inbox.push(identity(9), rejection_for(2));
    // It names the current attempt, so without the check of the sender this rejection would end
    // the loop with a refusal.
    inbox.push(identity(4), rejection_for(1));
    inbox.push(identity(9), acceptance_for(1));
    // Passed as a copy, not moved, because the same context is used again for the two runs below.
    EXPECT_EQ(end_text(run_to_end(made)), "service state error: mesh incoming queue closed");
    EXPECT_EQ(dropped(*hub), 3U);
    // The value went from 0 to 1 for the one current acceptance; the three dropped answers did not
    // touch it.
    EXPECT_EQ(made.admission_responses->borrow(), 1U);
    EXPECT_EQ(answers->ended, 0);

    // The current attempt's rejection ends the service with the refusal.
    inbox = TestInbox();
    made.inbox = &inbox.inbox;
    inbox.push(identity(9), rejection_for(1));
    // The queue is closed here as well, but the rejection is read first and decides how the loop
    // ends.
    EXPECT_EQ(end_text(run_to_end(made)), "Home admission refused: not today");
    EXPECT_EQ(answers->ended, 1);

    // Without a Home session an acceptance is unexpected.
    inbox = TestInbox();
    made.inbox = &inbox.inbox;
    made.home_client = nullptr;
    inbox.push(identity(9), acceptance_for(1));
    EXPECT_EQ(end_text(run_to_end(made)), "security validation failed: Unexpected Home admission");
}

TEST_F(ServiceLoop, HomeAdmissionWorkersRunInBoundedLanes) {
    platform::logging::TestSink logs("debug");
    auto made = context(ServiceRole::HomeHost);
    struct Recorded {
        std::mutex mutex;
        std::vector<std::string> senders;
        // Nothing signals this in the test, so a worker that has started keeps its place in the
        // lane and the later requests find it full.
        rt::Notify release;
    };
    auto recorded = std::make_shared<Recorded>();
    made.home_admission = [recorded](vpn_messages::HomeAdmissionRequest, ma::AuthenticatedIdentity sender,
                                     mesh::DeliveryMetadata) -> rt::Task<std::expected<void, ServiceError>> {
        {
            // The lock lives in its own block so that it is released before the worker suspends
            // below.
            std::lock_guard lock(recorded->mutex);
            recorded->senders.push_back(sender.text());
        }
        co_await recorded->release.notified();
        co_return std::unexpected(ServiceError{ServiceError::Security{"refused here"}});
    };
    const vpn_messages::HomeAdmissionRequest request{.attempt_id = test_support::attempt(5), .directory_revision = 0};
    const auto encoded = *vpn_messages::encode_home_request(request);
    // Four requests of one standing: two run, two are dropped.
    for (std::uint8_t client = 1; client <= 4; ++client)
        inbox.push(identity(client), encoded);
    // Without a packet device a host cannot admit.
    auto no_device = context(ServiceRole::HomeHost);
    no_device.device = nullptr;
    // Copied before `made` is moved into the loop task, which would leave the handler empty.
    no_device.home_admission = made.home_admission;

    auto task = runtime.spawn(run_service_loop_task(std::move(made)));
    // Two drops mean that the loop has taken the surplus requests. Closing the queue earlier would
    // end the loop at a less certain point.
    while (dropped(*hub) < 2)
        std::this_thread::yield();
    {
        std::lock_guard lock(recorded->mutex);
        // At most two, not exactly two: the drops can be counted before both started workers have
        // got as far as recording their sender.
        EXPECT_LE(recorded->senders.size(), 2U);
    }
    // The started workers are still waiting at this point, and the join below returns all the
    // same: the loop's end does not depend on them finishing.
    inbox.close();
    auto ended = runtime.block_on(task.join());
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(end_text(**ended), "service state error: mesh incoming queue closed");
    EXPECT_EQ(dropped(*hub), 2U);
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, kLaneBusyText), 2U);

    inbox = TestInbox();
    no_device.inbox = &inbox.inbox;
    inbox.push(identity(1), encoded);
    // The request is read before the closed queue is noticed, so the missing device is the error
    // reported.
    EXPECT_EQ(end_text(run_to_end(std::move(no_device))),
              "service state error: VPN host service requires a packet device");
}

TEST_F(ServiceLoop, PairingFramesRunInLaneZeroOnAHomeHostOnly) {
    // Four leading bytes, the mark "RLPA" at bytes 4 to 7, then one byte of body.
    const Bytes frame{0, 0, 0, 0, 'R', 'L', 'P', 'A', 7};
    // Atomic and shared, because the pairing tasks increment it on the runtime's threads while the
    // test reads it.
    auto started = std::make_shared<std::atomic<int>>(0);
    const PairingHostTask pairing = [started](mesh::EngineMessage) -> rt::Task<void> {
        ++*started;
        // Local to the coroutine, so nobody can signal it: a started pairing task holds its place
        // until it is torn down.
        rt::Notify never;
        co_await never.notified();
    };
    // A client and a classic gateway count the frame and go on.
    for (const auto role : {ServiceRole::Client, ServiceRole::ClassicGateway}) {
        inbox = TestInbox();
        const auto before = dropped(*hub);
        inbox.push(identity(9), frame);
        auto made = context(role);
        // Set for these roles too, so it is the role, not a missing handler, that keeps the frame
        // from being run.
        made.pairing = pairing;
        EXPECT_EQ(end_text(run_to_end(std::move(made))), "service state error: mesh incoming queue closed");
        EXPECT_EQ(dropped(*hub) - before, 1U);
    }
    EXPECT_EQ(*started, 0);

    // A host: an unauthenticated frame is dropped, two run, the fourth finds
    // the lane full.
    inbox = TestInbox();
    const auto before = dropped(*hub);
    inbox.push(identity(1), frame, false);
    // Two of these three fill the lane and the third is dropped. With the unauthenticated frame
    // that makes the two drops awaited below.
    for (std::uint8_t client = 1; client <= 3; ++client)
        inbox.push(identity(client), frame);
    auto made = context(ServiceRole::HomeHost);
    made.pairing = pairing;
    auto task = runtime.spawn(run_service_loop_task(std::move(made)));
    while (dropped(*hub) - before < 2)
        std::this_thread::yield();
    inbox.close();
    auto ended = runtime.block_on(task.join());
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(end_text(**ended), "service state error: mesh incoming queue closed");
    // A task that was given a place may not have run its first line when the loop ends, so fewer
    // than two is allowed.
    EXPECT_LE(*started, 2);
    EXPECT_EQ(dropped(*hub) - before, 2U);

    // Without the gateway admission handle a host cannot go on.
    inbox = TestInbox();
    inbox.push(identity(1), frame);
    auto broken = context(ServiceRole::HomeHost);
    broken.pairing = pairing;
    broken.gateway_admission = nullptr;
    EXPECT_EQ(end_text(run_to_end(std::move(broken))), "service state error: gateway admission is unavailable");
}

// A classic connection request on a Home host, and a Home admission request
// on a classic gateway: each is answered with a refusal from lane 3.
TEST_F(ServiceLoop, RequestsTheHostDoesNotServeAreRefusedFromLaneThree) {
    flatbuffers::FlatBufferBuilder builder;
    vpn_messages::schema::VpnControlBuilder root(builder);
    root.add_kind(0);
    // FlatBuffers puts the file identifier at bytes 4 to 7, behind the root offset, the same place
    // where the batch and pairing frames carry their marks. That is what lets the loop sort this
    // payload.
    builder.Finish(root.Finish(), vpn_messages::kVpnControlIdentifier.data());
    // Copied out, because the builder owns the buffer.
    const Bytes classic_request(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    const auto home_request =
        *vpn_messages::encode_home_request({.attempt_id = test_support::attempt(5), .directory_revision = 0});
    struct Case {
        const char* name;
        ServiceRole role;
        Bytes payload;
        std::string_view refusal;
    };
    const Case cases[] = {
        {"classic request on a Home host", ServiceRole::HomeHost, classic_request, classic::kHomeOnlyText},
        {"Home request on a classic gateway", ServiceRole::ClassicGateway, home_request,
         home_service::kNotKorvaneHostText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inbox = TestInbox();
        struct Replies {
            std::mutex mutex;
            std::vector<Bytes> sent;
        };
        auto replies = std::make_shared<Replies>();
        auto made = context(c.role);
        // Set for the Home host as well: its send function is how the refusal reaches the
        // requester in both cases.
        made.classic = classic::ClassicGateway{
            made.gateway_admission,
            [replies](mesh::PeerIdentity, Bytes bytes) -> rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> {
                std::lock_guard lock(replies->mutex);
                replies->sent.push_back(std::move(bytes));
                co_return mesh::DeliveryReceipt{};
            },
            hub};
        inbox.push(identity(3), c.payload);
        auto task = runtime.spawn(run_service_loop_task(std::move(made)));
        const auto answered = [&] {
            std::lock_guard lock(replies->mutex);
            return !replies->sent.empty();
        };
        // Bounded, so a reply that never comes fails the size check below instead of hanging the
        // test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answered() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // Closed only after the reply was seen, because the loop's end does not wait for work
        // still running in a lane.
        inbox.close();
        ASSERT_TRUE(runtime.block_on(task.join()).has_value());
        std::lock_guard lock(replies->mutex);
        // Exactly one answer per request, and the check has to stop the test before the first
        // element is read.
        ASSERT_EQ(replies->sent.size(), 1U);
        auto decoded = vpn_messages::decode_vpn_control_message(replies->sent[0]);
        ASSERT_TRUE(decoded.has_value());
        const auto* refused = std::get_if<vpn_messages::VpnAdmissionRefused>(&*decoded);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->message, c.refusal);
    }
}

TEST(ServiceInboundKind, PayloadsAreSortedInOrder) {
    // Eight bytes are the least that can hold the mark at bytes 4 to 7. The 7-byte prefix below
    // falls through to VpnMessage.
    const Bytes pairing8{0, 0, 0, 0, 'R', 'L', 'P', 'A'};
    const Bytes pairing7{0, 0, 0, 0, 'R', 'L', 'P'};
    const vpn_messages::HomeAdmissionRequest request{.attempt_id = test_support::attempt(5), .directory_revision = 0};
    const auto home_request = *vpn_messages::encode_home_request(request);
    const auto acceptance = acceptance_for(1);
    const auto refusal = *vpn_messages::encode_vpn_admission_refusal("no");
    const auto batch = batch_of({udp("10.77.0.1", "10.77.0.2")});
    struct Case {
        const char* name;
        Bytes payload;
        ServiceRole role;
        InboundKind kind;
    };
    // The role matters as much as the bytes: the same acceptance is a HomeFrame for a client but a
    // VpnMessage for a host, and the same refusal is ClassicControl on a classic gateway but a
    // VpnMessage on a client.
    const Case cases[] = {
        {"8-byte pairing frame", pairing8, ServiceRole::HomeHost, InboundKind::PairingFrame},
        {"7 bytes", pairing7, ServiceRole::HomeHost, InboundKind::VpnMessage},
        {"Home request on a host", home_request, ServiceRole::HomeHost, InboundKind::HomeFrame},
        {"acceptance on a host", acceptance, ServiceRole::HomeHost, InboundKind::VpnMessage},
        {"acceptance on a client", acceptance, ServiceRole::Client, InboundKind::HomeFrame},
        {"classic answer on a classic gateway", refusal, ServiceRole::ClassicGateway, InboundKind::ClassicControl},
        {"classic answer on a client", refusal, ServiceRole::Client, InboundKind::VpnMessage},
        {"batch on a classic gateway", batch, ServiceRole::ClassicGateway, InboundKind::VpnMessage},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_inbound(c.role, c.payload), c.kind) << c.name;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::loop
