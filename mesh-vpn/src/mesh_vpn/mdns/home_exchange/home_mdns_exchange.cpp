/*
 * Asks one client's question on a single home interface by multicast, over IPv4, IPv6 or both at
 * once, and returns the first acceptable answer translated for that client. An exchange reads the
 * interface's addresses, opens a socket per family, runs one lane per socket, then reads the
 * addresses again and checks the authorization before it releases the answer. Lanes borrow the
 * sockets, query, scope and addresses held by the exchange and its caller, so these must outlive
 * them. When two lanes run, they share a small record that keeps one lane's failure from ending
 * the other.
 */
#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/errors/runtime_socket.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::mdns {

namespace {

namespace rt = platform::runtime;
using errors::wait_ready;
using rt::Task;
using Answer = std::expected<std::vector<std::uint8_t>, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::mdns";
constexpr std::string_view kIpv4RefusedEvent = "Home multicast DNS IPv4 socket refused";
constexpr std::string_view kIpv6RefusedEvent = "Home multicast DNS IPv6 socket refused";

ServiceError security(std::string text) {
    return ServiceError{ServiceError::Security{std::move(text)}};
}

ServiceError io(IoError error) {
    return ServiceError{ServiceError::Io{std::move(error)}};
}

// Yields an error that converts to any `std::expected` with an `IoError`. Callers pass `errno` by
// value in the return statement, so it is read before a local descriptor is closed and could
// overwrite it.
std::unexpected<IoError> os_error(int number) {
    return std::unexpected(IoError::from_errno(number));
}

bool set_int(int socket, int level, int option, int value) {
    return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

// Creates a UDP socket tied to one interface, so that traffic cannot leave or arrive through
// another. It must be non-blocking, because the send and receive loops below try the call first
// and wait only on EAGAIN. On failure the owner closes the descriptor.
std::expected<platform::io::OwnedFd, IoError> device_socket(int family, std::string_view interface_name) {
    platform::io::OwnedFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return os_error(errno);
    const std::string name(interface_name);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0)
        return os_error(errno);
    return socket;
}

// Tries to send at once and suspends only when the socket is not ready. `to` and `bytes` are
// borrowed across that suspension, so the caller has to keep them alive until the task ends.
Task<std::expected<void, IoError>> send_datagram(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                                                 std::span<const std::uint8_t> bytes) {
    for (;;) {
        if (::sendto(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(),
                     static_cast<socklen_t>(to.size())) >= 0)
            co_return std::expected<void, IoError>{};
        // An interrupted call is treated like a full buffer: wait until the socket is writable,
        // then try again. Any other error ends the send.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error(errno);
        auto ready = co_await wait_ready(socket, asio::socket_base::wait_write);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }
}

struct Datagram {
    std::size_t length = 0;
    asio::ip::udp::endpoint source;
};

// One datagram into `buffer` with its source; the length is the datagram's
// own, also when it was cut.
Task<std::expected<Datagram, IoError>> receive_datagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
    for (;;) {
        Datagram datagram;
        // Goes in as the room available for an address and comes back as the size the kernel
        // wrote, which the endpoint must be resized to before it is used.
        socklen_t length = static_cast<socklen_t>(datagram.source.capacity());
        // With MSG_TRUNC the result is the datagram's full length, so it can be larger than
        // `buffer`. Callers must compare it with their limit before they take that many bytes.
        const ssize_t got = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_TRUNC,
                                       datagram.source.data(), &length);
        if (got >= 0) {
            datagram.source.resize(length);
            datagram.length = static_cast<std::size_t>(got);
            co_return datagram;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return os_error(errno);
        auto ready = co_await wait_ready(socket, asio::socket_base::wait_read);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }
}

// The scope id is compared separately as well, so an interface that came back under the same name
// and address but with a new index still counts as changed.
bool interface_changed(const HomeMdnsInterfaceAddresses& before, const HomeMdnsInterfaceAddresses& now) {
    return !(before == now) ||
           (before.ipv6 && now.ipv6 && before.ipv6->address.scope_id() != now.ipv6->address.scope_id());
}

// The lanes of one exchange: how many still run and the last error.
struct LaneSet {
    // Set to the number of lanes before they start. The lane that brings it to zero is the one
    // that reports failure.
    std::size_t running = 0;
    // Also holds the error of a socket that could not be opened, before any lane runs.
    std::optional<ServiceError> last_error;
    // Nothing signals this; a failed lane waits on it so that it does not complete.
    rt::Notify never;
};

// A lane that fails while another still runs records its error and waits
// until the exchange no longer polls it.
Task<Answer> lane_in_set(LaneSet& set, Task<Answer> lane) {
    // With two lanes, the first failure lowers the count to 1 and parks that lane. If the other
    // lane then succeeds, its answer is returned; if it fails too, the count reaches 0 and the
    // later error is the one reported.
    Answer result = co_await std::move(lane);
    if (result) co_return result;
    set.last_error = std::move(result.error());
    if (--set.running == 0) co_return std::unexpected(*set.last_error);
    // Returning the error here would complete the `select` and throw away the other lane, which
    // may still get an answer.
    co_await set.never.notified();
    co_return std::unexpected(*set.last_error);
}

}  // namespace

ServiceError home_mdns_cancelled_error() {
    return ServiceError{ServiceError::State{std::string(kHomeMdnsCancelledText)}};
}

ServiceError home_mdns_interface_review_error(const ServiceError& reader_error) {
    return security(std::string(kHomeMdnsReviewText) + errors::to_string(reader_error));
}

std::string home_mdns_interface_error() {
    return "Home multicast DNS requires interface change notifications";
}

HomeMdnsScope build_home_mdns_scope(std::string interface_name,
                                    std::span<const platform::records::IpNetwork> approved_networks) {
    return HomeMdnsScope{std::move(interface_name), home_helper::protocol::range_set_from_prefixes(approved_networks)};
}

// Finds the first IPv4 address and the first link-local IPv6 address of the named interface.
// Finding neither is not an error here: the result is then empty, and the exchange refuses it.
Task<std::expected<HomeMdnsInterfaceAddresses, ServiceError>> CurrentInterfaceAddressReader::read(
    std::string_view interface_name) {
    // The system calls need a terminated string, which a `string_view` does not promise.
    const std::string name(interface_name);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) co_return std::unexpected(io(IoError::from_errno(errno)));
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) co_return std::unexpected(io(IoError::from_errno(errno)));
    // Takes ownership right after the call succeeds, so the list is freed on every way out of the
    // coroutine.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    HomeMdnsInterfaceAddresses addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // The list has one entry per address, so an interface can appear several times, and an
        // entry may have no address at all.
        if (!entry->ifa_addr || name != entry->ifa_name) continue;
        if (entry->ifa_addr->sa_family == AF_INET && !addresses.ipv4) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            addresses.ipv4 = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6 && !addresses.ipv6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            // A link-local address is ambiguous without its link, so the interface index becomes
            // the scope id. Binding the socket and addressing the group both rely on it later.
            asio::ip::address_v6 address(bytes, index);
            // Other IPv6 addresses leave the field empty, so the search goes on to later entries.
            if (is_ipv6_link_local(address)) addresses.ipv6 = Ipv6SocketAddress{address, 0, 0};
        }
    }
    co_return addresses;
}

// Builds a fresh message from the parsed question, so nothing but the ID and the question reaches
// the home network. For "Nas.local" that is a 12-byte header, 11 bytes of name and 4 bytes of type
// and class, 27 in all.
std::optional<std::vector<std::uint8_t>> build_home_mdns_query(std::span<const std::uint8_t> client_query) {
    const std::optional<dns::DnsQuestion> question = dns::read_multicast_question(client_query);
    if (!question) return std::nullopt;
    std::vector<std::uint8_t> query(12, 0);
    query[0] = client_query[0];
    query[1] = client_query[1];
    query[5] = 1;  // QDCOUNT
    // Lowering the case over the whole wire form cannot damage a label length, because lengths end
    // at 63 and 'A' is 65.
    for (std::uint8_t byte : question->name.wire())
        query.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte - 'A' + 'a') : byte);
    for (std::uint16_t value : {question->qtype, question->qclass}) {
        query.push_back(static_cast<std::uint8_t>(value >> 8));
        query.push_back(static_cast<std::uint8_t>(value));
    }
    return query;
}

