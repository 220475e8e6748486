// What the live receive staging and an identity's worker hand each other:
// the authenticated frames a relay connection's receiver stages
// (`StagedFrame`), one item of a worker's channel (`LiveDelivery`), and the
// readiness state a lane shares with its worker (`LaneSignal`).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/pooled.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay/circuit/peer_session_manager.hpp"

namespace korvane::corvat::network::receiver::live {

// One session packet that passed the receive checks, for a local identity.
struct StagedFrame {
    client::AuthenticatedSessionPacket packet;
    // The key of the identity it is for, shared with the receiving view's
    // copy of it.
    platform::text::SharedText identity;
    // The identity's peer-session manager when the packet was authenticated:
    // the registration it belongs to.
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    // The identity's receive handler then, if it had one.
    std::shared_ptr<events::IdentityReceiver> receiver;
    // Units of the lane's byte budget: the packet's length.
    std::uint32_t byte_weight = 0;
};

// One batch of staged frames. A stream's batch is made on its receiver's
// thread and let go on the staging's, so its storage comes from the
// runtime's block pool, which both threads share: a stream of a few frames
// (most carry one) stages without a heap allocation.
using StagedFrames = std::vector<StagedFrame, platform::runtime::PooledAllocator<StagedFrame>>;

// The relay connection a batch of frames came over; kept with each frame
// while it is staged.
using BatchContext = std::shared_ptr<const connection::RelayConnection>;

// Shared by a lane of the staging and its worker.
struct LaneSignal {
    LaneSignal(std::string identity_key, std::uint64_t lane_generation)
        : identity(std::move(identity_key)), generation(lane_generation) {}

    const std::string identity;
    // The sequence number drawn when the lane was made.
    const std::uint64_t generation;
    // Deliveries handed to the worker and not yet finished.
    std::atomic<std::uint64_t> in_flight{0};
    // The staging could not hand the worker a frame.
    std::atomic<bool> wake_requested{false};
    // A readiness signal of the lane waits in the staging's ready channel.
    std::atomic<bool> ready_queued{false};
};

using ReadySender = platform::runtime::mpsc::Sender<std::shared_ptr<LaneSignal>>;

struct LaneHandle {
    std::shared_ptr<LaneSignal> signal;
    ReadySender ready;
};

struct LiveDelivery {
    StagedFrame frame;
    // The staged deadline of a frame that waited in the lane.
    std::optional<platform::runtime::Instant> deadline;
    // The frame's weight in the lane's byte budget, back when the item goes.
    platform::runtime::SemaphorePermit byte_permit;
};

inline constexpr std::size_t kWorkerChannelCapacity = 64;
inline constexpr std::size_t kReadyChannelCapacity = 16;
inline constexpr std::size_t kLaneByteBudget = 1'049'088;

}  // namespace korvane::corvat::network::receiver::live
