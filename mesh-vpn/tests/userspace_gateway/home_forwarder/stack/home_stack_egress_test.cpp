/*
 * Tests the loop that carries packets from a Home client's user-space stack to the gateway's
 * egress queue. A test scripts the stack's output through a channel, runs the loop as a task and
 * reads the far end of a real egress queue. On the way a packet must pass a length bound, a packet
 * check and a comparison with the client's tunnel addresses. The helpers run the runtime to idle
 * after each step, so two events made without such a run in between reach the loop in the same
 * turn.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack {
namespace {

using admission::home_authorization::testing::AuthorizationFixture;
using admission::home_authorization::testing::kReadmission;
using admission::home_authorization::testing::outcome_text;
using tcpip::ip_wire::Ipv4Address;
using tcpip::ip_wire::Ipv6Address;
using test_support::ipv4_packet;
using test_support::ipv6_packet;
using test_support::udp_datagram;
namespace rt = platform::runtime;

constexpr std::uint16_t kMtu = 1500;
constexpr std::uint8_t kUdp = 17;
const HomeTunnelAddresses kClient{Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2), Ipv4Address(10, 77, 0, 2)};

HomePacket udp4(std::string_view source, std::string_view destination, std::uint16_t port = 4000) {
    return ipv4_packet(source, destination, kUdp, udp_datagram(53, port));
}
HomePacket udp6(std::string_view source, std::string_view destination, std::uint16_t port = 4000) {
    return ipv6_packet(source, destination, kUdp, udp_datagram(53, port));
}

// A stack output the test feeds item by item.
class ScriptedOutput final : public HomeStackOutput {
public:
    explicit ScriptedOutput(rt::mpsc::Receiver<HomeStackItem> items) : items_(std::move(items)) {}
    rt::Task<HomeStackItem> next_item() override {
        // A closed channel is turned into the stack's end, so a test ends the output by dropping
        // its sender.
        std::optional<HomeStackItem> item = co_await items_.receive();
        co_return item ? std::move(*item) : HomeStackItem(HomeStackEnd{});
    }
    // Empty and closed are different answers. An empty channel gives no item, so the loop goes on
    // to wait, while a closed one gives the end item. Confusing them would end the loop early or
    // leave it waiting for good.
    std::optional<HomeStackItem> try_next_item() override {
        auto item = items_.try_receive();
        if (item) return std::move(*item);
        if (item.error() == rt::TryRecvError::closed) return HomeStackItem(HomeStackEnd{});
        return std::nullopt;
    }
    rt::AnySource ready_source() override { return rt::any_source(items_.ready_source()); }

private:
    rt::mpsc::Receiver<HomeStackItem> items_;
};

using Outcome = std::expected<HomeStackEgressEnd, ServiceError>;

std::string outcome_name(const Outcome& outcome) {
    if (!outcome) return outcome_text(outcome);
    return *outcome == HomeStackEgressEnd::Stopped ? "stopped" : "finished";
}

// One egress loop over a scripted stack output and a real egress queue.
class EgressRig {
public:
    // The slot count decides when the loop has to wait: the default of 8 has room for the packets
    // of the filter test, while with 1 the second packet already waits.
    explicit EgressRig(std::size_t queue_slots = 8) {
        auto [items_in, items_out] = rt::mpsc::channel<HomeStackItem>(4);
        items.emplace(std::move(items_in));
        output.emplace(std::move(items_out));
        auto [queue_in, queue_out] = rt::mpsc::channel<HomeEgressMessage>(queue_slots);
        queue.emplace(std::move(queue_in));
        delivered.emplace(std::move(queue_out));
    }

    // A loop still running is stopped before its inputs go.
    ~EgressRig() {
        cancel.cancel();
        f.runtime.run_until_idle();
    }

    // Without a check the loop runs with its default one, which the task
    // must keep for itself: the call's default argument is gone by the time
    // the task is awaited.
    void start(HomeStackItem first, HomeEgressPacketCheck check = {}) {
        check_ = std::move(check);
        // The lambda captures nothing and takes the rig and the first item as parameters.
        // Parameters are kept in the coroutine, whereas the lambda object is gone when this
        // statement ends, and captures would go with it.
        run.emplace(f.runtime.spawn([](EgressRig* t, HomeStackItem first) -> rt::Task<Outcome> {
            auto egress = t->check_ ? run_home_stack_egress_authorized(t->cancel, t->authorization, std::move(first),
                                                                       *t->output, kMtu, kClient, *t->queue, t->check_)
                                    : run_home_stack_egress_authorized(t->cancel, t->authorization, std::move(first),
                                                                       *t->output, kMtu, kClient, *t->queue);
            co_return co_await std::move(egress);
        }(this, std::move(first))));
        f.runtime.run_until_idle();
    }
    void feed(HomeStackItem item) {
        // The channel has four places; running to idle after each item lets the loop empty it
        // again before the next.
        ASSERT_TRUE(items->try_send(std::move(item)));
        f.runtime.run_until_idle();
    }
    // Runs the ready work first, so pending means that the loop is really waiting and not just
    // that it has not had its turn.
    std::string ended() {
        f.runtime.run_until_idle();
        if (!run->is_finished()) return "pending";
        auto joined = run->try_join();
        return outcome_name(joined->value());
    }
    // The packets on the egress queue so far, each checked for its handle.
    std::vector<HomePacket> taken() {
        std::vector<HomePacket> out;
        while (auto message = delivered->try_receive()) {
            EXPECT_EQ(message->authorization.shared(), authorization.shared());
            out.push_back(std::move(message->packet));
        }
        return out;
    }

    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding());
    rt::CancellationToken cancel;
    std::optional<rt::mpsc::Sender<HomeStackItem>> items;
    std::optional<ScriptedOutput> output;
    std::optional<HomeEgressQueue> queue;
    std::optional<rt::mpsc::Receiver<HomeEgressMessage>> delivered;
    HomeEgressPacketCheck check_;
    std::optional<rt::JoinHandle<Outcome>> run;
};

TEST(HomeStackEgressTest, OnlyPacketsToTheClientsTunnelAddressesGoOut) {
    EgressRig t;
    struct Case {
        const char* name;
        HomePacket packet;
        bool out;
    };
    HomePacket bad_checksum = udp4("192.0.2.1", "10.77.0.2");
    // Byte 10 is the first byte of the IPv4 header checksum. Flipping its bits spoils the sum and
    // leaves the addresses intact, so the packet fails for that reason alone.
    bad_checksum[10] ^= 0xff;
    const HomePacket mdns4 = udp4("192.0.2.1", "224.0.0.251", 5353);
    // The tunnel check lets multicast DNS through; the destination check
    // does not.
    ASSERT_TRUE(check_home_stack_packet(mdns4, kMtu).has_value());
    // The mapped and NAT64 cases embed the client's IPv4 address in an IPv6 one: 64:ff9b::a4d:2
    // ends in 0a4d 0002, which is 10.77.0.2. They still have to be refused, since neither is the
    // client's own IPv6 address.
    std::vector<Case> cases = {
        {"ipv4 to client", udp4("192.0.2.1", "10.77.0.2"), true},
        {"ipv6 to client", udp6("2001:db8::1", "fd77:a4c1:5e29::2"), true},
        {"ipv4 elsewhere", udp4("192.0.2.1", "10.77.0.3"), false},
        {"ipv6 elsewhere", udp6("2001:db8::1", "fd77:a4c1:5e29::3"), false},
        {"ipv4 broadcast", udp4("192.0.2.1", "255.255.255.255"), false},
        {"ipv4 multicast", udp4("192.0.2.1", "239.1.2.3"), false},
        {"ipv4 mdns", mdns4, false},
        {"ipv6 mdns", udp6("fe80::1", "ff02::fb", 5353), false},
        {"ipv4-mapped client", udp6("2001:db8::1", "::ffff:10.77.0.2"), false},
        {"nat64 client", udp6("2001:db8::1", "64:ff9b::a4d:2"), false},
        {"bad checksum", bad_checksum, false},
        {"not ip", HomePacket{0x00, 0x01, 0x02}, false},
    };
    std::vector<HomePacket> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate is tried alone first, and the table's answers also give the list that the
        // loop has to deliver.
        EXPECT_EQ(home_egress_packet_allowed(c.packet, kMtu, kClient, check_home_stack_packet), c.out);
        if (c.out) expected.push_back(c.packet);
    }
    // The same through the loop, the first case as its first item.
    t.start(cases.front().packet);
    for (std::size_t i = 1; i < cases.size(); ++i)
        t.feed(cases[i].packet);
    // Two of the twelve packets arrive, in the order sent. The ten refused ones are dropped
    // without ending the loop.
    EXPECT_EQ(t.taken(), expected);
    EXPECT_EQ(t.ended(), "pending");
    // Dropping the sender closes the script, which the loop sees as the stack's end.
    t.items.reset();
    EXPECT_EQ(t.ended(), "finished");
}

TEST(HomeStackEgressTest, LengthBoundComesBeforeTheCheck) {
    EgressRig t;
    std::vector<std::size_t> checked;
    // One byte over the bound, so this packet must leave no entry in the list of checked lengths.
    t.start(HomePacket(kHomeEgressLongestPacket + 1, 0x45),
            [&](std::span<const std::uint8_t> packet, std::uint16_t mtu) {
                checked.push_back(packet.size());
                return check_home_stack_packet(packet, mtu);
            });
    // Exactly at the bound, so it does reach the check, which then refuses the filler bytes.
    t.feed(HomePacket(kHomeEgressLongestPacket, 0x45));
    EXPECT_EQ(checked, std::vector<std::size_t>{kHomeEgressLongestPacket});
    EXPECT_TRUE(t.taken().empty());
}

// An orderly end finishes the loop and a cancelled token stops it, while a failed stack, a closed
// queue or a lost authorization comes back as an error with its own text.
TEST(HomeStackEgressTest, EndsAsItsInputsEnd) {
    struct Case {
        const char* name;
        std::function<void(EgressRig&)> act;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"end first", [](EgressRig& t) { t.start(HomeStackEnd{}); }, "finished"},
        {"stack error",
         [](EgressRig& t) {
             t.start(udp4("192.0.2.1", "10.77.0.2"));
             t.feed(tcpip::stack_error::StackIoError::other("device gone"));
         },
         "service state error: Home stack egress failed: device gone"},
        {"queue closed",
         [](EgressRig& t) {
             t.start(udp4("192.0.2.1", "10.77.0.2"));
             // The receiver goes away while the loop waits for the stack, so the next good packet
             // finds the queue closed.
             t.delivered.reset();
             t.feed(udp4("192.0.2.1", "10.77.0.2"));
         },
         "service state error: Home egress queue closed"},
        {"cancelled before",
         [](EgressRig& t) {
             // The token is cancelled before the task exists, and a good packet at hand does not
             // change the outcome.
             t.cancel.cancel();
             t.start(udp4("192.0.2.1", "10.77.0.2"));
         },
         "stopped"},
        {"authorization ended",
         [](EgressRig& t) {
             t.start(udp4("192.0.2.1", "10.77.0.2"));
             cancel_home_authorization(t.authorization);
         },
         kReadmission},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EgressRig t;
        c.act(t);
        EXPECT_EQ(t.ended(), c.outcome);
    }
}

// A loop that waits for room must still hear both signals, or a queue that nobody empties would
// keep a revoked session's loop alive.
TEST(HomeStackEgressTest, WaitsForSpaceUntilCancelledOrRevoked) {
    for (bool revoke : {false, true}) {
        SCOPED_TRACE(revoke);
        EgressRig t(1);
        t.start(udp4("192.0.2.1", "10.77.0.2"));
        t.feed(udp4("192.0.2.9", "10.77.0.2"));
        EXPECT_EQ(t.ended(), "pending");  // the second waits for space
        if (revoke)
            cancel_home_authorization(t.authorization);
        else
            t.cancel.cancel();
        EXPECT_EQ(t.ended(), revoke ? kReadmission : "stopped");
        // Only the first got through, and nothing once it ended.
        EXPECT_EQ(t.taken().size(), 1U);
        // Taking the first packet has freed the slot. This extra run would let a wait left behind
        // put the second packet there.
        t.f.runtime.run_until_idle();
        EXPECT_TRUE(t.taken().empty());
    }
}

// Room freed in a full queue goes to the waiting packet, in order; when the
// cancellation comes in the same turn it wins, and the slot the wait was
// granted meanwhile goes back to the queue.
TEST(HomeStackEgressTest, RoomInAFullQueueTakesTheWaitingPacketUnlessTheCancellationCameFirst) {
    for (bool cancel_too : {false, true}) {
        SCOPED_TRACE(cancel_too ? "cancelled in the same turn" : "room only");
        EgressRig t(1);
        // The ports differ so that the packets can be told apart and their order checked.
        const HomePacket first = udp4("192.0.2.1", "10.77.0.2", 4001);
        const HomePacket second = udp4("192.0.2.1", "10.77.0.2", 4002);
        t.start(first);
        t.feed(second);
        ASSERT_EQ(t.ended(), "pending");
        // Taking the head frees the slot, but the loop does not run before the next ended(). A
        // cancel made in between therefore meets the freed room in the same turn.
        auto head = t.delivered->try_receive();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->packet, first);
        if (cancel_too) {
            t.cancel.cancel();
            EXPECT_EQ(t.ended(), "stopped");
            EXPECT_TRUE(t.taken().empty());
            EXPECT_EQ(t.queue->free_slots(), 1U) << "the stopped wait kept the slot it was granted";
        } else {
            // The run inside ended() is what moves the waiting packet into the slot.
            EXPECT_EQ(t.ended(), "pending");
            EXPECT_EQ(t.taken(), std::vector<HomePacket>{second});
            // A third packet shows that the loop is back to its normal course after the wait.
            const HomePacket third = udp4("192.0.2.1", "10.77.0.2", 4003);
            t.feed(third);
            EXPECT_EQ(t.taken(), std::vector<HomePacket>{third});
        }
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack
