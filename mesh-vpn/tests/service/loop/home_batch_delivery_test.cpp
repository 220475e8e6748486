// Home batch delivery: which packets of a Home session reach the device,
// how each outcome is booked, and the trace of a sampled packet.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/service/loop/home_batch_delivery.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/metrics/packet_path.hpp"
#include "support/admitted_clients.hpp"
#include "support/service_inbox.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::loop {
namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
namespace authz = mesh_vpn::admission::home_authorization;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The packet is `data` plus 28 bytes of IPv4 and UDP headers, so the default makes 36 bytes.
Bytes udp(std::string_view from, std::string_view to, std::size_t data = 8, std::uint16_t to_port = 5000) {
    return test_support::ipv4_packet(from, to, 17, test_support::udp_datagram(4000, to_port, data));
}

std::uint64_t dropped(const telemetry::StatusHub& hub) {
    return telemetry::read_status_snapshot(hub).packets_dropped;
}

// The error field of every event with `message`.
std::vector<std::string> errors_of(const platform::logging::TestSink& logs, std::string_view message) {
    // An event without an error field adds an empty string, so the size of the result still equals
    // the number of matching events.
    std::vector<std::string> found;
    for (const auto& event : logs.events())
        if (event.message == message) found.push_back(event.field("error").value_or(""));
    return found;
}

std::vector<platform::logging::CapturedEvent> with_stage(const platform::logging::TestSink& logs,
                                                         std::string_view stage) {
    // An event that has no stage field compares unequal and is left out.
    std::vector<platform::logging::CapturedEvent> found;
    for (auto& event : logs.events())
        if (event.field("stage") == stage) found.push_back(std::move(event));
    return found;
}

// A sink that records what reaches it and answers with `outcome`.
class RecordingSink final : public HomePacketSink {
public:
    rt::Task<HomeDeliveryOutcome> deliver_to_client(const HomeAuthorization&,
                                                    std::span<const std::uint8_t> packet) override {
        // The span is only borrowed for the call, so the bytes are copied. They are recorded
        // before the answer, which means that packets the sink refuses show up here too.
        to_client.emplace_back(packet.begin(), packet.end());
        co_return outcome;
    }
    rt::Task<HomeDeliveryOutcome> deliver_from_client(const ma::AdmissionEntry& entry, const HomeAuthorization&,
                                                      const packets::ParsedTunnelPacket& packet) override {
        from_client.emplace_back(packet.bytes.begin(), packet.bytes.end());
        // Kept in step with `from_client`: entry i names the client that sent packet i.
        senders.push_back(entry.identity().text());
        co_return outcome;
    }
    // True means taken, false means not taken but without an error, and an error means that the
    // device refused the packet. The same answer is given for each packet.
    HomeDeliveryOutcome outcome = true;
    std::vector<Bytes> to_client;
    std::vector<Bytes> from_client;
    std::vector<std::string> senders;
};

class HomeBatchDeliveryTest : public ::testing::Test {
protected:
    // The admission context gets the same manual clock that the leases are dated by. The clock is
    // initialized with the members, before this body runs.
    HomeBatchDeliveryTest() {
        config::AppConfig config;
        config.host_access = config::HostAccessMode::lan_only;
        admission =
            ma::new_admission_context(config, false, ma::password_access::new_password_protection(clock), clock);
    }

    // The client 10.77.0.5 of the Home's LAN, with an active authorization.
    home::HomeClientAuthorization client_authorization() {
        auto acceptance = test_support::home_lan_acceptance("10.77.0.5", "fd77:a4c1:5e29::5", 7);
        // The lease ends one hour ahead on a manual clock that no test here advances, so it does
        // not run out. Each call creates a separate authorization, which the replacement case
        // below depends on.
        return {authz::create_active_home_authorization(clock, {}, {clock->now() + 1h, {}}), acceptance};
    }

    // The number is the largest packet size the delivery accepts. The binder may be null, and
    // delivery still goes ahead then, as most tests here rely on.
    HomeDeliverySettings settings(HomeBatchBinder bind = nullptr) {
        return HomeDeliverySettings{hub, 1400, shutdown, std::move(bind)};
    }

    // Delivers one batch from `sender`.
    InboundBatchTotals deliver(HomeBatchDelivery& delivery, const std::vector<Bytes>& packets,
                               const ma::AdmissionEntryPtr& peer = nullptr, bool authenticated = true,
                               std::string sender = "host") {
        mesh::EngineMessage message;
        message.sender = std::move(sender);
        // The packets are encoded and decoded again, so the delivery sees a batch as it would come
        // out of a real message. The message stays alive until the delivery has finished.
        message.payload = *vpn_messages::encode_vpn_batch(packets);
        message.delivery.authenticated = authenticated;
        auto batch = vpn_messages::decode_vpn_envelope(message.payload);
        EXPECT_TRUE(batch);
        auto totals = runtime.block_on(delivery.deliver(message, peer, *batch));
        // A gtest ASSERT needs a function that returns void, so this helper uses EXPECT and falls
        // back to empty totals.
        EXPECT_TRUE(totals);
        return totals.value_or(InboundBatchTotals{});
    }

    rt::Runtime runtime{rt::Runtime::multi_thread(1, "home-delivery-test")};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::CancellationToken shutdown;
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    ma::AdmissionContextPtr admission;
};

TEST_F(HomeBatchDeliveryTest, AClientWritesOnlyPacketsItsLeaseAllowsIntoTheDevice) {
    platform::logging::TestSink logs("debug");
    auto device = std::make_shared<test_support::RecordingPacketDevice>();
    // The delivery asks for the current authorization through a callback instead of holding one.
    // The lambda refers to this local, which therefore has to outlive the delivery.
    const auto client = client_authorization();
    auto delivery = home_client_batch_delivery(
        settings(), [&] { return std::optional(client); }, tun_home_sink(device, shutdown));

    const Bytes allowed = udp("192.168.50.10", "10.77.0.5", 100);
    // The source lies outside the 192.168.50 addresses but is allowed as well. It stands last in
    // the batch to show that the refusals before it do not stop the delivery.
    const Bytes allowed_dns = udp("10.77.0.1", "10.77.0.5", 40);
    const auto totals = deliver(*delivery, {allowed, udp("192.168.50.10", "10.77.0.9"), udp("8.8.8.8", "10.77.0.5"),
                                            udp("192.168.50.10", "10.77.0.5", 1420), allowed_dns});
    EXPECT_EQ(totals.packets, 2U);
    // Dropped packets add nothing to the totals. The two allowed ones are 128 and 68 bytes long,
    // 196 together.
    EXPECT_EQ(totals.bytes, allowed.size() + allowed_dns.size());
    EXPECT_EQ(device->written, (std::vector<Bytes>{allowed, allowed_dns}));
    EXPECT_EQ(dropped(*hub), 3U);
    // The wrong addresses are policy drops, while the oversized packet is logged as a plain packet
    // drop. Together they make up the three that the hub counted.
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel policy drop"), 2U);
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel packet dropped"), 1U);
}

