#include "mesh_vpn/tun/home_tunnel.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane::mesh_vpn::tun {
namespace {

using errors::ServiceError;
using platform::io::OwnedFd;
using platform::records::IpAddress;

constexpr std::uint8_t kAddressGenerationNone = 1;  // IN6_ADDR_GEN_MODE_NONE
constexpr timeval kNetlinkTimeout{5, 0};

std::unexpected<ServiceError> tun_failure(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Tun{std::move(text)}});
}

std::string system_text(int number) {
    return errors::to_string(errors::IoError::from_errno(number));
}

// Sends one rtnetlink request with an acknowledgement and waits for it; the
// kernel's error number, or 0.
int exchange(const OwnedFd& socket, nlmsghdr* request, std::uint32_t sequence) {
    request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    request->nlmsg_seq = sequence;
    if (::send(socket.get(), request, request->nlmsg_len, 0) < 0) return errno;
    std::vector<std::uint8_t> answer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const auto got = ::recv(socket.get(), answer.data(), answer.size(), 0);
        if (got < 0) return errno;
        int left = static_cast<int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(header, left);
             header = mnl_nlmsg_next(header, &left)) {
            if (header->nlmsg_seq != sequence || header->nlmsg_type != NLMSG_ERROR) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
            return -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header))->error;
        }
    }
}

nlmsghdr* new_request(std::vector<std::uint8_t>& buffer, std::uint16_t type, std::uint16_t flags) {
    buffer.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    auto* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    return header;
}

// No automatic IPv6 address: the mode must be set while the link is down,
// since the kernel adds a link-local address as the link comes up.
int disable_address_generation(const OwnedFd& socket, std::uint32_t index) {
    std::vector<std::uint8_t> buffer;
    auto* header = new_request(buffer, RTM_NEWLINK, 0);
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = static_cast<int>(index);
    auto* per_family = mnl_attr_nest_start(header, IFLA_AF_SPEC);
    auto* inet6 = mnl_attr_nest_start(header, AF_INET6);
    mnl_attr_put_u8(header, IFLA_INET6_ADDR_GEN_MODE, kAddressGenerationNone);
    mnl_attr_nest_end(header, inet6);
    mnl_attr_nest_end(header, per_family);
    return exchange(socket, header, 1);
}

int set_link_up(const OwnedFd& socket, std::uint32_t index, std::uint16_t mtu) {
    std::vector<std::uint8_t> buffer;
    auto* header = new_request(buffer, RTM_NEWLINK, 0);
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = static_cast<int>(index);
    link->ifi_flags = IFF_UP;
    link->ifi_change = IFF_UP;
    mnl_attr_put_u32(header, IFLA_MTU, mtu);
    return exchange(socket, header, 4);
}

int add_address(const OwnedFd& socket, std::uint32_t index, const IpAddress& address, std::uint8_t prefix,
                std::uint32_t sequence) {
    std::vector<std::uint8_t> buffer;
    auto* header = new_request(buffer, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* entry = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    entry->ifa_family = address.is_v4() ? AF_INET : AF_INET6;
    entry->ifa_prefixlen = prefix;
    entry->ifa_index = index;
    entry->ifa_flags = address.is_v4() ? 0 : IFA_F_NODAD;
    if (address.is_v4()) {
        const auto octets = address.to_v4().to_bytes();
        mnl_attr_put(header, IFA_LOCAL, octets.size(), octets.data());
        mnl_attr_put(header, IFA_ADDRESS, octets.size(), octets.data());
    } else {
        const auto octets = address.to_v6().to_bytes();
        mnl_attr_put(header, IFA_ADDRESS, octets.size(), octets.data());
    }
    return exchange(socket, header, sequence);
}

// MTU, addresses and up, over one rtnetlink socket; the failing step's text.
std::expected<void, std::string> configure(std::uint32_t index, std::uint16_t mtu, const IpAddress& ipv6,
                                           const IpAddress& ipv4) {
    OwnedFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) return std::unexpected(system_text(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kNetlinkTimeout, sizeof(kNetlinkTimeout)) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kNetlinkTimeout, sizeof(kNetlinkTimeout)) != 0)
        return std::unexpected(system_text(errno));
    // The addresses go on before the link comes up, so that no route of the
    // link exists without them.
    if (const int error = disable_address_generation(socket, index); error != 0)
        return std::unexpected("cannot turn off IPv6 address generation: " + system_text(error));
    if (const int error = add_address(socket, index, ipv4, kTunnelPrefixV4, 2); error != 0)
        return std::unexpected("cannot set the IPv4 address: " + system_text(error));
    if (const int error = set_link_up(socket, index, mtu); error != 0)
        return std::unexpected("cannot set the MTU and bring the device up: " + system_text(error));
    if (const int error = add_address(socket, index, ipv6, kTunnelPrefixV6, 3); error != 0)
        return std::unexpected("cannot set the IPv6 address: " + system_text(error));
    return {};
}

}  // namespace

std::expected<HomeTunnelDevice, ServiceError> create_home_tunnel(std::string_view name, std::uint16_t mtu,
                                                                 const IpAddress& ipv6, const IpAddress& ipv4) {
    HomeTunnelDevice tunnel;
    tunnel.device.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tunnel.device) return tun_failure(system_text(errno) + std::string(kTunnelPrivilegeHint));
    ifreq request{};
    if (name.size() >= IFNAMSIZ) return tun_failure(system_text(EINVAL) + std::string(kTunnelPrivilegeHint));
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tunnel.device.get(), TUNSETIFF, &request) != 0)
        return tun_failure(system_text(errno) + std::string(kTunnelPrivilegeHint));

    // The name and index the kernel gave the device.
    ifreq asked{};
    if (::ioctl(tunnel.device.get(), TUNGETIFF, &asked) != 0)
        return tun_failure(std::string(kTunnelNameUnreadableText) + system_text(errno));
    const std::size_t length = ::strnlen(asked.ifr_name, IFNAMSIZ);
    const unsigned index = ::if_nametoindex(std::string(asked.ifr_name, length).c_str());
    if (index == 0) return tun_failure(std::string(kTunnelIndexUnreadableText) + system_text(errno));
    tunnel.interface_index = index;
    tunnel.interface_name.assign(asked.ifr_name, length);

    if (auto configured = configure(tunnel.interface_index, mtu, ipv6, ipv4); !configured)
        return tun_failure(configured.error() + std::string(kTunnelPrivilegeHint));
    return tunnel;
}

}  // namespace korvane::mesh_vpn::tun
