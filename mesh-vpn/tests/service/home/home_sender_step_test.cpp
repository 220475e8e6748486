// The Home sender step over real admission tables: a Home host sends a
// lease's packets to the client that holds the lease's tunnel address, a
// Home client sends to its host only under its current authorization, and
// a packet without authorization goes only to a classic client named by its
// destination, whose forwarding check sees whether the source is global.
#include "mesh_vpn/service/home/home_sender_step.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "home_service/home_packet_fixtures.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "support/admitted_clients.hpp"
#include "support/ip_values.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;
using test_support::ip;

// Each byte gives two lowercase digits, the high half first, so 0xab becomes "ab"; an empty span
// gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const auto byte : bytes) {
        constexpr char kDigits[] = "0123456789abcdef";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xf];
    }
    return out;
}

// Folds a step's success or failure into one string, so a single comparison covers both: an
// identity of 0x01 0xff reads "to 01ff", and a failure reads as its error text.
std::string outcome(const std::expected<HomeDestination, ServiceError>& step) {
    if (!step) return errors::to_string(step.error());
    return "to " + hex(step->identity);
}

// Builds the same text that outcome() gives for a success, but from the admitted entry's key, so a
// match proves that the step chose exactly this client.
std::string to(const admission::AdmissionEntryPtr& entry) {
    return "to " + hex(entry->identity().key().bytes());
}

// A UDP packet between the two addresses (both of one family).
struct Packet {
    // Owns the wire bytes; udp() leaves the bytes field in facts empty, and facts() fills it just
    // before a step runs.
    test_support::PacketBytes bytes;
    home_service::HomePacket facts;
};
Packet udp(std::string_view source, std::string_view destination) {
    const auto datagram = test_support::udp_datagram(40000, 9000);
    Packet packet;
    // The source alone picks the builder, so a mixed pair of families would reach the wrong one.
    // 17 is the IP protocol number of UDP.
    packet.bytes = ip(source).is_v4() ? test_support::ipv4_packet(source, destination, 17, datagram)
                                      : test_support::ipv6_packet(source, destination, 17, datagram);
    packet.facts = home_service::HomePacket{ip(source), ip(destination), {}};
    return packet;
}
// Fills in a copy and leaves the packet unchanged. When called on a temporary udp() packet, that
// packet lives to the end of the full expression, so it is still there while the step runs.
home_service::HomePacket facts(const Packet& packet) {
    auto facts = packet.facts;
    facts.bytes = packet.bytes;
    return facts;
}
// Only the addresses: what the classic rows read.
home_service::HomePacket addresses(std::string_view source, std::string_view destination) {
    // The raw bytes stay empty, so this form serves only the calls that pass no flow
    // authorization.
    return home_service::HomePacket{ip(source), ip(destination), {}};
}

// One manual clock drives the admission contexts, the password protection, the admitted clients
// and the authorizations. No time passes unless a test advances it, and an advance ages all of
// them together.
class HomeSenderStepTest : public ::testing::Test {
protected:
    admission::AdmissionContextPtr context(bool classic, config::HostAccessMode access) {
        config::AppConfig config;
        config.host_access = access;
        auto made = admission::new_admission_context(
            config, classic, admission::password_access::new_password_protection(clock_), clock_);
        made->set_device_access_lists(std::make_shared<admission::HomeDeviceAccessLists>());
        return made;
    }

    // The lease of a Home client at `ipv4`, as the packet check reads it.
    static std::shared_ptr<const home_service::HomePacketContext> lease_at(std::string_view ipv4) {
        // Starts from the shared client fixture and replaces only the tunnel IPv4 address, so its
        // other lease fields stay the same in every test here.
        auto lease = home_service::test_fixtures::client_context();
        lease.tunnel_ipv4 = ip(ipv4).to_v4();
        return std::make_shared<const home_service::HomePacketContext>(std::move(lease));
    }

    // The authorization and the lease address are chosen separately. A test can thus pair a valid
    // authorization with an address nobody holds, or two authorizations with one and the same
    // lease.
    FlowHomeAuthorization flow(const authz::HomeAuthorization& authorization, std::string_view ipv4) const {
        return FlowHomeAuthorization{authorization.view_handle(), lease_at(ipv4)};
    }

