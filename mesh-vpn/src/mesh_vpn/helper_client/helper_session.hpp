// korvane-host's client of the Korvane VPN service: a session over the
// helper socket in which one connection task owns the socket, sends the
// callers' requests one at a time and hands each reply (with the descriptor
// that may come with it) back to its caller, and publishes records that
// arrive unasked as state changes of the session. The native Home session
// drives a Home connection through it (Prepare, Activate, AddRelays,
// Release) and turns the tunnel descriptor into the packet device; the
// service-status query asks for Status. A session never reconnects: once
// its connection ends every further call fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::helper_client {

using home_helper::protocol::HelperFailure;
using home_helper::protocol::HelperReply;
using home_helper::protocol::HelperRequest;
using home_helper::records::HelperEndpoint;
using platform::records::IpAddress;
using platform::records::SocketAddress;

// How long connecting may take, and how long a caller waits for its reply
// from the moment its request was queued.
inline constexpr std::chrono::seconds kHelperConnectDeadline{5};
inline constexpr std::chrono::seconds kHelperReplyDeadline{90};

// Requests queued behind the one in flight.
inline constexpr std::size_t kHelperCallQueue = 4;

// Each receive offers a fresh buffer of this size.
inline constexpr std::size_t kHelperReceiveBufferBytes = 32768;

inline constexpr std::string_view kHelperEndedText = "The Korvane VPN service ended the Home connection";
inline constexpr std::string_view kHelperNoAnswerText = "The Korvane VPN service did not answer in time";
inline constexpr std::string_view kHelperUnexpectedAnswerText = "The Korvane VPN service sent an unexpected answer";
inline constexpr std::string_view kHelperUnexpectedMessageText = "The Korvane VPN service sent an unexpected message";
inline constexpr std::string_view kHomeTunnelAttachText =
    "cannot attach the Home tunnel from the Korvane VPN service: ";

// One received record: exactly the received bytes, and the descriptor that
// came with it. Whoever holds the record owns the descriptor.
struct HelperRecord {
    std::vector<std::uint8_t> bytes;
    platform::io::OwnedFd descriptor;
};

// What the connection task hands a caller: the record, or why none came.
using HelperCallAnswer = std::expected<HelperRecord, errors::ServiceError>;

// One queued request: the encoded message and where its answer goes.
struct HelperCall {
    std::vector<std::uint8_t> request;
    platform::runtime::oneshot::Sender<HelperCallAnswer> reply;
};

// The state the connection task publishes: empty until the service sends a
// record nobody asked for, then the last such failure.
using HelperStateWatch = platform::runtime::watch::Receiver<std::optional<HelperFailure>>;

// The relay addresses the session keeps out of the tunnel (IPv4 before
// IPv6, each in numeric order) and whether the Home connection is active.
struct HelperRelayState {
    std::set<IpAddress> known;
    bool activated = false;
};

// The part of a session other tasks share.
struct HelperSessionShared {
    HelperSessionShared(platform::runtime::mpsc::Sender<HelperCall> calls_, HelperStateWatch state_,
                        std::shared_ptr<platform::runtime::Clock> clock_)
        : calls(std::move(calls_)), state(std::move(state_)), clock(std::move(clock_)) {}

    platform::runtime::mpsc::Sender<HelperCall> calls;
    HelperStateWatch state;
    std::shared_ptr<platform::runtime::Clock> clock;
    // One holder of `relays` at a time: take a permit first.
    platform::runtime::Semaphore relay_lock{1};
    HelperRelayState relays;
};

using HelperSessionHandle = std::shared_ptr<HelperSessionShared>;

struct HelperSession {
    HelperEndpoint endpoint;
    platform::runtime::mpsc::Sender<HelperCall> calls;
    HelperStateWatch state;
    HelperSessionHandle shared;
    platform::runtime::JoinHandle<void> connection;
};

// A decoded reply with the record it came in (and its descriptor).
struct HelperAnswer {
    HelperReply reply;
    HelperRecord record;
};

// Connects (a 5 s deadline on `clock`) and starts the connection task on the
// calling runtime. An I/O failure logs a warning and, like an expired
// deadline, becomes the NativeHome error of a service that does not run;
// the owner check's Security error is returned unchanged.
platform::runtime::Task<std::expected<HelperSession, errors::ServiceError>> open_helper_session(
    HelperEndpoint endpoint, std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock());

// One request, one reply of any kind (Failed included), within 90 s of
// queuing it. The descriptor in the returned record is the caller's.
platform::runtime::Task<std::expected<HelperAnswer, errors::ServiceError>> call_helper_service(HelperSession& session,
                                                                                               HelperRequest request);
platform::runtime::Task<std::expected<HelperAnswer, errors::ServiceError>> call_helper_service(
    HelperSessionHandle handle, HelperRequest request);

// The error for a reply the caller did not expect: a Failed reply's own
// error, otherwise Protocol "The Korvane VPN service sent an unexpected answer".
errors::ServiceError unexpected_helper_answer(const HelperReply& reply);

// Asks the service to release the Home connection, then ends the session
// whatever the answer.
platform::runtime::Task<std::expected<void, errors::ServiceError>> release_helper_session(HelperSession session);

// Ends the session after the packet service over its tunnel stopped with
// `outcome`: Release, then the session's end. When the service ends the Home
// connection itself (its network watch, a refused record) it removes the
// tunnel before it sends its reason, so the packet service may fail first
// (a read of a removed TUN device fails with EBADFD). A reason the service
// sent before answering the Release (published on the session's state, or
// taken as the Release's answer) is then the outcome, classified as
// wait_helper_state_change classifies it. Otherwise a failed `outcome` stands
// (a tunnel removed by anyone else ends the session with the packet
// service's error), and a successful one gives the Release's result.
platform::runtime::Task<std::expected<void, errors::ServiceError>> release_after_packet_service(
    HelperSession session, std::expected<void, errors::ServiceError> outcome);

// Keeps the relays' addresses out of the tunnel: loopback and known
// addresses are dropped; before activation the rest is only recorded, after
// it the rest is sent once in AddRelays and recorded when acknowledged.
platform::runtime::Task<std::expected<void, errors::ServiceError>> add_helper_relays(HelperSessionHandle handle,
                                                                                     std::vector<SocketAddress> relays);

// Runs `packet_service` until it ends (its result) or the session reports a
// state change (the classified failure; the packet service is dropped).
platform::runtime::Task<std::expected<void, errors::ServiceError>> wait_helper_state_change(
    HelperSession& session, platform::runtime::Task<std::expected<void, errors::ServiceError>> packet_service);

// The same without abandoning the service: it runs as a task of its own;
// when the session reports a state change first, `stop` is cancelled and
// the service awaited to its end before the classified failure is
// returned, and the service's own error (if it ended with one) is handed
// to `stopped_with_error`. A service task that could not be joined ends
// with State "Home packet service failed: " and the join error.
platform::runtime::Task<std::expected<void, errors::ServiceError>> wait_helper_state_change(
    HelperSession& session, platform::runtime::Task<std::expected<void, errors::ServiceError>> packet_service,
    platform::runtime::CancellationToken stop, std::function<void(const errors::ServiceError&)> stopped_with_error);

// The tunnel descriptor of an Activated reply as the Home packet device;
// on failure the descriptor is closed and the error is Tun.
std::expected<tun::TunPacketDevice, errors::ServiceError> attach_home_tunnel_fd(platform::io::OwnedFd descriptor,
                                                                                std::string interface_name,
                                                                                std::uint32_t interface_index);

// The failure and error of a connection the service ended.
HelperFailure helper_connection_ended_failure();
errors::ServiceError helper_connection_ended_error();

// The error of a call that finds the session closed: the last failure the
// session published, else the ended error.
errors::ServiceError helper_connection_closed_error(const HelperStateWatch& state);

}  // namespace korvane::mesh_vpn::helper_client
