// The Home DNS guard against the kernel, in an isolated host with a kept-open
// tunnel korvane0 (10.77.0.2/24, fd77::2/64) and a router namespace behind
// the veth kv0: the table as `nft -j` lists it against golden files, its
// removal with the socket, the kernel's refusal of a second table, and which
// DNS packets the computer may still send.
#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "native_home/linux/policy_support.hpp"
#include "support/isolated_host.hpp"

namespace korvane::mesh_vpn::native_home::linux::firewall {
namespace {

using errors::ServiceError;
using platform::records::IpAddress;
using test_support::in_isolated_host;
using test_support::run_program;

// The texts have to be valid addresses, since each parse result is dereferenced without a check.
std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> list;
    for (const char* text : texts)
        list.push_back(*platform::records::parse_ip_address(text));
    return list;
}

// Also used for commands that change the ruleset. A failing command marks the test as failed but
// still returns its output, so the caller runs on.
std::string nft(const std::vector<std::string>& arguments) {
    const auto result = run_program("/usr/sbin/nft", arguments, {});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// Folds success and error into one text, so a single comparison checks both and prints the error
// when an install fails unexpectedly.
std::string outcome(const std::expected<platform::io::OwnedFd, ServiceError>& installed) {
    return installed ? std::string("ok") : errors::debug_form(installed.error());
}

// `nft -j` output without what varies between runs: the tool's metainfo,
// object handles and the tunnel's interface index in the table name.
nlohmann::json comparable(const std::string& listing, std::uint32_t interface_index) {
    nlohmann::json document = nlohmann::json::parse(listing);
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : document.at("nftables")) {
        if (entry.contains("metainfo")) continue;
        // Each listed entry is an object whose key is its kind, such as table, chain or rule, and
        // whose value holds the handle.
        for (auto& [kind, object] : entry.items())
            object.erase("handle");
        kept.push_back(entry);
    }
    std::string text = kept.dump(2);
    const std::string index = std::to_string(interface_index);
    // The prefix has 12 characters, so for index 7 the 13 characters of korvane-dns-7 are
    // replaced. The search resumes at the same place, but the replacement has a letter where the
    // index stood and cannot match again, so the loop ends.
    for (std::size_t at = 0; (at = text.find("korvane-dns-" + index, at)) != std::string::npos;)
        text.replace(at, 12 + index.size(), "korvane-dns-INDEX");
    return nlohmann::json::parse(text);
}

// The expectation puts the file's name into the failure before the parser throws on a stream that
// could not be opened.
nlohmann::json golden(const std::string& name) {
    std::ifstream in(std::string(KORVANE_TEST_DIR) + "/native_home/linux/firewall/" + name);
    EXPECT_TRUE(in) << name;
    return nlohmann::json::parse(in);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The rule count is given apart from the golden file, so a golden file written from a wrong table
// does not pass by itself.
struct RulesetRow {
    const char* name;
    std::vector<IpAddress> servers;
    std::string golden;
    std::size_t rules;
};

class KernelPeerDnsFirewallRuleset : public ::testing::TestWithParam<RulesetRow> {};

TEST_P(KernelPeerDnsFirewallRuleset, ListsAsTheGoldenTable) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const std::uint32_t index = test::tunnel_index();
        // The guard has to stay in scope until the last listing, because the table disappears with
        // the socket it holds.
        auto guard = install_dns_firewall(index, GetParam().servers);
        ASSERT_EQ(outcome(guard), "ok");
        const std::string listing = nft({"-j", "list", "table", "inet", dns_table_name(index)});
        const auto listed = comparable(listing, index);
        std::size_t rules = 0;
        for (const auto& entry : listed)
            rules += entry.contains("rule") ? 1 : 0;
        EXPECT_EQ(rules, GetParam().rules);
        // Compared as indented text, so that a difference shows as lines of JSON; the library
        // sorts object keys, which makes the text stable.
        EXPECT_EQ(listed.dump(2), golden(GetParam().golden).dump(2));
        // nft's JSON form does not name the owner flag; its text form does.
        EXPECT_NE(nft({"list", "table", "inet", dns_table_name(index)}).find("flags owner"), std::string::npos);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The second server raises the count from 11 to 13, two more rules for one more server.
INSTANTIATE_TEST_SUITE_P(
    Rows, KernelPeerDnsFirewallRuleset,
    ::testing::Values(RulesetRow{"one_ipv4_server", addresses({"10.77.0.1"}), "one_server.json", 11},
                      RulesetRow{"ipv4_and_ipv6_servers", addresses({"10.77.0.1", "fd77::1"}), "two_servers.json", 13}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KernelPeerDnsFirewall, ClosingTheSocketRestoresTheRuleset) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const std::string before = nft({"-j", "list", "ruleset"});
        auto guard = install_dns_firewall(test::tunnel_index(), addresses({"10.77.0.1"}));
        ASSERT_EQ(outcome(guard), "ok");
        // Shows that the guard changed the ruleset at all; without this the comparison after the
        // reset would prove nothing.
        EXPECT_NE(nft({"-j", "list", "ruleset"}), before);
        // Closes the socket that owns the table. Nothing waits before the next listing, so the
        // kernel has to have removed the table by the time that listing is read.
        guard->reset();
        EXPECT_EQ(nft({"-j", "list", "ruleset"}), before);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerDnsFirewall, ATableOfTheSameNameIsRejected) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const std::uint32_t index = test::tunnel_index();
        // A table added by the nft tool has no owner flag, so it outlives the tool's process and
        // is still there when the guard is installed.
        nft({"add", "table", "inet", dns_table_name(index)});
        // Taken after the foreign table was added: the refused install must neither remove that
        // table nor add anything to it.
        const std::string before = nft({"-j", "list", "ruleset"});
        EXPECT_EQ(outcome(install_dns_firewall(index, addresses({"10.77.0.1"}))),
                  R"(Config("Linux rejected the Home DNS firewall; nftables ownership support and CAP_NET_ADMIN )"
                  R"(are required: File exists"))");
        EXPECT_EQ(nft({"-j", "list", "ruleset"}), before);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerDnsFirewall, RefusesAnInvalidPolicyWithoutAChange) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const std::uint32_t index = test::tunnel_index();
        const std::string invalid = R"(Security("Invalid native Home DNS guard policy"))";
        // The three refused policies are an interface index of 0, an empty server list and a list
        // of three servers, two of them IPv4.
        EXPECT_EQ(outcome(install_dns_firewall(0, addresses({"10.77.0.1"}))), invalid);
        EXPECT_EQ(outcome(install_dns_firewall(index, {})), invalid);
        EXPECT_EQ(outcome(install_dns_firewall(index, addresses({"10.77.0.1", "fd77::1", "10.77.0.3"}))), invalid);
        // Checked after all three attempts, so none of them may leave a table behind.
        EXPECT_EQ(nft({"list", "tables"}), "");
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerDnsFirewall, RemovingATableThatIsGoneIsSuccess) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const std::uint32_t index = test::tunnel_index();
        // The first call finds no table under the name, the second one that exists; both have to
        // report success.
        EXPECT_TRUE(remove_dns_firewall_table(index));
        nft({"add", "table", "inet", dns_table_name(index)});
        EXPECT_TRUE(remove_dns_firewall_table(index));
        EXPECT_EQ(nft({"list", "tables"}), "");
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// ---- Traffic -------------------------------------------------------------------

using platform::io::OwnedFd;

// A colon in the text selects IPv6. The length goes back through the parameter because bind,
// connect and sendto need the size of the family's own structure, not of the storage. The zeroed
// storage leaves the IPv6 scope and flow fields at 0.
sockaddr_storage socket_address(const std::string& address, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

// The type may carry flags such as SOCK_NONBLOCK; close-on-exec is always added. An empty device
// leaves the choice of the interface to routing.
OwnedFd open_socket(const std::string& address, int type, const std::string& device) {
    OwnedFd socket(::socket(address.find(':') == std::string::npos ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(socket) << std::strerror(errno);
    if (!device.empty()) {
        EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()), 0)
            << std::strerror(errno);
    }
    return socket;
}

// One UDP datagram to the address: "sent", or the send's error text.
std::string send_udp(const std::string& address, std::uint16_t port, const std::string& device = "") {
    const OwnedFd socket = open_socket(address, SOCK_DGRAM, device);
    socklen_t length = 0;
    const sockaddr_storage target = socket_address(address, port, length);
    // Not a real DNS message, so a test that sees it dropped shows that the guard goes by address,
    // port and device rather than by content.
    const char query[] = "query";
    // A packet dropped in the output path comes back to the sender as EPERM, which is how the
    // tests see the guard's decision.
    if (::sendto(socket.get(), query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&target), length) < 0)
        return std::strerror(errno);
    return "sent";
}