std::expected<asio::ip::udp::socket, IoError> open_home_mdns_ipv4_socket(const asio::ip::address_v4& address,
                                                                         std::string_view interface_name) {
    auto socket = device_socket(AF_INET, interface_name);
    if (!socket) return std::unexpected(std::move(socket.error()));
    in_addr own{};
    own.s_addr = htonl(address.to_uint());
    // Binding to the device does not choose the source of multicast traffic, so the outgoing
    // interface is also named by its own address, in network order.
    if (::setsockopt(socket->get(), IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own) != 0) return os_error(errno);
    if (!set_int(socket->get(), IPPROTO_IP, IP_MULTICAST_TTL, 255)) return os_error(errno);
    // The port stays 0, so the kernel picks a free one. Responders treat a query from a port other
    // than 5353 as a simple one-shot query and answer it by unicast, which is why no group is
    // joined.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = own;
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return os_error(errno);
    // The descriptor passes from its owner into the Asio socket, which closes it from then on.
    return errors::register_socket<asio::ip::udp::socket>(std::move(*socket), asio::ip::udp::v4());
}

std::expected<asio::ip::udp::socket, IoError> open_home_mdns_ipv6_socket(const Ipv6SocketAddress& address,
                                                                         std::string_view interface_name) {
    auto socket = device_socket(AF_INET6, interface_name);
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (!set_int(socket->get(), IPPROTO_IPV6, IPV6_V6ONLY, 1)) return os_error(errno);
    // IPv6 names the outgoing interface by index, not by address, and the reader stored that index
    // as the scope id.
    if (!set_int(socket->get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(address.address.scope_id())))
        return os_error(errno);
    if (!set_int(socket->get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255)) return os_error(errno);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    const auto bytes = address.address.to_bytes();
    std::memcpy(&local.sin6_addr, bytes.data(), bytes.size());
    // The kernel refuses to bind a link-local address unless it is told the link.
    local.sin6_scope_id = static_cast<std::uint32_t>(address.address.scope_id());
    local.sin6_flowinfo = htonl(address.flow_label);
    local.sin6_port = htons(address.port);
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return os_error(errno);
    return errors::register_socket<asio::ip::udp::socket>(std::move(*socket), asio::ip::udp::v6());
}

// Sends the query once and then reads until an answer is accepted, the socket fails or the
// datagram limit is reached. There is no timer or resend here, so a silent network keeps the lane
// waiting until its caller drops it.
Task<Answer> run_home_mdns_lane(asio::ip::udp::socket& socket, asio::ip::udp::endpoint group,
                                std::span<const std::uint8_t> client_query, const HomeMdnsScope& scope,
                                const HomeMdnsInterfaceAddresses& interface) {
    const std::optional<std::vector<std::uint8_t>> query = build_home_mdns_query(client_query);
    if (!query) co_return errors::protocol_error(std::string(kHomeMdnsQuestionText));
    auto sent = co_await send_datagram(socket, group, *query);
    if (!sent) co_return std::unexpected(io(std::move(sent.error())));
    std::vector<std::uint8_t> buffer(kHomeMdnsMaxDatagram + 1, 0);
    // Every datagram counts, including refused ones, so a stream of unrelated traffic cannot keep
    // the lane running. Counting from 1 means the last permitted datagram is still examined before
    // the lane gives up.
    for (std::size_t received = 1;; ++received) {
        auto datagram = co_await receive_datagram(socket, buffer);
        if (!datagram) co_return std::unexpected(io(std::move(datagram.error())));
        // The length test comes first because a cut datagram reports more bytes than the buffer
        // holds, and taking a span of that length below would run past its end.
        if (datagram->length <= kHomeMdnsMaxDatagram && is_mdns_responder_source(datagram->source) &&
            accept_mdns_source(scope, interface, datagram->source)) {
            // Translation uses the client's original query, not the lowercased one that was sent.
            // A datagram that does not translate is skipped like one from a wrong source, and the
            // lane reads on.
            auto answer = dns::translate_multicast_answer(client_query, std::span(buffer).first(datagram->length));
            if (answer) co_return std::move(*answer);
        }
        if (received == kHomeMdnsDatagramLimit)
            co_return errors::protocol_error(std::string(kHomeMdnsDatagramLimitText));
    }
}

