// The relay stream receiver: one task per relay connection of the pool. It
// accepts every stream the relay opens towards the client, reads each to
// its end in a reader task of its own (at most 1,049,088 bytes within 2 s),
// decides what the bytes are (a stream batch on a connection that
// negotiated the batch protocol, else one packet), hands the session
// packets to the live receive engine and the rest, after the control
// dispatcher, to a delivery task that runs the inbound message path. At
// most 16 readers and delivery tasks exist at once, and every accepted
// stream holds one of 16 permits until its result has been handled.
//
// When the connection ends (or the network layer stops, or the manager is
// gone) the receiver closes the transport, ends its readers and delivery
// tasks, and tells the manager that the relay disconnected. Time limits run
// on the manager's clock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/receiver/messages/inbound_messages.hpp"
#include "corvat/network/receiver/messages/relay_frames.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "quic/driver/connection_handle.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

inline constexpr std::size_t kMaxStreamTasks = 16;
inline constexpr std::size_t kMaxStreamBytes = 1'049'088;
inline constexpr std::chrono::seconds kStreamReadLimit{2};

enum class IncomingStreamError : std::uint8_t {
    FramingOrSize,  // "stream framing or size limit failed"
    ReadTimedOut,   // "stream read timed out"
};
std::string_view to_string(IncomingStreamError error);

// Whether the connection negotiated exactly "pirvola-session-batch-v1".
bool uses_session_batch_protocol(const quic::driver::QuicConnectionHandle& connection);

struct RelayReceiverInputs {
    std::weak_ptr<NetworkManager> manager;
    std::shared_ptr<connection::RelayConnection> relay_connection;
    // The relay's address, as the pool entered the connection under it.
    std::string relay;
    // The connection's other name in the pool, when it has one.
    std::optional<std::string> second_key;
    // The confirmed identities, then the relay address.
    std::vector<std::string> names;
    // None: the routed messages are dropped.
    InboundMessagePathFactory message_path;
    // Told once the connection ended, while the manager still exists: the
    // connection, its names and whether it ended by a close of ours.
    std::function<void(NetworkManager&, const std::shared_ptr<connection::RelayConnection>&,
                       const std::vector<std::string>&, bool closed_locally)>
        on_disconnect;
};

// The receiver task, on the manager's background tasks.
platform::runtime::Task<void> run_relay_receiver(RelayReceiverInputs inputs);

// Body of a delivery task: the inbound message path over one stream's
// routed messages, unless the network layer stops first.
platform::runtime::Task<void> run_inbound_delivery_task(std::weak_ptr<NetworkManager> manager,
                                                        std::shared_ptr<InboundMessagePath> path,
                                                        std::vector<RoutedMessage> messages);

}  // namespace korvane::corvat::network::receiver
