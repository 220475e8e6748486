// The user-space gateway's UDP side. One task per gateway,
// `run_gateway_udp`, reads every datagram the gateway stack's UDP socket
// delivers and asks the client's admission for it (the internet or the
// home network, by `public_destination`). A datagram for the virtual DNS
// endpoint (port 53) becomes a DNS query task (`resolve_gateway_dns_query`,
// at most 32 at once); every other one travels through a UDP session: one
// host UDP socket connected to the destination per pair of client source
// and destination, run by its own `run_udp_egress_socket` task, at most 512
// sessions with 64 queued datagrams each. Answers of the sessions and of
// the DNS tasks come back through one bounded channel (512 answers) to one
// task, `inject_udp_response`, which writes them into the stack toward the
// client. The main loop never waits on a full queue: a full session queue
// or table drops the datagram with an event. A session ends after 60
// seconds without a datagram sent or received, on a socket error or on
// cancellation, and tells the main loop, which forgets it unless a newer
// session holds its key already.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mesh_vpn/gateway/tcp/tcp_egress_flow.hpp"
#include "mesh_vpn/gateway/udp_flows.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

namespace korvane::mesh_vpn::gateway::udp {

inline constexpr std::string_view kLogTarget = "mesh_vpn::userspace_gateway";
inline constexpr std::string_view kDnsCapacityEvent = "DNS query capacity reached";
inline constexpr std::string_view kSessionQueueFullEvent = "UDP session queue full";
inline constexpr std::string_view kSessionCapacityEvent = "UDP session capacity reached";
inline constexpr std::string_view kEgressConnectFailedEvent = "UDP egress connection failed";
inline constexpr std::string_view kEgressSendFailedEvent = "UDP egress send failed";
inline constexpr std::string_view kEgressReceiveFailedEvent = "UDP egress receive failed";
inline constexpr std::string_view kInjectionFailedEvent = "UDP response injection failed";
inline constexpr std::string_view kResponseTooLargeEvent = "UDP response exceeds the MTU";

inline constexpr std::size_t kUdpResponseSlots = 512;
inline constexpr std::size_t kUdpEndedSlots = 512;
inline constexpr std::size_t kMaxUdpSessions = 512;
inline constexpr std::size_t kUdpSessionQueueSlots = 64;
inline constexpr std::size_t kMaxGatewayDnsQueries = 32;
inline constexpr std::size_t kUdpEgressReceiveBuffer = 65'535;
inline constexpr std::chrono::seconds kUdpSessionIdleLimit{60};

// What the gateway's UDP side counts, for status and tests.
struct GatewayUdpCounters {
    std::atomic<std::uint64_t> oversize_responses{0};
};

struct GatewayUdpSettings {
    // The gateway's DNS servers, in configuration order.
    std::vector<platform::records::IpAddress> dns_servers;
    // Whether the host has IPv6 egress (the egress watch writes it).
    std::shared_ptr<std::atomic<bool>> ipv6_egress = std::make_shared<std::atomic<bool>>(false);
    std::uint16_t mtu = 1500;
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
    std::shared_ptr<GatewayUdpCounters> counters = std::make_shared<GatewayUdpCounters>();
};

// Runs until `cancel` fires, the stack's datagram source ends or the
// injector has ended (the stack refused an answer), so a gateway that can no
// longer answer its clients is seen to have lost its UDP side.
platform::runtime::Task<void> run_gateway_udp(tcpip::udp::StackUdpSocket socket, GatewayUdpSettings settings,
                                              tcp::GatewayAdmissionPtr admission,
                                              platform::runtime::CancellationToken cancel);

// Writes every answer into the stack, from its `from` to its `to`, waiting
// for room in the stack's output. An answer whose IP packet would exceed
// `mtu` is dropped with a DEBUG event and counted. A refusal of the stack
// ends the task for good (ERROR event). Ends on `cancel` or when every
// sender is gone.
platform::runtime::Task<void> inject_udp_response(tcpip::udp::StackUdpSender sink,
                                                  platform::runtime::mpsc::Receiver<UdpResponse> responses,
                                                  std::uint16_t mtu, std::shared_ptr<GatewayUdpCounters> counters,
                                                  platform::runtime::CancellationToken cancel);

// One session: `socket` is connected to the key's destination and
// registered with the calling runtime. Sends what the queue gives, hands
// what the socket receives to `responses` (waiting for room) and ends after
// 60 seconds of `clock` without either, on an error, a closed queue or
// channel, or cancellation; then sends its end notice.
platform::runtime::Task<void> run_udp_egress_socket(asio::ip::udp::socket socket, UdpFlowKey key,
                                                    platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> queue,
                                                    platform::runtime::mpsc::Sender<UdpResponse> responses,
                                                    platform::runtime::mpsc::Sender<UdpSessionEnded> ended,
                                                    platform::runtime::CancellationToken cancel,
                                                    std::uint64_t session_id,
                                                    std::shared_ptr<platform::runtime::Clock> clock);

}  // namespace korvane::mesh_vpn::gateway::udp
