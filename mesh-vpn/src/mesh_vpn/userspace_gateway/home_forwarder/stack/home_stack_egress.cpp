#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"

#include <string>
#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "platform/runtime/first_of.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack {

namespace {

namespace rt = platform::runtime;
using admission::home_authorization::run_home_flow_authorized;
using Outcome = std::expected<HomeStackEgressEnd, ServiceError>;

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

// The next item once none is ready, or none when the forwarder's
// cancellation came first.
rt::Task<std::optional<HomeStackItem>> wait_for_next_or_stop(const rt::CancellationToken& cancel,
                                                             HomeStackOutput& output) {
    for (;;) {
        auto wait = rt::first_of(cancel.cancelled_source(), output.ready_source());
        const std::size_t woke = co_await std::move(wait);
        if (woke == 0) co_return std::nullopt;
        if (std::optional<HomeStackItem> ready = output.try_next_item()) co_return ready;
    }
}

enum class Queued : std::uint8_t { Sent, Closed, Stopped };

// Sends the message once the queue is full, waiting for space unless the
// cancellation comes first (a slot taken as it comes goes back).
rt::Task<Queued> wait_and_queue(const rt::CancellationToken& cancel, HomeEgressQueue& queue,
                                HomeEgressMessage message) {
    HomeEgressQueue::Reserved reserved;
    auto wait = rt::first_of(cancel.cancelled_source(), queue.reserve_source(&reserved));
    const std::size_t woke = co_await std::move(wait);
    if (woke == 0) co_return Queued::Stopped;
    if (!*reserved) co_return Queued::Closed;
    if (!std::move(**reserved).send(std::move(message))) co_return Queued::Closed;
    co_return Queued::Sent;
}

rt::Task<Outcome> egress_loop(const rt::CancellationToken& cancel, const HomeAuthorization& authorization,
                              HomeStackItem item, HomeStackOutput& output, std::uint16_t mtu,
                              const HomeTunnelAddresses& addresses, HomeEgressQueue& queue,
                              const HomeEgressPacketCheck& check) {
    for (;;) {
        if (cancel.is_cancelled()) co_return HomeStackEgressEnd::Stopped;
        if (std::holds_alternative<HomeStackEnd>(item)) co_return HomeStackEgressEnd::Finished;
        if (auto* error = std::get_if<tcpip::stack_error::StackIoError>(&item))
            co_return std::unexpected(state_error(std::string(kHomeStackEgressFailedText) + error->message()));
        HomePacket& packet = std::get<HomePacket>(item);
        if (home_egress_packet_allowed(packet, mtu, addresses, check)) {
            HomeEgressMessage message{std::move(packet), authorization};
            // With room in the queue the packet goes at once; only a full
            // queue makes the loop wait (the steady state allocates nothing).
            auto permit = queue.try_reserve();
            Queued queued = Queued::Sent;
            if (permit) {
                if (!std::move(*permit).send(std::move(message))) queued = Queued::Closed;
            } else if (permit.error().kind == rt::TrySendError<std::monostate>::Kind::closed) {
                queued = Queued::Closed;
            } else {
                auto waited = wait_and_queue(cancel, queue, std::move(message));
                queued = co_await std::move(waited);
            }
            switch (queued) {
                case Queued::Sent: break;
                case Queued::Closed: co_return std::unexpected(state_error(std::string(kHomeEgressQueueClosedText)));
                case Queued::Stopped: co_return HomeStackEgressEnd::Stopped;
            }
        }
        if (std::optional<HomeStackItem> ready = output.try_next_item()) {
            item = std::move(*ready);
            continue;
        }
        auto next = wait_for_next_or_stop(cancel, output);
        std::optional<HomeStackItem> taken = co_await std::move(next);
        if (!taken) co_return HomeStackEgressEnd::Stopped;
        item = std::move(*taken);
    }
}

}  // namespace

rt::Task<HomeStackItem> StackPortOutput::next_item() {
    std::optional<HomePacket> packet = co_await port_->next();
    if (!packet) co_return HomeStackEnd{};
    co_return std::move(*packet);
}

rt::AnySource StackPortOutput::ready_source() {
    return rt::any_source(port_->ready_source());
}

std::optional<HomeStackItem> StackPortOutput::try_next_item() {
    auto packet = port_->port_poll_next();
    if (packet) return HomeStackItem(std::move(*packet));
    if (packet.error() == rt::TryRecvError::closed) return HomeStackItem(HomeStackEnd{});
    return std::nullopt;
}

std::expected<service::packets::ParsedTunnelPacket, ServiceError> check_home_stack_packet(
    std::span<const std::uint8_t> packet, std::uint16_t mtu) {
    return service::packets::parse_tunnel_packet(packet, mtu, service::packets::PacketOrigin::LocalDevice);
}

bool home_egress_packet_allowed(std::span<const std::uint8_t> packet, std::uint16_t mtu,
                                const HomeTunnelAddresses& tunnel_addresses, const HomeEgressPacketCheck& check) {
    if (packet.size() > kHomeEgressLongestPacket) return false;
    auto parsed = check(packet, mtu);
    if (!parsed) return false;
    if (const auto* ipv6 = parsed->destination.ipv6()) return *ipv6 == tunnel_addresses.ipv6;
    return *parsed->destination.ipv4() == tunnel_addresses.ipv4;
}

rt::Task<Outcome> run_home_stack_egress_authorized(const rt::CancellationToken& cancel,
                                                   const HomeAuthorization& authorization, HomeStackItem first_packet,
                                                   HomeStackOutput& stack_output, std::uint16_t mtu,
                                                   const HomeTunnelAddresses& tunnel_addresses,
                                                   HomeEgressQueue& egress_queue, HomeEgressPacketCheck check) {
    if (cancel.is_cancelled()) co_return HomeStackEgressEnd::Stopped;
    // The cancellation is also watched inside the loop, so the runner
    // returns only once the loop is gone: the loop's borrowed inputs are
    // never touched after this call.
    auto loop = egress_loop(cancel, authorization, std::move(first_packet), stack_output, mtu, tunnel_addresses,
                            egress_queue, check);
    Outcome outcome = co_await run_home_flow_authorized(authorization, std::move(loop));
    co_return outcome;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack
