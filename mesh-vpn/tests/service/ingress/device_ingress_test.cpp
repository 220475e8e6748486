// The device ingress over the gateway's egress queue (and over a gateway
// packet source) on a current-thread runtime with a manual clock: drops
// counted and warned about at most once a second, the MTU bound, the DNS
// class and the authorization a packet carries into the queue; and the TUN
// write loop's outcomes.
#include "mesh_vpn/service/ingress/device_ingress.hpp"

#include <gtest/gtest.h>
#include <cerrno>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::ingress {
namespace {

namespace rt = platform::runtime;
namespace auth = admission::home_authorization;
using userspace_gateway::home_forwarder::stack::HomeEgressMessage;

// Sends everything to "peer-a", except packets to 10.9.0.66, which it refuses.
class RefusingPolicy final : public LocalTunnelPolicy {
public:
    // Every admitted packet gets the same shared destination object. A refusal comes back as a
    // Security error, whose text the ingress later puts into its drop warning.
    rt::Task<std::expected<queue::Destination, ServiceError>> admit(const packets::ParsedTunnelPacket& packet,
                                                                    const PacketHandles&) override {
        if (packet.destination == tcpip::ip_wire::IpAddress(tcpip::ip_wire::Ipv4Address(10, 9, 0, 66)))
            co_return std::unexpected(ServiceError{ServiceError::Security{"no route for this destination"}});
        co_return peer;
    }
    queue::Destination peer = std::make_shared<const queue::Bytes>(queue::Bytes{'p', 'e', 'e', 'r', '-', 'a'});
};

// The packet is 28 bytes longer than `data`: 20 bytes of IPv4 header and 8 of UDP header. The
// default of 12 gives 40 bytes. `port` is the destination port, the one that decides the queue
// class.
queue::Bytes udp_to(std::string_view destination, std::uint16_t port, std::size_t data = 12) {
    return test_support::ipv4_packet("10.9.0.1", destination, 17, test_support::udp_datagram(40000, port, data));
}

queue::Bytes malformed() {
    auto packet = udp_to("10.9.0.2", 9000);
    // Bytes 10 and 11 of an IPv4 header hold its checksum. Flipping every bit of one of them
    // always changes the sum, so the packet cannot pass by chance.
    packet[10] ^= 0xff;  // header checksum
    return packet;
}

// The ingress runs as a task on the test's own thread, so it makes progress only while a test
// drives the runtime. Tests feed it through put() and then look at the queue, the status hub or
// the log.
class IngressTest : public ::testing::Test {
protected:
    // Besides gtest, the shutdown test calls this a second time to start a fresh ingress. It
    // replaces the queue, the sender and the task, uses whatever token `shutdown` holds at that
    // moment, and keeps the clock and the hub.
    void SetUp() override {
        queue = *queue::new_vpn_outbound_queue(kMtu, clock);
        // Room for 64 packets is enough even for a loop of 1000, because put() lets the ingress
        // drain the channel after each send.
        auto [sender, receiver] = rt::mpsc::channel<HomeEgressMessage>(64);
        // The sender sits behind a pointer so that a test can destroy it with reset(). It is the
        // channel's one sender, so that closes the channel under the ingress.
        egress = std::make_unique<rt::mpsc::Sender<HomeEgressMessage>>(std::move(sender));
        task = runtime.spawn(run_device_ingress(DeviceIngress{.device = GatewayIngress{std::move(receiver)},
                                                              .policy = std::make_shared<RefusingPolicy>(),
                                                              .queue = queue,
                                                              .shutdown = shutdown,
                                                              .status_hub = hub,
                                                              .mtu = kMtu,
                                                              .payloads = nullptr,
                                                              .clock = clock}));
    }

    // Returns once the ingress has nothing more to do, so the packet's queue entry, drop count and
    // warning can be checked right away. A failed ASSERT here leaves this helper but does not stop
    // the test that called it.
    void put(queue::Bytes packet) {
        ASSERT_TRUE(egress->try_send(HomeEgressMessage{std::move(packet), authorization}).has_value());
        runtime.run_until_idle();
    }

    // The count runs on for as long as the hub lives, so a test that looks at single packets has
    // to compare it before and after.
    std::uint64_t drops() const { return telemetry::read_status_snapshot(*hub).packets_dropped; }

