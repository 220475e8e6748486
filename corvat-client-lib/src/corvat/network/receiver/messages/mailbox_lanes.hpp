// Mailbox identity lanes of one relay connection: the deliveries a relay
// hands over from its mailbox reach the application one at a time per
// local identity. Each target identity gets a lane (a one-slot queue and
// the worker that drains it); the registry holds at most 16 lanes and 16
// running workers, and makes a lane anew when the identity's registration
// changed or its worker stopped. The worker accepts each delivery and
// writes the signed receipt back on the bidirectional stream the delivery
// came on, within the delivery's receipt deadline.
//
// The registry is used under its own mutex by the connection's inbound
// message path; the workers reach it only through the retirement channel,
// which every `acquire_mailbox_lane` drains first.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/receiver/messages/relay_frames.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/circuit/peer_session_manager.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

inline constexpr std::size_t kMailboxLaneLimit = 16;
inline constexpr std::size_t kMailboxWorkerLimit = 16;
inline constexpr std::size_t kMailboxRetirementCapacity = 16;
// How long a queued delivery may wait for its worker and its receipt.
inline constexpr std::chrono::seconds kMailboxReceiptWindow{30};

// One mailbox delivery waiting for its lane's worker.
struct MailboxItem {
    RoutedMessage message;
    std::shared_ptr<const connection::RelayConnection> relay_connection;
    // Where the receipt goes: the delivery's bidirectional stream.
    std::unique_ptr<quic::driver::SendStreamHandle> send_half;
    // On the manager's clock, and the same instant on the wall clock.
    platform::runtime::Instant receipt_deadline{};
    std::chrono::system_clock::time_point wall_deadline{};
};

using MailboxQueue = platform::runtime::mpsc::Sender<MailboxItem>;
using LaneRetirement = std::pair<std::string, std::uint64_t>;

struct MailboxLane {
    std::string identity;
    MailboxQueue queue;
    // The registration the lane was made for.
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    std::uint64_t generation = 0;
};

struct MailboxLaneRegistry {
    explicit MailboxLaneRegistry(platform::runtime::watch::Receiver<bool> connection_stop);
    MailboxLaneRegistry(
        platform::runtime::watch::Receiver<bool> connection_stop,
        std::pair<platform::runtime::mpsc::Sender<LaneRetirement>, platform::runtime::mpsc::Receiver<LaneRetirement>>
            retirement);

    std::mutex lock;
    std::unordered_map<std::string, MailboxLane, platform::hashing::KeyedHash, std::equal_to<>> lanes;
    platform::runtime::mpsc::Sender<LaneRetirement> retired_sender;
    platform::runtime::mpsc::Receiver<LaneRetirement> retired_receiver;
    // Follows the connection's receiver; each worker watches a copy.
    platform::runtime::watch::Receiver<bool> connection_stop;
    platform::runtime::Semaphore worker_permits{kMailboxWorkerLimit};
    // Lanes made so far.
    std::uint64_t generation = 0;
};

// The queue of the lane of `identity`, made (and its worker started) when
// there is none for `expected` or its queue closed. With `registry.lock`
// held. Fails with "mailbox identity lane capacity exhausted", "delivery
// targets unknown identity", "delivery target identity changed before
// mailbox dispatch", "mailbox lane generation exhausted" or "mailbox worker
// capacity exhausted".
std::expected<MailboxQueue, std::string> acquire_mailbox_lane(
    MailboxLaneRegistry& registry, const std::shared_ptr<NetworkManager>& manager, std::string_view identity,
    const std::shared_ptr<relay::circuit::PeerSessionManager>& expected);

struct MailboxWorkerInputs {
    std::string identity;
    std::uint64_t generation = 0;
    platform::runtime::mpsc::Sender<LaneRetirement> retired;
    std::weak_ptr<NetworkManager> manager;
    platform::runtime::watch::Receiver<bool> shutdown;
    platform::runtime::watch::Receiver<bool> connection_stop;
    // The identity's registration is current.
    platform::runtime::watch::Receiver<bool> active;
    platform::runtime::SemaphorePermit permit;
    platform::runtime::mpsc::Receiver<MailboxItem> queue;
};

// One lane's worker: each queued delivery in turn, accepted and answered
// with its receipt; ends when the network layer stops, the connection ends,
// the identity's registration ends or the queue closes, and then reports
// its lane retired. Posts "MAILBOX DROP: receipt deadline expired in
// delivery queue", "MAILBOX DROP: {}" for a refused delivery, and "MAILBOX:
// signed delivery receipt sent" or "MAILBOX: signed delivery receipt
// failed".
platform::runtime::Task<void> run_mailbox_delivery_worker(MailboxWorkerInputs inputs);

}  // namespace korvane::corvat::network::receiver