// A TCP connection attempt to the address, left running.
OwnedFd start_tcp(const std::string& address, std::uint16_t port) {
    // Non-blocking, so connect returns as soon as the handshake has begun. The caller has to keep
    // the returned socket for as long as it wants the kernel to go on sending the SYN.
    OwnedFd socket = open_socket(address, SOCK_STREAM | SOCK_NONBLOCK, "");
    socklen_t length = 0;
    const sockaddr_storage target = socket_address(address, port, length);
    // EINPROGRESS is expected even when the guard drops the SYN, so this result says nothing about
    // whether the packet left.
    EXPECT_NE(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), length), 0);
    EXPECT_EQ(errno, EINPROGRESS);
    return socket;
}

// A TCP connection to the address within half a second: "connected", or
// "timed out" (the kernel retransmits a dropped SYN instead of failing).
std::string connect_tcp(const std::string& address, std::uint16_t port) {
    const OwnedFd socket = start_tcp(address, port);
    pollfd wait{socket.get(), POLLOUT, 0};
    // The socket becomes writable on failure as well as on success, so the pending error is read
    // afterwards to tell them apart.
    if (::poll(&wait, 1, 500) != 1) return "timed out";
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0 ? "connected" : std::strerror(error);
}

// Listening UDP and TCP sockets on port 53 of every address of the router
// namespace, made there by a thread that entered it.
struct RouterResolver {
    OwnedFd udp;
    OwnedFd tcp;

    RouterResolver() {
        // setns changes the namespace of the calling thread only, so the test itself stays in the
        // host's. A socket keeps the namespace it was made in, so the test can use both after the
        // thread has ended. The join makes sure they are set before the constructor returns.
        std::thread([this] {
            const OwnedFd router(::open("/run/netns/router", O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::setns(router.get(), CLONE_NEWNET), 0) << std::strerror(errno);
            udp = bound("0.0.0.0", SOCK_DGRAM);
            tcp = bound("0.0.0.0", SOCK_STREAM);
        }).join();
    }

    // Static because the loopback stub uses it too, in the namespace of the calling thread.
    static OwnedFd bound(const std::string& address, int type) {
        OwnedFd socket = open_socket(address, type | SOCK_NONBLOCK, "");
        const int on = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socklen_t length = 0;
        const sockaddr_storage local = socket_address(address, 53, length);
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), length), 0) << std::strerror(errno);
        // The two socket types share no bit, so this holds for stream sockets only.
        if ((type & SOCK_STREAM) != 0) {
            // The kernel completes handshakes for a listening socket by itself, so clients connect
            // although nothing here calls accept.
            EXPECT_EQ(::listen(socket.get(), 8), 0);
        }
        return socket;
    }

    // Whether a datagram waits on the UDP socket (taking it).
    bool received() const {
        // Takes one datagram per call, so a query seen once cannot be mistaken for a later one. A
        // negative answer costs the full 200 ms.
        pollfd wait{udp.get(), POLLIN, 0};
        if (::poll(&wait, 1, 200) != 1) return false;
        std::array<char, 512> datagram{};
        return ::recv(udp.get(), datagram.data(), datagram.size(), 0) > 0;
    }
};

