// The gateway's multicast DNS bridge: tunnel clients' queries to the
// multicast DNS group, caught by the gateway's packet loop, are asked again
// on the host's own network and the responders' unicast answers go back to
// the client as IP packets from the responder's address and port 5353.
// One bridge task per gateway; one forwarding task per query, at most 32 at
// once. A forwarding task sends a question-only query from an ephemeral
// port, waits 2 s for the first answer and 250 ms after each forwarded one,
// and forwards only answers from a source on the link they arrived on (see
// `mdns_bridge_sources`).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "mesh_vpn/mdns/bridge/mdns_packets.hpp"
#include "mesh_vpn/mdns/home_exchange/mdns_sources.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::mdns {

using IpPacket = std::vector<std::uint8_t>;

inline constexpr std::size_t kMdnsBridgeQueueCapacity = 512;
inline constexpr std::size_t kMdnsBridgeConcurrentQueries = 32;
inline constexpr std::size_t kMdnsBridgeDatagramLimit = 64;
inline constexpr std::size_t kMdnsBridgeAnswerLimit = 16;
inline constexpr auto kMdnsBridgeFirstWait = std::chrono::seconds(2);
inline constexpr auto kMdnsBridgeNextWait = std::chrono::milliseconds(250);

inline constexpr std::string_view kMdnsBridgeLogTarget = "mesh_vpn::mdns";
inline constexpr std::string_view kMdnsBridgeReadyEvent = "userspace gateway mDNS bridge ready";
inline constexpr std::string_view kMdnsBridgeInvalidEvent = "invalid mDNS query reached userspace bridge";
inline constexpr std::string_view kMdnsBridgeCapacityEvent = "mDNS query capacity reached";
inline constexpr std::string_view kMdnsForwardingEndedEvent = "mDNS query forwarding ended";

// One address of one of the host's interfaces.
struct HostInterfaceAddress {
    std::uint32_t interface_index = 0;
    asio::ip::address address;  // without a scope id
    unsigned prefix_length = 0;
};

std::vector<HostInterfaceAddress> read_host_interface_addresses();

// What `mdns_source_accepted` is asked for an answer from `source` that
// arrived on `interface_index`: IPv6 is enabled when that interface has an
// IPv6 address; the known addresses are every address of the host, and
// `source` too when it lies inside the prefix of an address of that
// interface.
MdnsBridgeSources mdns_bridge_sources(std::span<const HostInterfaceAddress> host, std::uint32_t interface_index,
                                      const asio::ip::address& source);

// Runs until `cancel` is cancelled or the input queue is closed and empty.
platform::runtime::Task<void> run_mdns_bridge(platform::runtime::mpsc::Receiver<IpPacket> input,
                                              platform::runtime::mpsc::Sender<IpPacket> output,
                                              platform::runtime::CancellationToken cancel, std::uint16_t mtu,
                                              std::shared_ptr<platform::runtime::Clock> clock);
platform::runtime::Task<void> run_mdns_bridge(platform::runtime::mpsc::Receiver<IpPacket> input,
                                              platform::runtime::mpsc::Sender<IpPacket> output,
                                              platform::runtime::CancellationToken cancel, std::uint16_t mtu);

// The forwarding of one query; the permit returns when it ends.
platform::runtime::Task<void> run_mdns_query_forwarding(MdnsQuery query, platform::runtime::SemaphorePermit permit,
                                                        platform::runtime::CancellationToken cancel,
                                                        platform::runtime::mpsc::Sender<IpPacket> output,
                                                        std::uint16_t mtu,
                                                        std::shared_ptr<platform::runtime::Clock> clock);

}  // namespace korvane::mesh_vpn::mdns
