// Test helper of the policy routing and guardian tests, for use inside an
// isolated host: a kept-open TUN device "korvane0" (up, 10.77.0.2/24), the
// service's journal folder under the private /run, the kernel's rule and
// route dumps as `ip -j` prints them, and the text of a route-class error.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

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
    test_support::ip_batch(
        {"addr add 10.77.0.2/24 dev korvane0", "addr add fd77::2/64 dev korvane0 nodad", "link set korvane0 up"});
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

inline std::string error_text(const errors::ServiceError& error) {
    if (const auto* route = std::get_if<errors::ServiceError::Route>(&error.kind)) return route->text;
    return errors::to_string(error);
}

}  // namespace korvane::mesh_vpn::native_home::linux::test