// Whether the tunnel gives, within half a second, an IPv4 packet of the
// transport protocol to port `port` of 10.77.0.1.
bool tunnel_carries(const OwnedFd& tunnel, std::uint8_t transport, std::uint16_t port) {
    std::array<std::uint8_t, 2048> packet{};
    // Five rounds of at most 100 ms. An unrelated packet uses up a round too, so the wait may end
    // sooner than half a second.
    for (int i = 0; i < 5; ++i) {
        pollfd wait{tunnel.get(), POLLIN, 0};
        if (::poll(&wait, 1, 100) != 1) continue;
        const ssize_t got = ::read(tunnel.get(), packet.data(), packet.size());
        // 28 bytes are the shortest IPv4 header, 20, plus a UDP header, 8. The high half of byte 0
        // is the version and byte 9 the transport protocol.
        if (got < 28 || (packet[0] >> 4) != 4 || packet[9] != transport) continue;
        // The low half of byte 0 counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. It is at most
        // 60, so the port bytes stay inside the buffer.
        const std::size_t header = (packet[0] & 0x0f) * 4u;
        const bool to_server = packet[16] == 10 && packet[17] == 77 && packet[18] == 0 && packet[19] == 1;
        // The destination port is the second field of both UDP and TCP headers, high byte first: 3
        // and 85 give 3 * 256 + 85 = 853.
        const std::uint16_t destination = static_cast<std::uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
        if (to_server && destination == port) return true;
    }
    return false;
}

TEST(KernelPeerDnsFirewall, LetsDnsLeaveOnlyThroughLoopbackAndTheTunnel) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const RouterResolver router;
        const OwnedFd stub_udp = RouterResolver::bound("127.0.0.53", SOCK_DGRAM);
        const OwnedFd stub_tcp = RouterResolver::bound("127.0.0.53", SOCK_STREAM);
        // Without the guard the router's resolver is reached.
        EXPECT_EQ(send_udp("192.0.2.1", 53), "sent");
        // Besides proving the path works, this takes the datagram off the queue; otherwise the
        // check after the guard is installed would find it.
        EXPECT_TRUE(router.received());
        EXPECT_EQ(connect_tcp("192.0.2.1", 53), "connected");

        auto guard = install_dns_firewall(test::tunnel_index(), addresses({"10.77.0.1"}));
        ASSERT_EQ(outcome(guard), "ok");
        // Dropped UDP fails the send; a dropped SYN is retransmitted.
        const std::string dropped = std::strerror(EPERM);
        // The same address and port as before the guard, so the changed result can only come from
        // the guard.
        EXPECT_EQ(send_udp("192.0.2.1", 53), dropped);
        EXPECT_FALSE(router.received());
        EXPECT_EQ(connect_tcp("192.0.2.1", 53), "timed out");
        // The resolver stub on loopback still answers.
        EXPECT_EQ(send_udp("127.0.0.53", 53), "sent");
        pollfd stub{stub_udp.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&stub, 1, 1000), 1);
        EXPECT_EQ(connect_tcp("127.0.0.53", 53), "connected");
        // The Home's server is reached through the tunnel only.
        EXPECT_EQ(send_udp("10.77.0.1", 53), "sent");
        EXPECT_TRUE(tunnel_carries(tunnel, IPPROTO_UDP, 53));
        {
            const OwnedFd attempt = start_tcp("10.77.0.1", 53);
            // Nothing answers on the tunnel's far side, so the connection cannot complete; the SYN
            // coming out of the tunnel is the proof. The block then closes the socket, which ends
            // its retransmissions.
            EXPECT_TRUE(tunnel_carries(tunnel, IPPROTO_TCP, 53));
        }
        // The server's address alone is not enough: the same query forced out through kv0 is
        // dropped.
        EXPECT_EQ(send_udp("10.77.0.1", 53, "kv0"), dropped);
        // DNS over TLS, multicast DNS and LLMNR leave nowhere.
        for (const std::uint16_t port : {853, 5353, 5355}) {
            SCOPED_TRACE(port);
            EXPECT_EQ(send_udp("10.77.0.1", port), dropped);
            EXPECT_EQ(send_udp("192.0.2.1", port), dropped);
            const OwnedFd attempt = start_tcp("10.77.0.1", port);
            // The TCP attempt starts either way, so only the absence of its SYN on the tunnel
            // shows the drop.
            EXPECT_FALSE(tunnel_carries(tunnel, IPPROTO_TCP, port));
        }
        // The router's UDP socket listens on port 53, so this covers every query sent since the
        // guard went up.
        EXPECT_FALSE(router.received());
        // Other traffic is not the guard's concern.
        EXPECT_EQ(send_udp("192.0.2.1", 54), "sent");
        EXPECT_EQ(send_udp("10.77.0.1", 853, "kv0"), dropped);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux::firewall
