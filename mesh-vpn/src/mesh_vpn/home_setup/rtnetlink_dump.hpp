// One rtnetlink dump (links, addresses or routes of one family) on a fresh
// NETLINK_ROUTE socket of the calling thread's network namespace, read with
// libmnl. The interface list and the current-route reader of the native Home
// network are built on it. Blocking: run it on the runtime's blocking pool.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_setup {

// What a dump request asks for.
enum class DumpKind : std::uint8_t { Links, Addresses, Routes };

// Called for every message of the dump; a false answer stops the dump, which
// then ends successfully with what was read so far.
using DumpVisitor = std::function<bool(const nlmsghdr& message)>;

// Sends a dump request for `kind` of the address family `family` (AF_UNSPEC,
// AF_INET or AF_INET6) and hands each answer to `visit`. Fails with the
// error number of the socket, the request or the kernel's answer.
std::expected<void, int> rtnetlink_dump(DumpKind kind, std::uint8_t family, const DumpVisitor& visit);

// The IPv4 or IPv6 address an attribute of a message of `family` carries;
// nothing when the attribute is missing or its length does not fit the family.
std::optional<platform::records::IpAddress> rtnetlink_address(std::uint8_t family, const nlattr* attribute);

}  // namespace korvane::mesh_vpn::home_setup