// A socket that cannot be opened is tolerated as long as the other family works. An answer is
// handed out only if the interface and the authorization still hold after the wait.
Task<Answer> run_home_mdns_exchange(std::span<const std::uint8_t> client_query, const HomeMdnsScope& scope,
                                    HomeMdnsAddressReader& reader, const HomeAuthorization& authorization) {
    auto first = co_await reader.read(scope.interface_name);
    if (!first) co_return std::unexpected(home_mdns_interface_review_error(first.error()));
    const HomeMdnsInterfaceAddresses interface = *first;

    // Declared before the sockets and lanes, so it is destroyed after the lanes that refer to it.
    LaneSet set;
    std::optional<asio::ip::udp::socket> v4;
    std::optional<asio::ip::udp::socket> v6;
    if (interface.ipv4) {
        auto opened = open_home_mdns_ipv4_socket(*interface.ipv4, scope.interface_name);
        if (opened) {
            v4.emplace(std::move(*opened));
        } else {
            KLOG_DEBUG(kLogTarget, kIpv4RefusedEvent, platform::logging::field("error", opened.error().code.message()));
            // Moves the error out, so it has to follow the log call that reads it.
            set.last_error = io(std::move(opened.error()));
        }
    }
    if (interface.ipv6) {
        auto opened = open_home_mdns_ipv6_socket(*interface.ipv6, scope.interface_name);
        if (opened) {
            v6.emplace(std::move(*opened));
        } else {
            KLOG_DEBUG(kLogTarget, kIpv6RefusedEvent, platform::logging::field("error", opened.error().code.message()));
            set.last_error = io(std::move(opened.error()));
        }
    }
    if (!v4 && !v6) {
        // If both sockets were refused, the IPv6 error is reported, since it was stored last. The
        // no-address error is left for an interface that has neither kind of address.
        if (set.last_error) co_return std::unexpected(std::move(*set.last_error));
        co_return std::unexpected(security(std::string(kHomeMdnsNoAddressText)));
    }

    const asio::ip::udp::endpoint group4(asio::ip::make_address_v4("224.0.0.251"), kMdnsPort);
    asio::ip::udp::endpoint group6;
    if (interface.ipv6) {
        asio::ip::address_v6 address = asio::ip::make_address_v6("ff02::fb");
        // ff02::fb exists on every link, so the destination needs the scope id to say which one is
        // meant.
        address.scope_id(interface.ipv6->address.scope_id());
        group6 = asio::ip::udp::endpoint(address, kMdnsPort);
    }
    Answer answer = std::unexpected(security(std::string(kHomeMdnsNoAddressText)));
    if (v4 && v6) {
        // The count matters only when two lanes run. A single lane below runs without the wrapper,
        // so its error comes straight back.
        set.running = 2;
        auto lane4 = run_home_mdns_lane(*v4, group4, client_query, scope, interface);
        auto lane6 = run_home_mdns_lane(*v6, group6, client_query, scope, interface);
        auto both = rt::select(lane_in_set(set, std::move(lane4)), lane_in_set(set, std::move(lane6)));
        auto first_done = co_await std::move(both);
        // An error at either index means that both lanes failed, because the first one to fail
        // stays parked.
        answer = first_done.index() == 0 ? std::move(std::get<0>(first_done)) : std::move(std::get<1>(first_done));
    } else if (v4) {
        auto lane = run_home_mdns_lane(*v4, group4, client_query, scope, interface);
        answer = co_await std::move(lane);
    } else {
        auto lane = run_home_mdns_lane(*v6, group6, client_query, scope, interface);
        answer = co_await std::move(lane);
    }
    if (!answer) co_return answer;

    // The sources were judged by the addresses read at the start, and the lanes may have waited
    // long since then. If the interface changed meanwhile, a good answer is dropped.
    auto again = co_await reader.read(scope.interface_name);
    if (!again) co_return std::unexpected(home_mdns_interface_review_error(again.error()));
    if (interface_changed(interface, *again)) co_return std::unexpected(security(std::string(kHomeMdnsChangedText)));
    // Comes after the last suspension point, so no other wait separates this check from the return
    // of the answer.
    auto current = admission::home_authorization::check_home_authorization_current(authorization);
    if (!current) co_return std::unexpected(std::move(current.error()));
    co_return answer;
}

Task<Answer> run_home_mdns_exchange_authorized(std::span<const std::uint8_t> client_query, const HomeMdnsScope& scope,
                                               HomeMdnsAddressReader& reader, const HomeAuthorization& authorization) {
    auto exchange = run_home_mdns_exchange(client_query, scope, reader, authorization);
    auto result = co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(exchange));
    // Once the authorization is cancelled, any failure is reported as the cancellation, whatever
    // error the exchange itself gave. A successful result is passed on without this test.
    if (!result && admission::home_authorization::is_home_authorization_cancelled(authorization))
        co_return std::unexpected(home_mdns_cancelled_error());
    co_return result;
}

}  // namespace korvane::mesh_vpn::mdns
