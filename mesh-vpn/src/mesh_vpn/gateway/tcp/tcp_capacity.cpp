#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::tcp {

namespace {

namespace runtime = platform::runtime;
using platform::logging::field;
using runtime::Task;

// The TCP buffer sizes the gateway's stack is built with, reported at start.
constexpr std::uint32_t kReceiveWindowBytes = 393'216;
constexpr std::uint32_t kSendWindowBytes = 819'200;
constexpr std::uint32_t kStagingBytes = 32'768;

bool in_v4(std::uint32_t address, std::uint32_t network, unsigned prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

bool public_v4(const asio::ip::address_v4& address) {
    const std::uint32_t value = address.to_uint();
    return !(in_v4(value, 0x0a000000, 8) || in_v4(value, 0x7f000000, 8) || in_v4(value, 0xac100000, 12) ||
             in_v4(value, 0xc0a80000, 16) || in_v4(value, 0xa9fe0000, 16) || in_v4(value, 0xe0000000, 4) ||
             value == 0xffffffff);
}

bool public_v6(const asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    if (address.is_loopback()) return false;
    if ((bytes[0] & 0xfe) == 0xfc) return false;
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;
    return bytes[0] != 0xff;
}

// The first of the gateway's cancellation (nothing) and a permit.
Task<std::optional<runtime::SemaphorePermit>> wait_tcp_permit(runtime::Semaphore& permits,
                                                              const runtime::CancellationToken& cancel) {
    auto cancelled = cancel.cancelled();
    auto acquire = permits.acquire();
    auto woke = co_await runtime::random_select(std::move(cancelled), std::move(acquire));
    if (woke.index() == 0) co_return std::nullopt;
    auto& acquired = std::get<1>(woke);
    if (!acquired) co_return std::nullopt;
    co_return std::move(*acquired);
}

// The first of the gateway's cancellation and the listener's next
// connection; nothing for either the cancellation or the listener's end.
Task<std::optional<tcpip::tcp::AcceptedTcpStream>> wait_tcp_accept(tcpip::tcp::StackTcpListener& listener,
                                                                   const runtime::CancellationToken& cancel) {
    auto cancelled = cancel.cancelled();
    auto accept = listener.accept();
    auto woke = co_await runtime::random_select(std::move(cancelled), std::move(accept));
    if (woke.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(woke));
}

}  // namespace

asio::ip::tcp::endpoint to_host_endpoint(const tcpip::ip_wire::IpEndpoint& endpoint) {
    const auto bytes = endpoint.address.bytes();
    if (endpoint.address.is_ipv4()) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        return {asio::ip::address_v4(v4), endpoint.port};
    }
    asio::ip::address_v6::bytes_type v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return {asio::ip::address_v6(v6), endpoint.port};
}

bool public_destination(const asio::ip::tcp::endpoint& destination) {
    asio::ip::address address = destination.address();
    if (destination.port() == kDnsPort && (address == asio::ip::make_address(tun::kVirtualDnsV4) ||
                                           address == asio::ip::make_address(tun::kVirtualDnsV6)))
        return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.is_v4() ? public_v4(address.to_v4()) : public_v6(address.to_v6());
}

Task<void> manage_tcp_capacity(tcpip::tcp::StackTcpListener listener, TcpCapacitySettings settings,
                               GatewayAdmissionPtr admission, runtime::CancellationToken cancel,
                               std::shared_ptr<runtime::Clock> clock) {
    const std::uint64_t ceiling = std::max<std::uint64_t>(settings.ceiling, 1);
    const std::uint64_t initial = std::min(ceiling, kInitialTcpCapacity);
    runtime::Semaphore permits(static_cast<std::size_t>(initial));
    std::uint64_t limit = initial;
    KLOG_INFO(kLogTarget, kCapacityReadyEvent, field("initial", initial), field("ceiling", ceiling),
              field("memory_bytes", settings.memory_bytes), field("receive_window_bytes", kReceiveWindowBytes),
              field("send_window_bytes", kSendWindowBytes), field("receive_staging_bytes", kStagingBytes),
              field("send_staging_bytes", kStagingBytes));

    for (;;) {
        std::optional<runtime::SemaphorePermit> permit;
        if (auto taken = permits.try_acquire()) permit.emplace(std::move(*taken));
        while (!permit) {
            const std::uint64_t next = egress::next_tcp_capacity(limit, ceiling);
            if (next > limit) {
                permits.add_permits(static_cast<std::size_t>(next - limit));
                limit = next;
                KLOG_INFO(kLogTarget, kCapacityIncreasedEvent, field("limit", limit), field("ceiling", ceiling));
                if (auto taken = permits.try_acquire()) permit.emplace(std::move(*taken));
                continue;
            }
            KLOG_WARN(kLogTarget, kCapacityReachedEvent, field("capacity", limit));
            auto waited = wait_tcp_permit(permits, cancel);
            permit = co_await std::move(waited);
            if (!permit) co_return;
        }

        auto accepting = wait_tcp_accept(listener, cancel);
        std::optional<tcpip::tcp::AcceptedTcpStream> accepted = co_await std::move(accepting);
        if (!accepted) co_return;

        TcpEgressFlow flow{std::move(accepted->stream),
                           to_host_endpoint(accepted->source),
                           to_host_endpoint(accepted->destination),
                           {},
                           std::move(*permit),
                           admission,
                           cancel.child_token(),
                           false,
                           clock};
        flow.targets = dns_upstreams_for_destination(flow.destination, settings.dns_servers);
        flow.public_destination = public_destination(flow.destination);
        runtime::spawn(run_tcp_egress_flow(std::move(flow)));
    }
}

}  // namespace korvane::mesh_vpn::gateway::tcp
