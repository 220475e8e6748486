// Test helper of the policy routing and guardian tests, for use inside an
// isolated host: a kept-open TUN device "korvane0" (up, 10.77.0.2/24), the
// service's journal folder under the private /run, the kernel's rule and
// route dumps as `ip -j` prints them, whether a datagram reaches the TUN
// device, and the text of a route-class error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "support/private_network.hpp"

namespace korvane::mesh_vpn::native_home::linux::test {

inline platform::io::OwnedFd open_tunnel() {
    platform::io::OwnedFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(tun) << "/dev/net/tun: " << std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "korvane0", IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    EXPECT_EQ(::ioctl(tun.get(), TUNSETIFF, &request), 0) << "TUNSETIFF: " << std::strerror(errno);
    // No IPv6 link-local address, which the kernel would add at a time of its
    // own choosing while tests compare routing tables.
    test_support::ip_batch({"link set korvane0 addrgenmode none", "addr add 10.77.0.2/24 dev korvane0",
                            "addr add fd77::2/64 dev korvane0 nodad", "link set korvane0 up"});
    test_support::await_ipv6_local_route("korvane0", "fd77::2");
    return tun;
}

inline std::uint32_t tunnel_index() {
    return ::if_nametoindex("korvane0");
}

// The journal folder of the service, under the isolated host's /run.
inline std::filesystem::path journal_folder() {
    std::filesystem::create_directories("/run/korvane-vpn");
    return "/run/korvane-vpn/native-policy";
}

// Every rule and every route of every table, both families.
inline std::string kernel_dumps() {
    return test_support::ip({"-j", "rule"}) + test_support::ip({"-j", "-6", "rule"}) +
           test_support::ip({"-j", "route", "show", "table", "all"}) +
           test_support::ip({"-j", "-6", "route", "show", "table", "all"});
}

// Sends one UDP datagram to `destination` and reads it from the TUN device.
inline bool reaches_tunnel(int tun, const char* destination) {
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(4000);
    ::inet_pton(AF_INET, destination, &target.sin_addr);
    ::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    ::close(sender);
    for (int attempt = 0; attempt < 20; ++attempt) {
        pollfd ready{tun, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) return false;
        std::uint8_t packet[2048];
        const auto got = ::read(tun, packet, sizeof(packet));
        if (got >= static_cast<ssize_t>(sizeof(iphdr)) && (packet[0] >> 4) == 4) {
            in_addr seen{};
            std::memcpy(&seen, packet + 16, 4);
            if (seen.s_addr == target.sin_addr.s_addr) return true;
        }
    }
    return false;
}

inline std::string error_text(const errors::ServiceError& error) {
    if (const auto* route = std::get_if<errors::ServiceError::Route>(&error.kind)) return route->text;
    return errors::to_string(error);
}

}  // namespace korvane::mesh_vpn::native_home::linux::test