    // Each call creates a separate authorization with an empty lease record and a session binding
    // that expires an hour ahead. Two calls without a clock advance between them differ only in
    // which authorization they are.
    authz::HomeAuthorization authorization() const {
        return authz::create_active_home_authorization(clock_, {}, {clock_->now() + std::chrono::hours(1), {}});
    }

    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
};

TEST_F(HomeSenderStepTest, AHostSendsALeasesPacketsToTheClientHoldingItsAddress) {
    const auto host = context(false, config::HostAccessMode::internet);
    const auto entry = test_support::admit_home_client(*host, clock_, 7);
    const std::string leased = tcpip::ip_wire::to_string(entry->tunnel_ipv4());
    const auto flow_authorization = flow(entry->home()->authorization, leased);
    // In order: the host's identity, the admission context, the current authorization view, and
    // whether this side is the host. With an authorized packet, the last value decides between
    // looking up a client and using the host's identity.
    const SenderHomeContext sender{nullptr, host, nullptr, true};
    // Both packets go to the leased address and differ only in their source, so the rejection of
    // the second one comes from its source address.
    const Packet to_client = udp("192.168.50.10", leased);
    const Packet outside = udp("198.51.100.7", leased);

    EXPECT_EQ(outcome(home_sender_admission_step(sender, facts(to_client), &flow_authorization)), to(entry));
    // Only the prefix is compared, as the rest is the packet check's own wording; the full text is
    // printed if the comparison fails.
    const std::string outside_lease = outcome(home_sender_admission_step(sender, facts(outside), &flow_authorization));
    EXPECT_TRUE(outside_lease.starts_with("IP packet rejected: ")) << outside_lease;

    // The packet and its authorization are the ones that just passed, so the missing admission
    // context is the only cause of this error.
    const SenderHomeContext without_admission{nullptr, nullptr, nullptr, true};
    EXPECT_EQ(outcome(home_sender_admission_step(without_admission, facts(to_client), &flow_authorization)),
              "service state error: gateway admission is unavailable");

    // A lease whose tunnel address no admitted client holds (any more).
    const auto stale = flow(entry->home()->authorization, "10.77.0.200");
    // The packet's destination equals the lease address, so the packet check passes and the
    // refusal comes from the later lookup of the client.
    EXPECT_EQ(outcome(home_sender_admission_step(sender, facts(udp("192.168.50.10", "10.77.0.200")), &stale)),
              "security validation failed: Home tunnel has no destination identity");
}

TEST_F(HomeSenderStepTest, AClientSendsToItsHostOnlyUnderItsCurrentAuthorization) {
    const auto current = authorization();
    const auto older = authorization();
    // The returned identity points into this buffer, as the pointer comparison below shows, so the
    // buffer must outlive any use of the destination.
    const auto host_identity = std::make_shared<const std::vector<std::uint8_t>>(32, 0xab);
    const SenderHomeContext sender{host_identity, nullptr, current.view_handle(), false};
    const auto under_current = flow(current, "10.77.0.5");
    const auto under_older = flow(older, "10.77.0.5");
    const Packet from_client = udp("10.77.0.5", "192.168.50.10");

    const auto sent = home_sender_admission_step(sender, facts(from_client), &under_current);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->identity.data(), host_identity->data()) << "the context's bytes, not a copy";
    EXPECT_EQ(sent->identity.size(), 32u);
    // The packet fits the older authorization's lease just as well.
    EXPECT_EQ(outcome(home_sender_admission_step(sender, facts(from_client), &under_older)),
              "security validation failed: Home client authorization changed");
    const std::string spoofed =
        outcome(home_sender_admission_step(sender, facts(udp("10.77.0.9", "192.168.50.10")), &under_current));
    EXPECT_TRUE(spoofed.starts_with("IP packet rejected: ")) << spoofed;
    const SenderHomeContext no_host{nullptr, nullptr, current.view_handle(), false};
    EXPECT_EQ(outcome(home_sender_admission_step(no_host, facts(from_client), &under_current)),
              "configuration error: Home gateway is missing");
}

