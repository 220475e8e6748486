#include "mesh_vpn/home_setup/interfaces.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "mesh_vpn/home_setup/rtnetlink_dump.hpp"

namespace korvane::mesh_vpn::home_setup {

namespace {

using platform::records::IpNetwork;

constexpr std::string_view kInventoryUnavailable = "Home interface inventory is unavailable or exceeds its limit";

struct Attributes {
    std::array<const nlattr*, IFA_MAX + 1> ifa{};
    std::array<const nlattr*, IFLA_MAX + 1> ifla{};
};

int keep_address_attribute(const nlattr* attribute, void* data) {
    const auto type = mnl_attr_get_type(attribute);
    if (type <= IFA_MAX) static_cast<Attributes*>(data)->ifa[type] = attribute;
    return MNL_CB_OK;
}

int keep_link_attribute(const nlattr* attribute, void* data) {
    const auto type = mnl_attr_get_type(attribute);
    if (type <= IFLA_MAX) static_cast<Attributes*>(data)->ifla[type] = attribute;
    return MNL_CB_OK;
}

std::unexpected<errors::ServiceError> unavailable() {
    return errors::config_error(std::string(kInventoryUnavailable));
}

}  // namespace

std::expected<std::vector<HomeInterface>, errors::ServiceError> list_home_interfaces() {
    std::vector<HomeInterface> interfaces;
    const auto links = rtnetlink_dump(DumpKind::Links, AF_UNSPEC, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWLINK) return true;
        const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(&message));
        Attributes attributes;
        mnl_attr_parse(&message, sizeof(ifinfomsg), keep_link_attribute, &attributes);
        HomeInterface entry;
        entry.index = static_cast<std::uint32_t>(info->ifi_index);
        entry.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
        entry.link_type = info->ifi_type;
        entry.flags = info->ifi_flags;
        if (const nlattr* name = attributes.ifla[IFLA_IFNAME]; name != nullptr) entry.name = mnl_attr_get_str(name);
        if (const nlattr* state = attributes.ifla[IFLA_OPERSTATE];
            state != nullptr && mnl_attr_get_payload_len(state) >= 1) {
            entry.operational_state = mnl_attr_get_u8(state);
        }
        if (const nlattr* hardware = attributes.ifla[IFLA_ADDRESS];
            hardware != nullptr && mnl_attr_get_payload_len(hardware) == 6) {
            std::array<std::uint8_t, 6> bytes;
            std::memcpy(bytes.data(), mnl_attr_get_payload(hardware), bytes.size());
            entry.hardware_address = bytes;
        }
        interfaces.push_back(std::move(entry));
        return true;
    });
    if (!links || interfaces.empty() || interfaces.size() > kMaxHomeInterfaces) return unavailable();

    const auto addresses = rtnetlink_dump(DumpKind::Addresses, AF_UNSPEC, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWADDR) return true;
        const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(&message));
        Attributes attributes;
        mnl_attr_parse(&message, sizeof(ifaddrmsg), keep_address_attribute, &attributes);
        // A point-to-point IPv4 address carries the peer in IFA_ADDRESS and
        // its own address in IFA_LOCAL.
        const nlattr* own =
            attributes.ifa[IFA_LOCAL] != nullptr ? attributes.ifa[IFA_LOCAL] : attributes.ifa[IFA_ADDRESS];
        const auto address = rtnetlink_address(info->ifa_family, own);
        const auto owner = std::find_if(interfaces.begin(), interfaces.end(),
                                        [&](const HomeInterface& entry) { return entry.index == info->ifa_index; });
        // An address of an interface that appeared after the link listing
        // belongs to the next inventory.
        if (address && owner != interfaces.end()) {
            owner->addresses.push_back(IpNetwork{*address, info->ifa_prefixlen});
            // IFA_FLAGS carries the 32-bit form of the flags when present.
            std::uint32_t flags = info->ifa_flags;
            if (const nlattr* wide = attributes.ifa[IFA_FLAGS];
                wide != nullptr && mnl_attr_get_payload_len(wide) == sizeof(std::uint32_t)) {
                flags = mnl_attr_get_u32(wide);
            }
            if ((flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)) != 0) owner->addresses_pending = true;
        }
        return true;
    });
    if (!addresses) return unavailable();
    return interfaces;
}

}  // namespace korvane::mesh_vpn::home_setup
