/*
 * Finds network links by name, tells whether they are tun devices and deletes them, and keeps the
 * tunnel's name in the policy journal. The removal paths go from name to index to kind and delete
 * only after the kind matched. A link that disappears between two of these steps counts as absent,
 * not as an error. The name stored by record_tunnel is what recover_tunnel_link later works from.
 */
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mesh_vpn/native_home/linux/route_socket.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using errors::ServiceError;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::native_home::linux";

std::unexpected<ServiceError> tun_failure(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::Tun{std::string(text)}});
}

// Builds the bare request that the query and the deletion share: a netlink header and a zeroed
// ifinfomsg without attributes, so the index alone selects the link.
RouteMessage link_message(std::uint16_t type, std::uint32_t index) {
    RouteMessage message;
    message.bytes.assign(NLMSG_LENGTH(sizeof(ifinfomsg)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(message.bytes.data());
    header->nlmsg_type = type;
    auto* link = static_cast<ifinfomsg*>(NLMSG_DATA(header));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = static_cast<int>(index);
    return message;
}

// Accepts only a plain ENODEV. An error that carries a further cause, or one without an I/O error
// in it, stays a real failure for the callers.
bool no_such_link(const ServiceError& error) {
    const auto* io = errors::source(error);
    return io != nullptr && !io->cause && io->code.value() == ENODEV;
}

// The length is bounded by the attribute's payload, so a missing terminator cannot lead past it: a
// payload of "tun" plus a zero byte has 4 bytes and yields 3 characters.
int collect_kind(const nlattr* attribute, void* data) {
    if (mnl_attr_get_type(attribute) == IFLA_INFO_KIND)
        *static_cast<std::string*>(data) = std::string(
            mnl_attr_get_str(attribute), ::strnlen(mnl_attr_get_str(attribute), mnl_attr_get_payload_len(attribute)));
    return MNL_CB_OK;
}

// The kind sits one level down, inside the link info attribute, so this callback opens the nest
// and passes the caller's string on to collect_kind.
int find_link_info(const nlattr* attribute, void* data) {
    if (mnl_attr_get_type(attribute) == IFLA_LINKINFO) mnl_attr_parse_nested(attribute, collect_kind, data);
    return MNL_CB_OK;
}

}  // namespace

// The socket carries no traffic and serves only as a handle for the ioctl. An empty optional means
// that no such interface exists; other failures are errors.
std::expected<std::optional<std::uint32_t>, ServiceError> tunnel_interface_index(std::string_view name) {
    const platform::io::OwnedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return io_failure(errno);
    ifreq request{};
    // Must come before the copy, which would otherwise overrun `ifr_name`. IFNAMSIZ is 16 with the
    // terminator, so 15 characters fit, and a longer name cannot belong to an interface and is
    // reported as absent.
    if (name.size() >= IFNAMSIZ) return std::optional<std::uint32_t>{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(socket.get(), SIOCGIFINDEX, &request) != 0) {
        if (errno == ENODEV) return std::optional<std::uint32_t>{};
        return io_failure(errno);
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(request.ifr_ifindex));
}

// Has three successful answers: empty when the link is gone, false for another kind, true for tun.
// The Linux tun driver reports this kind for TAP devices too, so they also give true.
std::expected<std::optional<bool>, ServiceError> link_is_tun(std::uint32_t index) {
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto answers = send_route_request(*socket, link_message(RTM_GETLINK, index), NLM_F_ACK);
    if (!answers) {
        if (no_such_link(answers.error())) return std::optional<bool>{};
        return std::unexpected(std::move(answers.error()));
    }
    // Stays empty when the answer has no link info, as with ordinary hardware interfaces, and so
    // compares as not tun.
    std::string kind;
    for (const auto& answer : *answers)
        if (answer.type() == RTM_NEWLINK) mnl_attr_parse(&answer.header(), sizeof(ifinfomsg), find_link_info, &kind);
    return std::optional<bool>(kind == "tun");
}

// Deletes whatever link has this index without looking at its kind, so callers must know it is
// theirs. An index that no longer exists is a success, which makes a repeated call harmless.
Result delete_link(std::uint32_t index) {
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto answers = send_route_request(*socket, link_message(RTM_DELLINK, index), NLM_F_ACK);
    if (!answers && !no_such_link(answers.error())) return std::unexpected(std::move(answers.error()));
    return {};
}

// Another kind of interface under the name is an error here, unlike in recover_tunnel_link,
// because the name would stay occupied.
Result remove_stale_tunnel(std::string_view name) {
    auto index = tunnel_interface_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return {};
    auto tun = link_is_tun(**index);
    if (!tun) return std::unexpected(std::move(tun.error()));
    if (!*tun) return {};  // gone meanwhile
    if (!**tun) return tun_failure(kForeignTunnelNameText);
    KLOG_WARN(kLogTarget, "Removing a stale Home tunnel left by an earlier session",
              platform::logging::field("interface", std::string(name)));
    return delete_link(**index);
}

// Fails for a link of any kind under the name and removes nothing.
Result ensure_tunnel_name_free(std::string_view name) {
    auto index = tunnel_interface_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index) return tun_failure(kTunnelNameTakenText);
    return {};
}

// The name is copied into the record, so the view only has to last for the call.
Result record_tunnel(PolicyJournal& journal, std::string_view name) {
    return update_policy_journal(journal, [&](NativePolicyRecord& record) { record.tunnel_name = std::string(name); });
}

Result clear_tunnel(PolicyJournal& journal) {
    return update_policy_journal(journal, [](NativePolicyRecord& record) { record.tunnel_name.clear(); });
}

// Absent, vanished and foreign links all count as recovered; only a failed lookup, query or
// deletion is returned as an error.
Result recover_tunnel_link(const NativePolicyRecord& record) {
    auto index = tunnel_interface_index(record.tunnel_name);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return {};
    auto tun = link_is_tun(**index);
    if (!tun) return std::unexpected(std::move(tun.error()));
    // Another kind of interface under that name is not ours to delete.
    if (!*tun || !**tun) return {};
    return delete_link(**index);
}

}  // namespace korvane::mesh_vpn::native_home::linux
