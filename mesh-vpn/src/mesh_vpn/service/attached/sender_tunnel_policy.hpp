// The local tunnel policy of a VPN host's outbound path: every packet its
// packet device reads goes through `home_sender_admission_step`
// (service/home) with the packet's addresses and the Home authorization
// its flow runs under, and leaves for the relay identity the step names,
// or is refused with the step's error (the device ingress counts and drops
// it). A packet without a Home authorization goes only to the classic
// client whose lease address is its destination; a Home flow needs its
// lease, which `FlowLeaseLookup` gives (without one, every Home flow is
// refused: a classic gateway carries none).
//
// The destinations handed to the queue are shared per identity: a packet
// to a client already seen takes the same record, so the steady path
// allocates nothing. The table forgets everything once it holds
// `kRememberedDestinations` identities and starts again.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <functional>
#include <memory>

#include "mesh_vpn/home_service/packet_checks.hpp"
#include "mesh_vpn/service/home/home_sender_step.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"

namespace korvane::mesh_vpn::service::attached {

inline constexpr std::size_t kRememberedDestinations = 1024;

// The lease a Home flow's authorization was granted for, or null.
using FlowLeaseLookup =
    std::function<std::shared_ptr<const home_service::HomePacketContext>(const queue::QueueAuthorization&)>;

std::shared_ptr<ingress::LocalTunnelPolicy> sender_tunnel_policy(home::SenderHomeContext context,
                                                                 FlowLeaseLookup leases = nullptr);

}  // namespace korvane::mesh_vpn::service::attached