    static constexpr std::uint16_t kMtu = 200;
    // Members are destroyed in reverse order, so the runtime, declared first, outlives the task
    // handle, the sender and the queue.
    rt::Runtime runtime{rt::Runtime::current_thread()};
    // Time stands still unless a test calls advance(). The hub and the authorization below are
    // built from this clock, so it has to be declared before them.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub(clock);
    std::shared_ptr<queue::VpnOutboundQueue> queue;
    rt::CancellationToken shutdown;
    auth::HomeAuthorization authorization =
        auth::create_active_home_authorization(clock, auth::HomeLeaseRecord{}, auth::PeerSessionBinding{});
    std::unique_ptr<rt::mpsc::Sender<HomeEgressMessage>> egress;
    std::optional<rt::JoinHandle<std::expected<void, ServiceError>>> task;
};

TEST_F(IngressTest, DropWarningsShareOneLimiterOfOneASecond) {
    platform::logging::TestSink logs("info");
    // Both texts are added up because malformed packets and policy refusals draw on the same
    // limiter. Counting one text alone would miss a warning logged under the other.
    auto warnings = [&] {
        return logs.count(queue::kSenderLogTarget, kPacketDroppedText) +
               logs.count(queue::kSenderLogTarget, kPolicyDropText);
    };
    // The clock does not move during the loop. The first drop is logged at once, and the other 999
    // are counted but stay silent.
    for (int i = 0; i < 1000; ++i)
        put(malformed());
    EXPECT_EQ(drops(), 1000U);
    EXPECT_EQ(warnings(), 1U);

    // Half a second after the first warning the limiter is still closed. A drop for another
    // reason, here a policy refusal, does not open it either.
    clock->advance(std::chrono::milliseconds(500));
    put(udp_to("10.9.0.66", 9000));
    EXPECT_EQ(drops(), 1001U);
    EXPECT_EQ(warnings(), 1U);

    // This makes exactly 1000 ms since the first warning, so the bound is inclusive: a drop at the
    // full second is logged again.
    clock->advance(std::chrono::milliseconds(500));
    put(udp_to("10.9.0.66", 9000));
    EXPECT_EQ(warnings(), 2U);
    const auto events = logs.events();
    EXPECT_EQ(events.back().message, kPolicyDropText);
    // The drops since the first warning, this one included: 999 malformed
    // packets and two refusals.
    EXPECT_EQ(events.back().field("dropped"), "1001");
    // The warning carries the error of the drop that set it off, not of those it sums up, which
    // here were mostly malformed packets.
    EXPECT_EQ(events.back().field("error"), "security validation failed: no route for this destination");
    // Neither kind of drop may leave anything behind in the outbound queue.
    EXPECT_EQ(queue::vpn_queue_snapshot(*queue)->queued_packets, 0U);
}

TEST_F(IngressTest, QueuesCheckedPacketsByClassWithTheirAuthorization) {
    platform::logging::TestSink logs("info");
    // `queue_class` is set just for the packets that get queued, and `error` just for those that
    // are dropped.
    struct Case {
        queue::Bytes packet;
        bool queued;
        std::optional<queue::QueueClass> queue_class;
        const char* error;
    };
    std::vector<Case> cases;
    // 172 bytes of data and 28 of headers make 200, exactly the MTU, which is still accepted. The
    // next case has one byte more and is dropped.
    cases.push_back({udp_to("10.9.0.2", 9000, kMtu - 28), true, queue::QueueClass::General, nullptr});
    cases.push_back(
        {udp_to("10.9.0.2", 9000, kMtu - 27), false, std::nullopt, "IP packet rejected: length 201 exceeds MTU 200"});
    // Destination port 53 selects the DNS class. The case after it shows that 5353 does not, so
    // the port is compared as a whole number.
    cases.push_back({udp_to("10.9.0.2", 53), true, queue::QueueClass::Dns, nullptr});
    cases.push_back({udp_to("10.9.0.2", 5353), true, queue::QueueClass::General, nullptr});
    // An empty packet has no first byte to read a version from. It has to be dropped as an unknown
    // version rather than be read out of bounds.
    cases.push_back({{}, false, std::nullopt, "IP packet rejected: unknown IP version"});
    for (Case& c : cases) {
        // Two seconds are more than the warning interval, so each dropped case gets a warning of
        // its own. Without the step, a rejection soon after another would be counted but not
        // logged, and the log check would fail.
        clock->advance(std::chrono::seconds(2));
        logs.clear();
        const auto drops_before = drops();
        // put() takes its argument by value, so `c.packet` stays intact for the byte comparison
        // further down.
        put(c.packet);
        EXPECT_EQ(drops() - drops_before, c.queued ? 0U : 1U) << c.packet.size();
        if (c.error) {
            ASSERT_EQ(logs.count(queue::kSenderLogTarget, kPacketDroppedText), 1U);
            EXPECT_EQ(logs.events().front().field("error"), c.error);
        }
        // Dropped cases end here, as there is no batch to take for them.
        if (!c.queue_class) continue;
        auto batch = queue::take_vpn_batch(queue, *c.queue_class, hub);
        // Two things have to hold before the batch is used: the call gave a result, and that
        // result is a batch and not an error.
        ASSERT_TRUE(batch && batch->has_value()) << c.packet.size();
        const auto& selected = **batch;
        // Exactly one packet also shows that the earlier cases left nothing in this class, since
        // each queued packet is taken within its own round.
        ASSERT_EQ(selected.packet_count(), 1U);
        EXPECT_EQ(selected.payloads()[0], c.packet);
        EXPECT_EQ(*selected.destination(), (queue::Bytes{'p', 'e', 'e', 'r', '-', 'a'}));
        ASSERT_TRUE(selected.authorization().has_value());
        // The authorization is compared by identity: the batch must carry the very one that put()
        // sent along with the packet.
        EXPECT_EQ(selected.authorization()->handle->identity(), authorization.identity());
    }
}

TEST_F(IngressTest, PacketsOfOneAuthorizationShareABatch) {
    // Destination, class and authorization are the same for all five packets, and nothing is taken
    // in between, so a single take must return them all.
    for (int i = 0; i < 5; ++i)
        put(udp_to("10.9.0.2", 9000));
    auto batch = queue::take_vpn_batch(queue, queue::QueueClass::General, hub);
    ASSERT_TRUE(batch && batch->has_value());
    EXPECT_EQ((*batch)->packet_count(), 5U);
}

TEST_F(IngressTest, EndsWithSuccessOnShutdownAndWithAnErrorWhenTheGatewayGoes) {
    // The ingress got a copy of this token in SetUp(). Cancelling the fixture's token reaches it
    // because copies share their state.
    shutdown.cancel();
    runtime.run_until_idle();
    auto joined = task->try_join();
    // There are three layers to tell apart: the task has finished, it was joined without a
    // failure, and, in the next line, the ingress itself returned success.
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(joined->value().has_value());

    // The old token stays cancelled and would end the second ingress at once with success. It has
    // to be replaced before SetUp() hands it on.
    shutdown = rt::CancellationToken{};
    SetUp();
    // Dropping the sender ends the gateway's side with no shutdown asked for, and the ingress must
    // report that as an error.
    egress.reset();
    runtime.run_until_idle();
    joined = task->try_join();
    ASSERT_TRUE(joined && *joined);
    ASSERT_FALSE(joined->value().has_value());
    EXPECT_EQ(errors::to_string(joined->value().error()),
              std::string("service state error: ") + kGatewayQueueClosedText.data());
}

// A gateway's own packets, scripted: each read takes the next item; with
// `ready`, what is queued is also offered without a wait, and `waits`
// counts the waiting reads.
class ScriptedSource final : public GatewayPacketSource {
public:
    explicit ScriptedSource(rt::mpsc::Receiver<std::expected<GatewayOutboundPacket, ServiceError>> items,
                            bool ready = false)
        : items_(std::move(items)), ready_(ready) {}
    rt::Task<std::expected<GatewayOutboundPacket, ServiceError>> next_packet() override {
        // Counted before the wait begins, so a read that is still pending is included.
        ++waits;
        auto item = co_await items_.receive();
        // A closed channel gets a text of its own, so it cannot be mistaken for an error that a
        // test has scripted.
        if (!item) co_return std::unexpected(ServiceError{ServiceError::State{"script ended"}});
        // The item may itself be an error, which is passed on just like a packet.
        co_return std::move(*item);
    }
    // An empty result means that nothing can be had without waiting, either because `ready` is off
    // or because no item is there. A scripted error is an item too and comes back as a value.
    std::optional<std::expected<GatewayOutboundPacket, ServiceError>> try_next_packet() override {
        if (!ready_) return std::nullopt;
        auto item = items_.try_receive();
        if (!item) return std::nullopt;
        return std::move(*item);
    }
    int waits = 0;

private:
    rt::mpsc::Receiver<std::expected<GatewayOutboundPacket, ServiceError>> items_;
    bool ready_;
};

TEST(GatewaySourceIngress, PacketsKeepTheirAuthorizationOrNoneAndASourceErrorEndsTheIngress) {
    constexpr std::uint16_t kMtu = 200;
    rt::Runtime runtime{rt::Runtime::current_thread()};
    auto clock = rt::ManualClock::create();
    auto hub = telemetry::new_status_hub(clock);
    auto queue = *queue::new_vpn_outbound_queue(kMtu, clock);
    auto [sender, receiver] = rt::mpsc::channel<std::expected<GatewayOutboundPacket, ServiceError>>(8);
    // The source is built without `ready`, so each packet here reaches the ingress through the
    // waiting next_packet().
    auto task = runtime.spawn(run_device_ingress(
        DeviceIngress{.device = GatewaySourceIngress{std::make_shared<ScriptedSource>(std::move(receiver))},
                      .policy = std::make_shared<RefusingPolicy>(),
                      .queue = queue,
                      .shutdown = {},
                      .status_hub = hub,
                      .mtu = kMtu,
                      .payloads = nullptr,
                      .clock = clock}));
    const auto authorization =
        auth::create_active_home_authorization(clock, auth::HomeLeaseRecord{}, auth::PeerSessionBinding{});
    for (const bool tagged : {true, false}) {
        // Different ports make the two packets differ, so the payload check would notice the first
        // one turning up again.
        const queue::Bytes packet = udp_to("10.9.0.2", tagged ? 9000 : 9001);
        ASSERT_TRUE(
            sender.try_send(GatewayOutboundPacket{packet, tagged ? std::optional(authorization) : std::nullopt}));
        runtime.run_until_idle();
        // Each packet is taken before the next is sent, so a tagged and an untagged one never wait
        // in the queue together.
        auto batch = queue::take_vpn_batch(queue, queue::QueueClass::General, hub);
        ASSERT_TRUE(batch && batch->has_value()) << tagged;
        EXPECT_EQ((*batch)->payloads()[0], packet);
        // A missing authorization has to stay missing: the ingress must not fill one in or carry
        // over the one from the round before.
        ASSERT_EQ((*batch)->authorization().has_value(), tagged);
        if (tagged) {
            EXPECT_EQ((*batch)->authorization()->handle->identity(), authorization.identity());
        }
    }
    // The sender is still alive, so the channel is open and the end of the task can only come from
    // this scripted error.
    ASSERT_TRUE(sender.try_send(std::unexpected(ServiceError{ServiceError::State{"userspace stack egress closed"}})));
    runtime.run_until_idle();
    auto joined = task.try_join();
    ASSERT_TRUE(joined && *joined);
    ASSERT_FALSE(joined->value().has_value());
    EXPECT_EQ(errors::to_string(joined->value().error()), "service state error: userspace stack egress closed");
}

// Under load the gateway holds packets when the ingress looks: those are
// taken, all with their authorization, without a wait each, and an
// error the source holds ends the ingress the same way.
TEST(GatewaySourceIngress, HeldPacketsAreTakenWithoutAWaitEach) {
    constexpr std::uint16_t kMtu = 200;
    rt::Runtime runtime{rt::Runtime::current_thread()};
    auto clock = rt::ManualClock::create();
    auto hub = telemetry::new_status_hub(clock);
    auto queue = *queue::new_vpn_outbound_queue(kMtu, clock);
    auto [sender, receiver] = rt::mpsc::channel<std::expected<GatewayOutboundPacket, ServiceError>>(8);
    const auto authorization =
        auth::create_active_home_authorization(clock, auth::HomeLeaseRecord{}, auth::PeerSessionBinding{});
    std::vector<queue::Bytes> sent;
    // Three packets and an error go in before the task is spawned, so all four items are there
    // when the ingress first looks. The channel has room for eight.
    for (int i = 0; i < 3; ++i) {
        sent.push_back(udp_to("10.9.0.2", 9000));
        ASSERT_TRUE(sender.try_send(GatewayOutboundPacket{sent.back(), authorization}));
    }
    ASSERT_TRUE(sender.try_send(std::unexpected(ServiceError{ServiceError::State{"userspace stack egress closed"}})));
    // The test keeps its own pointer to the source so that it can read `waits` after the ingress
    // has ended.
    auto source = std::make_shared<ScriptedSource>(std::move(receiver), true);
    auto task = runtime.spawn(run_device_ingress(DeviceIngress{.device = GatewaySourceIngress{source},
                                                               .policy = std::make_shared<RefusingPolicy>(),
                                                               .queue = queue,
                                                               .shutdown = {},
                                                               .status_hub = hub,
                                                               .mtu = kMtu,
                                                               .payloads = nullptr,
                                                               .clock = clock}));
    runtime.run_until_idle();
    auto joined = task.try_join();
    ASSERT_TRUE(joined && *joined);
    ASSERT_FALSE(joined->value().has_value());
    EXPECT_EQ(errors::to_string(joined->value().error()), "service state error: userspace stack egress closed");
    // Zero means that all four items, the closing error included, came through try_next_packet().
    EXPECT_EQ(source->waits, 0);
    // The error ended the ingress, but the packets accepted before it are still in the queue and
    // can be taken.
    auto batch = queue::take_vpn_batch(queue, queue::QueueClass::General, hub);
    ASSERT_TRUE(batch && batch->has_value());
    ASSERT_EQ((*batch)->payloads().size(), sent.size());
    // The batch keeps the order in which the packets were sent.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ((*batch)->payloads()[i], sent[i]) << i;
    ASSERT_TRUE((*batch)->authorization().has_value());
    EXPECT_EQ((*batch)->authorization()->handle->identity(), authorization.identity());
}

// A device whose writes take what `accepts` says, after `busy` refusals.
struct ScriptedDevice {
    long accepts = 0;
    int error_number = 0;
    int busy = 0;
    int waits = 0;
    // Follows the convention of POSIX write(): the number of bytes taken, or -1 with the reason in
    // errno. Pending `busy` refusals come first, then the fixed error, then `accepts`.
    long write_once(std::span<const std::uint8_t>) {
        if (busy > 0) {
            --busy;
            errno = EAGAIN;
            return -1;
        }
        if (error_number) {
            errno = error_number;
            return -1;
        }
        return accepts;
    }
    // Completes at once, as there is no real descriptor to wait for. The count shows how often the
    // write loop had to come here.
    rt::Task<void> wait_writable() {
        ++waits;
        co_return;
    }
};

TEST(TunPacketWrite, ReportsShortAndFailedWrites) {
    rt::Runtime runtime{rt::Runtime::current_thread()};
    const std::vector<std::uint8_t> packet(1400, 0x45);
    struct Case {
        ScriptedDevice device;
        const char* error;
        int waits;
    };
    // Three EAGAIN refusals cost three waits, and the fourth write succeeds. A short write is an
    // error and is not continued, because each write to a TUN device is one packet and the
    // remaining 400 bytes would count as another.
    Case cases[] = {
        {{.accepts = 1400}, nullptr, 0},
        {{.accepts = 1400, .busy = 3}, nullptr, 3},
        {{.accepts = 1000}, "TUN device error: short packet write: 1000/1400", 0},
        {{.error_number = EIO}, "TUN device error: packet write failed: ", 0},
    };
    for (Case& c : cases) {
        auto written = runtime.block_on(write_device_packet(c.device, packet));
        // The outer result belongs to block_on(), the inner one to the write. A failed write must
        // show up in the inner one.
        ASSERT_TRUE(written.has_value());
        if (!c.error) {
            EXPECT_TRUE(written->has_value());
        } else {
            ASSERT_FALSE(written->has_value());
            // Just the start of the text is compared, which leaves open what follows the colon
            // after a failed write.
            EXPECT_TRUE(errors::to_string(written->error()).starts_with(c.error))
                << errors::to_string(written->error());
        }
        EXPECT_EQ(c.device.waits, c.waits);
    }
}

TEST(LocalDropLogDue, AdvancesOnlyWhenDue) {
    const rt::Instant start{};
    rt::Instant next = start;
    // A limiter whose next time equals the present is due, so the first drop is logged without
    // delay.
    EXPECT_TRUE(local_drop_log_due(next, start));
    EXPECT_EQ(next, start + std::chrono::seconds(1));
    // One millisecond too early: the answer is no, and the due time must not move, or steady drops
    // would push the next warning away for good.
    EXPECT_FALSE(local_drop_log_due(next, start + std::chrono::milliseconds(999)));
    EXPECT_EQ(next, start + std::chrono::seconds(1));
    // When the call comes late, the next time counts from the call and not from the old due time:
    // 1500 ms gives 2500 ms, not 2000.
    EXPECT_TRUE(local_drop_log_due(next, start + std::chrono::milliseconds(1500)));
    EXPECT_EQ(next, start + std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::ingress
