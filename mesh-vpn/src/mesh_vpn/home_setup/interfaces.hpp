// The machine's network interfaces as the Home code sees them: index, name,
// whether it is a loopback interface, its link type, hardware address, flags
// and operational state, and its IP addresses with their prefix lengths. The native Home session builds its address and
// route inventory from this list. Blocking: run it on the runtime's blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_setup {

// A listing of more interfaces than this is refused.
inline constexpr std::size_t kMaxHomeInterfaces = 16;

struct HomeInterface {
    std::uint32_t index = 0;
    std::string name;
    bool loopback = false;
    // The link type (ARPHRD_*), the interface flags (IFF_*) and the
    // operational state (IF_OPER_*) as the kernel reports them.
    std::uint16_t link_type = 0;
    std::uint32_t flags = 0;
    std::uint8_t operational_state = 0;
    // Present when the kernel reports a 6-byte hardware address.
    std::optional<std::array<std::uint8_t, 6>> hardware_address;
    // Each address with the prefix length of its network (host bits kept).
    std::vector<platform::records::IpNetwork> addresses;
    // Some address is still tentative (IPv6 duplicate address detection)
    // or in another transitional state the kernel flags.
    bool addresses_pending = false;
};

// The interfaces of the calling thread's network namespace, in the kernel's
// order. No interface, more than kMaxHomeInterfaces, or a listing the kernel
// refuses gives Config "Home interface inventory is unavailable or exceeds
// its limit".
std::expected<std::vector<HomeInterface>, errors::ServiceError> list_home_interfaces();

}  // namespace korvane::mesh_vpn::home_setup
