/*
 * Builds the test network step by step with `ip` commands, and offers two ways to send into it:
 * raw packets through a packet socket, and ping run inside the namespace. Each step reports its
 * failure as a value, and the first one ends the setup.
 */
#include "support/tun_namespace.hpp"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace korvane::tcpip::test {

std::expected<TunNamespace, KernelNamespace::Failure> open_tun_namespace(const std::string& device, std::size_t mtu) {
    auto made = KernelNamespace::create();
    if (!made) {
        return std::unexpected(made.error());
    }
    auto tun = (*made)->open_tun(device);
    if (!tun) {
        return std::unexpected(KernelNamespace::Failure{false, tun.error()});
    }
    // The order matters: the device is up before routes go through it, as the kernel refuses a
    // route over a link that is down. `nodad` skips duplicate address detection, so the IPv6
    // address is usable at once.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "set", device, "mtu", std::to_string(mtu), "up"},
             {"addr", "add", "198.18.0.2/15", "dev", device},
             {"-6", "addr", "add", "fd00:5::2/64", "dev", device, "nodad"},
             {"route", "add", "203.0.113.0/24", "dev", device},
             {"route", "add", "192.0.2.0/24", "dev", device},
             {"-6", "route", "add", "2001:db8:5::/64", "dev", device},
         }) {
        if (auto done = (*made)->ip(command); !done) {
            return std::unexpected(KernelNamespace::Failure{false, done.error()});
        }
    }
    return TunNamespace{std::move(*made), std::move(*tun)};
}

std::expected<RawLink, std::string> RawLink::open(const KernelNamespace& ns, const std::string& device) {
    // Protocol 0: the socket sends and never receives.
    auto fd = ns.socket(AF_PACKET, SOCK_DGRAM, 0);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    ifreq request{};
    // The request starts zeroed and at most 15 of its 16 name bytes are written, so the name stays
    // terminated; a longer one is cut.
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    // Asked through the namespace's own socket, because interface indexes are separate in each
    // namespace.
    if (::ioctl(fd->get(), SIOCGIFINDEX, &request) != 0) {
        return std::unexpected(std::string("SIOCGIFINDEX: ") + std::strerror(errno));
    }
    return RawLink(std::move(*fd), request.ifr_ifindex);
}

std::expected<void, std::string> RawLink::send(std::span<const std::uint8_t> packet) const {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = index_;
    // A first byte of 0x60 gives 6 and is sent as IPv6; 0x45 gives 4 and is sent as IPv4. Any
    // other nibble also goes out as IPv4, so malformed packets can still be sent.
    const bool ipv6 = !packet.empty() && (packet[0] >> 4) == 6;
    to.sll_protocol = htons(ipv6 ? ETH_P_IPV6 : ETH_P_IP);
    const ssize_t sent =
        ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(packet.size())) {
        return std::unexpected(std::string("sendto: ") + std::strerror(errno));
    }
    return {};
}

std::string ping_failure(const KernelNamespace& ns, const std::string& address) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "ping"};
    if (address.find(':') != std::string::npos) {
        argv.push_back("-6");
    }
    for (const char* arg : {"-n", "-c", "2", "-W", "5"}) {
        argv.push_back(arg);
    }
    argv.push_back(address);
    const auto run = run_program(argv);
    // Ping exits with 0 when just one echo was answered, so the second reply is looked for by
    // name. The address is compared as text and must be spelled the way ping prints it.
    if (run.status == 0 && run.output.find("from " + address + ": icmp_seq=2") != std::string::npos) {
        return {};
    }
    // Never empty, since the empty text means success.
    return run.output.empty() ? "ping printed nothing" : run.output;
}

}  // namespace korvane::tcpip::test
