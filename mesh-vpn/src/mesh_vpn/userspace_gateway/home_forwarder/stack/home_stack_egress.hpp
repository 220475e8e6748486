// The Home stack egress: what a Home forwarder's user-space stack emits for
// its client travels to the client's Home egress queue only while the
// client's Home authorization holds, and only when it is addressed to one
// of the client's two tunnel addresses.
//
// `run_home_stack_egress_authorized` runs the egress loop under
// `run_home_flow_authorized`, starting with the item the egress task has
// already taken. For each packet: longer than 65,575 bytes (the largest
// IPv6 packet) it is dropped unread; otherwise it must pass the tunnel
// packet check against the forwarder's MTU and be addressed to the client's
// tunnel address of its family (all 16 bytes for IPv6, all 4 for IPv4);
// failing either it is dropped. A packet that passes moves, without a
// copy, into a message with a clone of the authorization handle, which is
// sent on the egress queue, waiting for space (nothing is dropped for lack
// of it). The loop ends normally at the end of the stack's output, with
// "Home stack egress failed: {error}" on a stack I/O error, with "Home
// egress queue closed" when the queue's consumer has gone, and quietly
// when the forwarder's cancellation fires (checked before every item and
// during every wait). Both waits (room in a full queue, the stack's next
// item) are `first_of` waits beside the cancellation, so a packet costs no
// allocation even when the loop waits. When the authorization ends, the loop is abandoned
// at its current wait with `HomeReadmissionRequired`: once it has ended, no
// packet reaches the queue.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/stack/stack_port.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack {

using admission::home_authorization::HomeAuthorization;
using errors::ServiceError;

// The largest IPv6 packet: 65,535 bytes of payload and its 40-byte header.
inline constexpr std::size_t kHomeEgressLongestPacket = 65'575;
inline constexpr std::string_view kHomeStackEgressFailedText = "Home stack egress failed: ";
inline constexpr std::string_view kHomeEgressQueueClosedText = "Home egress queue closed";

using HomePacket = std::vector<std::uint8_t>;

// One item of a Home stack's output: a packet, an I/O error, or the end.
struct HomeStackEnd {};
using HomeStackItem = std::variant<HomePacket, tcpip::stack_error::StackIoError, HomeStackEnd>;

// The receive side of a Home forwarder's stack; the egress is its only
// reader.
class HomeStackOutput {
public:
    virtual ~HomeStackOutput() = default;
    // The next item, waiting for one.
    virtual platform::runtime::Task<HomeStackItem> next_item() = 0;
    // The next item if one is ready.
    virtual std::optional<HomeStackItem> try_next_item() = 0;
    // A source of `first_of` that fires once `try_next_item` has an item
    // (or the end) to give; it takes nothing itself.
    virtual platform::runtime::AnySource ready_source() = 0;
};

// The output of a stack port (which yields no I/O error).
class StackPortOutput final : public HomeStackOutput {
public:
    explicit StackPortOutput(tcpip::stack::StackPort& port) : port_(&port) {}
    platform::runtime::Task<HomeStackItem> next_item() override;
    std::optional<HomeStackItem> try_next_item() override;
    platform::runtime::AnySource ready_source() override;

private:
    tcpip::stack::StackPort* port_;
};

// A message of a client's Home egress queue: one packet and the handle of
// the authorization it was checked under, which keeps that authorization's
// state alive while the message waits.
struct HomeEgressMessage {
    HomePacket packet;
    HomeAuthorization authorization;
};
// The sending side of a client's bounded Home egress queue; the forwarder
// chooses its capacity.
using HomeEgressQueue = platform::runtime::mpsc::Sender<HomeEgressMessage>;

// The only destinations allowed out: the client's tunnel addresses.
struct HomeTunnelAddresses {
    tcpip::ip_wire::Ipv6Address ipv6;
    tcpip::ip_wire::Ipv4Address ipv4;
};

// The tunnel packet check the egress applies: the packet and the MTU, its
// addresses or an error.
using HomeEgressPacketCheck = std::function<std::expected<service::packets::ParsedTunnelPacket, ServiceError>(
    std::span<const std::uint8_t>, std::uint16_t)>;
// `parse_tunnel_packet` for a packet of this computer's own stack.
std::expected<service::packets::ParsedTunnelPacket, ServiceError> check_home_stack_packet(
    std::span<const std::uint8_t> packet, std::uint16_t mtu);

// Whether one packet may go to the client: length bound, check, destination.
bool home_egress_packet_allowed(std::span<const std::uint8_t> packet, std::uint16_t mtu,
                                const HomeTunnelAddresses& tunnel_addresses, const HomeEgressPacketCheck& check);

enum class HomeStackEgressEnd : std::uint8_t {
    // The forwarder's cancellation fired.
    Stopped,
    // The stack's output ended.
    Finished,
};

// Everything but `first_packet` and `check` (which the run keeps) stays the
// caller's and must outlive the run.
platform::runtime::Task<std::expected<HomeStackEgressEnd, ServiceError>> run_home_stack_egress_authorized(
    const platform::runtime::CancellationToken& cancel, const HomeAuthorization& authorization,
    HomeStackItem first_packet, HomeStackOutput& stack_output, std::uint16_t mtu,
    const HomeTunnelAddresses& tunnel_addresses, HomeEgressQueue& egress_queue,
    HomeEgressPacketCheck check = check_home_stack_packet);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack
