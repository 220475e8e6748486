/*
 * Relays mDNS queries that arrive as IP packets to the host's own network and turns the answers
 * into packets for the client that asked. run_mdns_bridge parses each packet, takes a permit and
 * spawns one forwarding task per query. That task opens its own socket, sends the query, then
 * checks and forwards answers until a wait runs out, a limit is reached, a step fails or the
 * shared token is cancelled. The tasks write to one output channel.
 */
#include "mesh_vpn/mdns/bridge/mdns_bridge.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/errors/runtime_socket.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::mdns {

namespace {

namespace rt = platform::runtime;
using errors::IoError;
using rt::Task;

std::unexpected<IoError> os_error(int number) {
    return std::unexpected(IoError::from_errno(number));
}

// Any family but AF_INET is read as IPv6, so the caller must filter out others first. The bytes
// are copied rather than read through a cast pointer, and an IPv6 scope is not carried over.
asio::ip::address address_of(const sockaddr* entry) {
    if (entry->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, entry, sizeof in);
        return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    }
    sockaddr_in6 in6{};
    std::memcpy(&in6, entry, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes);
}

unsigned prefix_of(const sockaddr* mask) {
    if (!mask) return 0;
    unsigned length = 0;
    const auto count = [&length](const auto& bytes) {
        for (std::uint8_t byte : bytes)
            length += static_cast<unsigned>(__builtin_popcount(byte));
    };
    const asio::ip::address address = address_of(mask);
    if (address.is_v4())
        count(address.to_v4().to_bytes());
    else
        count(address.to_v6().to_bytes());
    return length;
}

template <class Bytes>
bool same_prefix(const Bytes& a, const Bytes& b, unsigned length) {
    for (std::size_t i = 0; i < a.size() && length > 0; ++i) {
        const unsigned bits = std::min(length, 8u);
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        length -= bits;
    }
    return true;
}

bool inside(const HostInterfaceAddress& own, const asio::ip::address& source) {
    if (own.address.is_v4() != source.is_v4()) return false;
    if (source.is_v4())
        return same_prefix(own.address.to_v4().to_bytes(), source.to_v4().to_bytes(), own.prefix_length);
    return same_prefix(own.address.to_v6().to_bytes(), source.to_v6().to_bytes(), own.prefix_length);
}

// asio compares the scope too, so fe80::1 received with scope 2 would not equal the same address
// listed without one.
asio::ip::address unscoped(asio::ip::address address) {
    if (address.is_v6()) {
        asio::ip::address_v6 v6 = address.to_v6();
        v6.scope_id(0);
        return v6;
    }
    return address;
}

struct Received {
    std::size_t length = 0;
    asio::ip::udp::endpoint source;
    // 0 when the datagram carried no packet information; the kernel numbers interfaces from 1.
    std::uint32_t interface_index = 0;
};

std::uint32_t arrival_interface(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return static_cast<std::uint32_t>(info.ipi_ifindex);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi6_ifindex;
        }
    }
    return 0;
}

// One datagram into `buffer` (a longer one is cut) with its source and the
// interface it arrived on.
Task<std::expected<Received, IoError>> receive_answer(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
    for (;;) {
        Received received;
        iovec vector{buffer.data(), buffer.size()};
        alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))>
            control{};
        msghdr message{};
        message.msg_name = received.source.data();
        message.msg_namelen = static_cast<socklen_t>(received.source.capacity());
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // Tried before any wait, and without blocking the runtime thread whatever the socket's own
        // mode.
        const ssize_t got = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
        if (got >= 0) {
            // The kernel wrote the address straight into the endpoint, which learns its real
            // length only here.
            received.source.resize(message.msg_namelen);
            received.length = static_cast<std::size_t>(got);
            received.interface_index = arrival_interface(message);
            co_return received;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error(errno);
        auto ready = co_await errors::wait_ready(socket, asio::socket_base::wait_read);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }
}

Task<std::expected<void, IoError>> send_query(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                                              std::span<const std::uint8_t> bytes) {
    for (;;) {
        if (::sendto(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(),
                     static_cast<socklen_t>(to.size())) >= 0)
            co_return std::expected<void, IoError>{};
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error(errno);
        auto ready = co_await errors::wait_ready(socket, asio::socket_base::wait_write);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }
}

// Must run where the runtime has a current handle, whose executor the socket joins. Port 0 lets
// the system choose a free port, so answers sent back to that port reach the task of the query
// they belong to.
std::expected<asio::ip::udp::socket, IoError> open_forwarding_socket(bool ipv4) {
    const asio::ip::udp protocol = ipv4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
    asio::ip::udp::socket socket(rt::Handle::current().executor());
    std::error_code error;
    socket.open(protocol, error);
    if (!error) socket.bind(asio::ip::udp::endpoint(protocol, 0), error);
    if (error) return std::unexpected(IoError{error, {}});
    const int on = 1;
    const int ttl = 255;
    const int fd = socket.native_handle();
    if (ipv4) {
        // 255 is the TTL that mDNS calls for; the system default for multicast is 1.
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return os_error(errno);
        // Without packet information arrival_interface would find nothing and give 0, and an
        // answer could not be matched to the network it came from.
        if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return os_error(errno);
    } else if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
        return os_error(errno);
    }
    return socket;
}

void log_ended(const IoError& error) {
    KLOG_DEBUG(kMdnsBridgeLogTarget, kMdnsForwardingEndedEvent,
               platform::logging::field("error", errors::to_string(error)));
}

}  // namespace

std::vector<HostInterfaceAddress> read_host_interface_addresses() {
    std::vector<HostInterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries can come without an address or with a link-layer one, neither of which
        // address_of can read.
        if (!entry->ifa_addr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6))
            continue;
        addresses.push_back({static_cast<std::uint32_t>(::if_nametoindex(entry->ifa_name)), address_of(entry->ifa_addr),
                             prefix_of(entry->ifa_netmask)});
    }
    ::freeifaddrs(list);
    return addresses;
}

MdnsBridgeSources mdns_bridge_sources(std::span<const HostInterfaceAddress> host, std::uint32_t interface_index,
                                      const asio::ip::address& source) {
    MdnsBridgeSources sources;
    sources.interface_index = interface_index;
    const asio::ip::address plain = unscoped(source);
    for (const HostInterfaceAddress& own : host) {
        // Done before the interface filter: the host's own addresses are known whichever interface
        // they belong to.
        sources.known.insert(unscoped(own.address));
        if (own.interface_index != interface_index) continue;
        if (own.address.is_v6()) sources.ipv6_enabled = true;
        if (inside(own, plain)) sources.known.insert(plain);
    }
    return sources;
}

