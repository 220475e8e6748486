// The Home DNS guard of the privileged service on Linux: one nftables table
// ("inet korvane-dns-<tunnel index>") that lets the computer's own DNS leave
// only through loopback and to the Home's DNS servers through the tunnel,
// and drops every other DNS, DNS-over-TLS, multicast DNS and LLMNR packet it
// sends. The table carries the owner flag, so the kernel removes it when the
// netlink socket that made it is closed. For the Home activation and the
// recovery of a crashed service; blocking calls, for a blocking worker.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::native_home::linux::firewall {

// The guard's table is this prefix followed by the tunnel's interface index.
inline constexpr std::string_view kDnsTablePrefix = "korvane-dns-";
// Its one chain, on the local output hook.
inline constexpr std::string_view kDnsChainName = "output";

// "korvane-dns-" and the index in decimal.
std::string dns_table_name(std::uint32_t interface_index);

// Creates the guard in one nf_tables transaction and gives the netlink
// socket that owns it; closing the socket removes the table. Fails with
// Security "Invalid native Home DNS guard policy" for index 0 or not 1 or 2
// servers, with Config "Linux rejected the Home DNS firewall; ..." when the
// kernel refuses a message (a table of the same name, no owner-flag support,
// no CAP_NET_ADMIN), and with the system error when the socket fails. Waits
// at most 5 seconds for the kernel's acknowledgements.
std::expected<platform::io::OwnedFd, errors::ServiceError> install_dns_firewall(
    std::uint32_t interface_index, std::span<const platform::records::IpAddress> servers);

// Deletes the guard table of `interface_index` if it exists (for recovery;
// a table that is already gone is success).
std::expected<void, errors::ServiceError> remove_dns_firewall_table(std::uint32_t interface_index);

// Deletes every inet table named "korvane-dns-" and a number: the guards of
// any tunnel, for a recovery that cannot tell which index was used.
std::expected<void, errors::ServiceError> remove_dns_firewall_tables();

}  // namespace korvane::mesh_vpn::native_home::linux::firewall