TEST_F(HomeSenderStepTest, APacketWithoutAuthorizationGoesOnlyToAClassicClientOfItsDestination) {
    // Its access mode is internet, yet classic clients are off: the mode alone does not open the
    // path for packets without authorization.
    const auto home_host = context(false, config::HostAccessMode::internet);
    const auto lan_only = context(true, config::HostAccessMode::lan_only);
    const auto client = test_support::admit_classic_client(*lan_only, 3);
    const std::string v4 = tcpip::ip_wire::to_string(client->tunnel_ipv4());
    const std::string v6 = tcpip::ip_wire::to_string(client->tunnel_ipv6());
    // An address the table names the client under that is not its lease.
    const auto stray = ip("10.77.0.250");
    {
        // The inner scope ends the write access to the table before the steps below look addresses
        // up in it.
        admission::AdmissionTableWrite table(*lan_only);
        table->addresses[admission::tunnel_address_key(tcpip::ip_wire::Ipv4Address(stray.to_v4().to_bytes()))] = client;
    }
    const SenderHomeContext classic{nullptr, lan_only, nullptr, true};
    const std::string refused = "security validation failed: client is not authorized for Korvane forwarding";
    const std::string missing = "security validation failed: Home packet is missing authorization";

    struct Row {
        const char* what;
        SenderHomeContext sender;
        home_service::HomePacket packet;
        std::string expected;
    };
    const Row rows[] = {
        {"a host without classic clients", {nullptr, home_host, nullptr, true}, addresses("192.168.1.10", v4), missing},
        {"no admission context", {nullptr, nullptr, nullptr, false}, addresses("192.168.1.10", v4), missing},
        {"an unadmitted tunnel address", classic, addresses("192.168.1.10", "10.77.0.200"),
         "security validation failed: destination 10.77.0.200 is not a connected client"},
        {"an address outside the lease", classic, addresses("192.168.1.10", "10.77.0.250"),
         "security validation failed: destination 10.77.0.250 is outside the client lease"},
        {"an IPv6 address not admitted", classic, addresses("fe80::1", "fd77::dead"),
         "security validation failed: destination fd77::dead is not a connected client"},
        {"192.168.1.10 is local", classic, addresses("192.168.1.10", v4), to(client)},
        {"203.0.113.5 is global", classic, addresses("203.0.113.5", v4), refused},
        {"172.32.0.1 is global", classic, addresses("172.32.0.1", v4), refused},
        {"172.31.255.255 is local", classic, addresses("172.31.255.255", v4), to(client)},
        {"fe80::1 is local, to the IPv6 lease address", classic, addresses("fe80::1", v6), to(client)},
        {"ff02::fb is local", classic, addresses("ff02::fb", v6), to(client)},
        {"2001:db8::1 is global", classic, addresses("2001:db8::1", v6), refused},
    };
    for (const Row& row : rows)
        EXPECT_EQ(outcome(home_sender_admission_step(row.sender, row.packet, nullptr)), row.expected) << row.what;

    // On a host that forwards to the internet, a global source passes too.
    const auto internet = context(true, config::HostAccessMode::internet);
    const auto other = test_support::admit_classic_client(*internet, 4);
    const std::string other_v4 = tcpip::ip_wire::to_string(other->tunnel_ipv4());
    const SenderHomeContext forwarding{nullptr, internet, nullptr, true};
    // The same source was refused on the LAN-only host above, so the access mode makes the
    // difference.
    EXPECT_EQ(outcome(home_sender_admission_step(forwarding, addresses("203.0.113.5", other_v4), nullptr)), to(other));
    // An idle classic client is no longer connected.
    clock_->advance(std::chrono::seconds(31));
    // The source is local, so the forwarding check cannot be the cause. The test runs no
    // maintenance after the advance; the step itself must notice that the client has gone idle.
    EXPECT_EQ(outcome(home_sender_admission_step(forwarding, addresses("192.168.1.10", other_v4), nullptr)),
              "security validation failed: destination " + other_v4 + " is not a connected client");
}

TEST(HomeSourceAddressTest, TheNonGlobalRangesEndWhereTheyShould) {
    struct Row {
        const char* address;
        bool global;
    };
    const Row rows[] = {
        {"9.255.255.255", true},
        {"10.0.0.0", false},
        {"11.0.0.0", true},
        {"127.0.0.1", false},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"169.254.1.1", false},
        {"192.168.1.10", false},
        {"192.169.0.1", true},
        {"203.0.113.5", true},
        {"224.0.0.251", false},
        {"239.255.255.255", false},
        {"240.0.0.1", true},
        {"255.255.255.255", false},
        {"::1", false},
        {"::2", true},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe00::1", true},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        {"ff02::fb", false},
        {"2001:db8::1", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(is_global_source(ip(row.address)), row.global) << row.address;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