Task<void> run_mdns_query_forwarding(MdnsQuery query, rt::SemaphorePermit permit, rt::CancellationToken cancel,
                                     rt::mpsc::Sender<IpPacket> output, std::uint16_t mtu,
                                     std::shared_ptr<rt::Clock> clock) {
    // Held until this task ends by any path, which keeps the query counted against the concurrency
    // limit.
    const rt::SemaphorePermit held = std::move(permit);
    const std::optional<IpPacket> asked = build_mdns_bridge_query(query.payload);
    if (!asked) {
        log_ended(IoError::invalid("mDNS query has no readable question"));
        co_return;
    }
    auto opened = open_forwarding_socket(query.group.address().is_v4());
    if (!opened) {
        log_ended(opened.error());
        co_return;
    }
    asio::ip::udp::socket socket = std::move(*opened);
    auto sent = co_await send_query(socket, query.group, *asked);
    if (!sent) {
        log_ended(sent.error());
        co_return;
    }
    // The ID is big-endian: bytes 0x12 0x34 give 0x1234. It is read only after
    // build_mdns_bridge_query has accepted the payload.
    const auto query_id = static_cast<std::uint16_t>((query.payload[0] << 8) | query.payload[1]);
    std::vector<std::uint8_t> buffer(mtu, 0);
    std::size_t datagrams = 0;
    std::size_t forwarded = 0;
    for (;;) {
        // The deadline is set anew in each round: the first wait applies until an answer has been
        // forwarded, the next wait after that. Rejected datagrams restart it too, so it takes the
        // datagram limit below to bound a stream of them.
        const rt::Instant until =
            clock->now() + (forwarded == 0 ? rt::Duration(kMdnsBridgeFirstWait) : rt::Duration(kMdnsBridgeNextWait));
        auto receive = receive_answer(socket, buffer);
        auto alarm = clock->alarm_until(until);
        auto stop = cancel.cancelled();
        auto first = co_await rt::select(std::move(receive), std::move(alarm), std::move(stop));
        // Index 0 is the receive; the alarm and the cancellation both end the task without a log
        // line.
        if (first.index() != 0) co_return;
        const std::expected<Received, IoError>& received = std::get<0>(first);
        if (!received) co_return;
        // Counts rejected datagrams as well. The one that reaches the limit is still handled, and
        // the one after it ends the task.
        if (++datagrams > kMdnsBridgeDatagramLimit) co_return;
        const std::span<const std::uint8_t> answer = std::span(buffer).first(received->length);
        if (!is_mdns_answer_for_query(answer, answer.size(), received->source, query_id)) continue;
        // Read again for each matching answer, so an address change during the wait counts, and
        // only after the ID check, so unrelated datagrams cost no interface scan.
        const std::vector<HostInterfaceAddress> host = read_host_interface_addresses();
        const MdnsBridgeSources sources =
            mdns_bridge_sources(host, received->interface_index, received->source.address());
        if (!mdns_source_accepted(sources, received->source)) continue;
        std::optional<IpPacket> packet = build_mdns_answer_packet(received->source, query.client, answer, mtu);
        if (!packet) continue;
        auto put = output.send(std::move(*packet));
        auto delivered = co_await std::move(put);
        if (!delivered) co_return;
        if (++forwarded == kMdnsBridgeAnswerLimit) co_return;
    }
}

Task<void> run_mdns_bridge(rt::mpsc::Receiver<IpPacket> input, rt::mpsc::Sender<IpPacket> output,
                           rt::CancellationToken cancel, std::uint16_t mtu, std::shared_ptr<rt::Clock> clock) {
    rt::Semaphore permits(kMdnsBridgeConcurrentQueries);
    KLOG_INFO(kMdnsBridgeLogTarget, kMdnsBridgeReadyEvent);
    for (;;) {
        auto stop = cancel.cancelled();
        auto next = input.receive();
        auto first = co_await rt::select(std::move(stop), std::move(next));
        if (first.index() == 0) co_return;
        std::optional<IpPacket>& packet = std::get<1>(first);
        if (!packet) co_return;
        std::optional<MdnsQuery> query = parse_mdns_query_packet(*packet);
        if (!query) {
            KLOG_WARN(kMdnsBridgeLogTarget, kMdnsBridgeInvalidEvent);
            continue;
        }
        // Does not wait for a free slot: a query over the limit is dropped with a warning, so the
        // loop keeps draining its input.
        auto permit = permits.try_acquire();
        if (!permit) {
            KLOG_WARN(kMdnsBridgeLogTarget, kMdnsBridgeCapacityEvent);
            continue;
        }
        // Query and permit move into the task; the token, channel and clock are passed without a
        // move, because the bridge needs them again for later queries.
        auto forwarding = run_mdns_query_forwarding(std::move(*query), std::move(*permit), cancel, output, mtu, clock);
        rt::spawn(std::move(forwarding));
    }
}

Task<void> run_mdns_bridge(rt::mpsc::Receiver<IpPacket> input, rt::mpsc::Sender<IpPacket> output,
                           rt::CancellationToken cancel, std::uint16_t mtu) {
    auto bridge = run_mdns_bridge(std::move(input), std::move(output), std::move(cancel), mtu, rt::system_clock());
    co_await std::move(bridge);
}

}  // namespace korvane::mesh_vpn::mdns