TEST_F(HomeBatchDeliveryTest, AClientBatchOutsideItsSessionOrAuthorizationIsDropped) {
    platform::logging::TestSink logs("debug");
    // Three packets make it visible whether a refusal is logged once for the batch or once for
    // each packet. The drop count is three either way.
    const std::vector<Bytes> three(3, udp("192.168.50.10", "10.77.0.5"));
    const HomeBatchBinder refuses = [](const HomeAuthorization&,
                                       const mesh::EngineMessage&) -> std::expected<BoundHomeBatch, ServiceError> {
        return std::unexpected(ServiceError{ServiceError::Security{"Home payload has no matching live"}});
    };
    struct Case {
        const char* name;
        bool has_session;
        bool authenticated;
        bool binder_refuses;
        bool cancel;
        bool replace_after_bind;
        std::string_view event;
        std::size_t events;
        std::string_view error;
    };
    // The first three cases fail before any packet is looked at, so they log a single event. In
    // the last two the batch is bound and each packet is then refused on its own, which gives
    // three events.
    const Case cases[] = {
        {"no current authorization", false, true, false, false, false, kNoHomeSessionText, 1, "Home packet batch"},
        {"not over an authenticated session", true, false, false, false, false, kNoHomeSessionText, 1,
         "authenticated peer session"},
        {"peer session no longer live", true, true, true, false, false, kNoHomeSessionText, 1, "no matching live"},
        {"authorization cancelled", true, true, false, true, false, kHomeDeliveryRejectedText, 3,
         "Home authorization needs to be renewed"},
        {"authorization replaced after the batch was bound", true, true, false, false, true,
         "remote tunnel policy drop", 3, kHomePacketAuthorizationChangedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto device = std::make_shared<test_support::RecordingPacketDevice>();
        const auto first = client_authorization();
        const auto second = client_authorization();
        // Starts again at zero for each case, since the callback below tells the first read from
        // later ones by it.
        int reads = 0;
        auto current = [&]() -> std::optional<home::HomeClientAuthorization> {
            if (!c.has_session) return std::nullopt;
            // The first read, which binds the batch, gets `first`. In the replacement case each
            // later read gets `second`, as if the client had been given a new authorization
            // halfway through the delivery.
            return ++reads > 1 && c.replace_after_bind ? second : first;
        };
        // The cancellation reaches the copy that the callback hands out, because copies of an
        // authorization share their state.
        if (c.cancel) authz::cancel_home_authorization(first.authorization);
        auto delivery = home_client_batch_delivery(settings(c.binder_refuses ? refuses : nullptr), current,
                                                   tun_home_sink(device, shutdown));
        const auto before = dropped(*hub);
        EXPECT_EQ(deliver(*delivery, three, nullptr, c.authenticated).packets, 0U);
        // The hub is shared by all the cases, so the count is taken as a difference.
        EXPECT_EQ(dropped(*hub) - before, 3U);
        const auto errors = errors_of(logs, c.event);
        // Has to be an ASSERT, as the next line reads the first element.
        ASSERT_EQ(errors.size(), c.events);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_EQ(device->count(), 0U);
    }
}

TEST_F(HomeBatchDeliveryTest, AHostBooksEveryOutcomeOfItsSinkAndConfirmsTheLeaseOnce) {
    platform::logging::TestSink logs("debug");
    auto entry = test_support::admit_home_client_with_policy(*admission, clock, 5, test_support::home_lan_policy(),
                                                             {clock->now() + 1h, {}});
    const std::string own = "10.77.0.2";  // the pool's first address
    // 60 bytes of data make a packet of 88 bytes, so two taken packets come to 176 bytes in the
    // totals.
    const Bytes packet = udp(own, "192.168.50.10", 60);
    struct Case {
        const char* name;
        HomeDeliveryOutcome outcome;
        std::uint64_t received;
        std::uint64_t drops;
        std::size_t warnings;
    };
    // Only an error from the sink is worth a warning, one for each packet. A packet that is simply
    // not taken is booked as a drop without one.
    const Case cases[] = {
        {"taken", true, 2, 0, 0},
        {"not taken", false, 0, 2, 0},
        {"refused by the device", std::unexpected(ServiceError{ServiceError::State{"stack gone"}}), 0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto sink = std::make_shared<RecordingSink>();
        sink->outcome = c.outcome;
        auto delivery = home_host_batch_delivery(settings(), admission, sink);
        const auto before = dropped(*hub);
        // The second packet names a peer outside the admitted routes.
        const auto totals = deliver(*delivery, {packet, udp(own, "10.1.2.3"), packet}, entry);
        EXPECT_EQ(totals.packets, c.received);
        EXPECT_EQ(totals.bytes, c.received * packet.size());
        // The sink sees the first and the third packet, whatever it answers. The one in the middle
        // is stopped by the policy, and a refusal of the first does not keep the third back.
        EXPECT_EQ(sink->from_client, (std::vector<Bytes>{packet, packet}));
        EXPECT_EQ(sink->senders, (std::vector<std::string>(2, entry->identity().text())));
        EXPECT_EQ(dropped(*hub) - before, c.drops + 1);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, kHomeDeliveryRejectedText), c.warnings);
        EXPECT_EQ(logs.count(kServiceLoopLogTarget, "remote tunnel policy drop"), 1U);
    }

    // An entry that is no longer its client's current admission fails the
    // lease confirmation; a classic lease is no Home session; the TUN device
    // forwards nothing of a host's clients.
    auto sink = std::make_shared<RecordingSink>();
    auto delivery = home_host_batch_delivery(settings(), admission, sink);
    // This client is admitted, but not for a Home session, so its whole batch is refused before
    // the sink is asked.
    auto classic = test_support::admit_classic_client(*admission, 6);
    logs.clear();
    deliver(*delivery, {packet}, classic);
    EXPECT_EQ(logs.count(kServiceLoopLogTarget, kNoHomeSessionText), 1U);
    // Admitting the same client again makes `entry` stale, although the test still holds it. The
    // order matters, because the loop above needed it to be current.
    auto replaced = test_support::admit_home_client_with_policy(*admission, clock, 5, test_support::home_lan_policy(),
                                                                {clock->now() + 1h, {}});
    logs.clear();
    deliver(*delivery, {packet}, entry);
    const auto refused = errors_of(logs, "remote tunnel policy drop");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_NE(refused[0].find("Home lease is no longer current"), std::string::npos) << refused[0];
    // The same sink served the classic and the stale delivery, so this one check covers both.
    EXPECT_TRUE(sink->from_client.empty());

    auto tun = home_host_batch_delivery(
        settings(), admission, tun_home_sink(std::make_shared<test_support::RecordingPacketDevice>(), shutdown));
    logs.clear();
    const Bytes from_replaced = udp("10.77.0.4", "192.168.50.10", 60);
    deliver(*tun, {from_replaced}, replaced);
    // The rejection has to be the sink's own, not a policy drop: the lease is current and the
    // addresses are allowed, but the TUN sink does not forward for clients.
    const auto rejected = errors_of(logs, kHomeDeliveryRejectedText);
    ASSERT_EQ(rejected.size(), 1U);
    EXPECT_NE(rejected[0].find(kNoHomeForwardingText), std::string::npos) << rejected[0];
}

TEST_F(HomeBatchDeliveryTest, ASampledPacketIsTracedFromWriteToOutcome) {
    platform::logging::TestSink logs("pirvola::packet_path=trace");
    // A packet the trace samples (one in sixteen by digest), among others.
    std::vector<Bytes> packets;
    std::size_t sampled = 0;
    // Each candidate has a different length and so a different digest. At one in sixteen, a few
    // dozen are usually enough to find a sampled one, and 399 practically always are.
    for (std::size_t n = 1; n < 400 && (sampled == 0 || packets.size() < 4); ++n) {
        Bytes candidate = udp("192.168.50.10", "10.77.0.5", n);
        const bool traced = relay::metrics::sample_packet_trace_bytes(candidate).has_value();
        // Once three packets are held, another untraced one is skipped, so the fourth to be added
        // is a traced one.
        if (!traced && packets.size() >= 3) continue;
        sampled += traced ? 1 : 0;
        packets.push_back(std::move(candidate));
    }
    // The checks below read the first event of each stage, which is unambiguous only if a single
    // packet is traced.
    ASSERT_EQ(sampled, 1U);
    auto sink = std::make_shared<RecordingSink>();
    const auto client = client_authorization();
    auto delivery = home_client_batch_delivery(
        settings(), [&] { return std::optional(client); }, sink);
    deliver(*delivery, packets);
    const auto started = with_stage(logs, kDeviceWriteStartedStage);
    const auto returned = with_stage(logs, kDeviceWriteReturnedStage);
    // The untraced packets must leave no events, so the count equals the number of sampled packets
    // and not the size of the batch.
    ASSERT_EQ(started.size(), sampled);
    ASSERT_EQ(returned.size(), sampled);
    EXPECT_EQ(started[0].target, relay::metrics::packet_path_target);
    // A missing field turns into 99, which the next line rejects. An empty string would make stoul
    // throw instead.
    const auto member = std::stoul(started[0].field("member_index").value_or("99"));
    ASSERT_LT(member, packets.size());
    // All the packets differ in length, so a matching size proves that the index points at the
    // traced one.
    EXPECT_EQ(started[0].field("packet_bytes"), std::to_string(packets[member].size()));
    // 64 characters are the length of a 32-byte digest written in hex.
    EXPECT_EQ(started[0].field("batch_digest").value_or("").size(), 64U);
    // The fingerprint is what links the two stages of one packet in the log.
    EXPECT_EQ(returned[0].field("packet_fingerprint"), started[0].field("packet_fingerprint"));
    // The recording sink answers true by default, which the trace reports as accepted.
    EXPECT_EQ(returned[0].field("outcome"), "accepted");
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::loop
