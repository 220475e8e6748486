// The Home tunnel's interface as the service finds it in the kernel: its
// index by name, whether a link is a TUN device, its deletion, the removal
// of a tunnel an earlier run left, the check that the name is free before a
// new tunnel is made, and the journal's record of the tunnel with the
// recovery step that undoes it. Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"

namespace korvane::mesh_vpn::native_home::linux {

inline constexpr std::string_view kForeignTunnelNameText =
    "An interface that is not a Korvane tunnel uses the Home tunnel name";
inline constexpr std::string_view kTunnelNameTakenText =
    "The requested Home tunnel interface already exists; its network policy will not be replaced";

// SIOCGIFINDEX on a datagram socket; nothing when no interface has the name
// (or the name is too long for the kernel).
std::expected<std::optional<std::uint32_t>, errors::ServiceError> tunnel_interface_index(std::string_view name);
// Whether the link's kind (IFLA_LINKINFO) is "tun"; nothing when the link is
// gone.
std::expected<std::optional<bool>, errors::ServiceError> link_is_tun(std::uint32_t index);
// RTM_DELLINK by index; a link that is already gone counts as deleted.
std::expected<void, errors::ServiceError> delete_link(std::uint32_t index);
// Deletes a TUN interface of that name (warning "Removing a stale Home
// tunnel left by an earlier session"); another kind of interface is the TUN
// error kForeignTunnelNameText.
std::expected<void, errors::ServiceError> remove_stale_tunnel(std::string_view name);
// The TUN error kTunnelNameTakenText when an interface has the name.
std::expected<void, errors::ServiceError> ensure_tunnel_name_free(std::string_view name);

// Records the tunnel's name before it is made; clears it once it is gone.
std::expected<void, errors::ServiceError> record_tunnel(PolicyJournal& journal, std::string_view name);
std::expected<void, errors::ServiceError> clear_tunnel(PolicyJournal& journal);
// The recovery step: deletes the recorded link only if it is a TUN device.
std::expected<void, errors::ServiceError> recover_tunnel_link(const NativePolicyRecord& record);

}  // namespace korvane::mesh_vpn::native_home::linux
