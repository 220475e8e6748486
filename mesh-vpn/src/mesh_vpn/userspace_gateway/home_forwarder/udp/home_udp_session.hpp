// One Home UDP session: the relay of one client UDP flow of a Home
// forwarder's stack to a host socket connected to the flow's destination,
// and of the destination's replies back into the stack, every step under
// the client's Home authorization (`run_home_flow_authorized`).
//
// A turn of the session waits for one event: the forwarder's stop token
// ("Home UDP flow was cancelled"), the authorization's token ("Home UDP
// authorization was revoked"), or, within 60 s of the wait's first poll,
// the next client datagram from the flow's queue or the next reply on the
// host socket (the two taken in an order drawn at random for every wait, so
// neither direction holds the other back). A client datagram is sent on the
// socket; a reply is copied out of the one receive buffer and handed to the
// stack, from the destination to the client, while the session holds the
// shared stack sender's mutex (one permit, first come first served). The
// session ends on the first failed step, a closed queue, a receive error
// (a connected socket reports the destination's ICMP port unreachable
// there) or 60 s without traffic either way; it logs nothing and returns
// the flow key and its session id. It releases, in order, the receive
// buffer, the authorization token, the stop token, the stack sender, the
// authorization, the queue (closing it), the socket, and last the flow's
// budget reservation. An aborted session releases the same, the stack
// mutex included, but returns nothing.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp {

using admission::home_authorization::HomeAuthorization;
using tcpip::ip_wire::IpEndpoint;

// The receive buffer: the largest IPv6 packet (65,535 bytes of payload and
// its 40-byte header), so every UDP datagram fits.
inline constexpr std::size_t kHomeUdpReceiveBuffer = 65'575;
inline constexpr std::chrono::seconds kHomeUdpIdleLimit{60};
// The slots of a flow's datagram queue (the worker makes it).
inline constexpr std::size_t kHomeUdpQueueSlots = 64;

inline constexpr std::string_view kHomeUdpCancelledText = "Home UDP flow was cancelled";
inline constexpr std::string_view kHomeUdpRevokedText = "Home UDP authorization was revoked";
inline constexpr std::string_view kHomeUdpStackSendText = "Home UDP stack send failed: ";

// The UDP send side of a forwarder's stack behind an asynchronous mutex, one
// for all the sessions of the forwarder, so their replies enter the stack
// one at a time.
class HomeUdpStackSender {
public:
    explicit HomeUdpStackSender(tcpip::udp::StackUdpSender sender) : sender_(std::move(sender)) {}

    platform::runtime::Semaphore& mutex() { return mutex_; }
    // Only while holding one permit of `mutex`.
    tcpip::udp::StackUdpSender& sender() { return sender_; }

private:
    platform::runtime::Semaphore mutex_{1};
    tcpip::udp::StackUdpSender sender_;
};

// The budget reservation of one UDP flow, whatever form the worker took it
// in: held for the life of the session and released by dropping it.
class HomeUdpFlowReservation {
public:
    HomeUdpFlowReservation() = default;
    template <class R>
    explicit HomeUdpFlowReservation(R reservation) : held_(std::make_unique<Held<R>>(std::move(reservation))) {}
    HomeUdpFlowReservation(HomeUdpFlowReservation&&) noexcept = default;
    HomeUdpFlowReservation& operator=(HomeUdpFlowReservation&&) noexcept = default;

    void release() { held_.reset(); }

private:
    struct Base {
        virtual ~Base() = default;
    };
    template <class R>
    struct Held final : Base {
        explicit Held(R r) : reservation(std::move(r)) {}
        R reservation;
    };
    std::unique_ptr<Base> held_;
};

// What a finished session hands back to its worker.
struct HomeUdpSessionEnd {
    IpEndpoint client;
    IpEndpoint destination;
    std::uint64_t session_id = 0;

    friend bool operator==(const HomeUdpSessionEnd&, const HomeUdpSessionEnd&) = default;
};

// `address:port`, an IPv6 address in brackets: the destination as the
// session's time-out names it.
std::string home_udp_endpoint_text(const IpEndpoint& endpoint);

// `socket` is non-blocking, registered with the calling runtime and
// connected to `destination`; `datagrams` is the flow's queue, its first
// datagram already in it. The 60 s limit runs on the authorization's clock.
platform::runtime::Task<HomeUdpSessionEnd> run_home_udp_session(
    IpEndpoint client, IpEndpoint destination, asio::ip::udp::socket socket,
    platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>> datagrams, HomeAuthorization authorization,
    std::shared_ptr<HomeUdpStackSender> stack_sender, platform::runtime::CancellationToken stop,
    HomeUdpFlowReservation reservation, std::uint64_t session_id);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp
