// The outbound flow queue of one VPN service: the device ingress offers
// every outbound packet, the two batching tasks (one per traffic class)
// take batches of one destination out of it for the batch sender.
//
// Packets are queued per flow (destination, flow key, Home authorization,
// class) in fixed pools made at creation: 512 packet slots, 1,024 flow
// buckets (even ones for `General`, odd ones for `Dns`) and a byte bound of
// 512 x MTU; a full queue sheds packets from the flow with the largest
// backlog. Each class is served by deficit round robin with a quantum of one
// MTU, and every served bucket runs the CoDel controller (target 5 ms,
// interval 100 ms), which marks ECN-capable packets Congestion Experienced
// instead of dropping them. A batch holds at most 32 packets and 49,152
// bytes for one destination; a destination has at most one batch in flight
// per class, and its other buckets are parked until that batch retires. A
// `SelectedBatch` retires itself when it is released, sent or not.
//
// All state sits behind one mutex; wake-ups go through one notifier per
// class. Nothing is allocated per offered packet: payload buffers are moved
// in and out, never copied. A holder that leaves the lock by an exception
// poisons it for good: every later operation fails with the state error
// "VPN outbound queue state is poisoned".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/home_authorization_view.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/service/queue/residence.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::queue {

inline constexpr std::string_view kQueueLogTarget = "mesh_vpn::service::sender::queue";
inline constexpr std::string_view kSenderLogTarget = "mesh_vpn::service::sender";

inline constexpr std::size_t kPacketSlots = 512;
inline constexpr std::size_t kFlowBuckets = 1024;
inline constexpr std::size_t kBucketsPerClass = kFlowBuckets / 2;
inline constexpr std::size_t kBatchPackets = 32;
inline constexpr std::uint64_t kBatchBytes = 49'152;
inline constexpr std::size_t kClassInFlightPackets = 48;
inline constexpr std::size_t kClassBusyDestinations = 16;
inline constexpr platform::runtime::Duration kCodelTarget = std::chrono::milliseconds(5);
inline constexpr platform::runtime::Duration kCodelInterval = std::chrono::milliseconds(100);
// The largest packet the batch encoder takes: the queue refuses longer ones
// at the offer, whatever the MTU, so every selected batch can be encoded.
inline constexpr std::size_t kMaxQueuedPacketBytes = 1500;

inline constexpr std::string_view kInvalidMtuText = "VPN queue MTU byte bound is invalid";
inline constexpr std::string_view kPoisonedText = "VPN outbound queue state is poisoned";

enum class QueueClass : std::uint8_t { General = 0, Dns = 1 };

using Bytes = std::vector<std::uint8_t>;
// The peer a packet is for: two destinations are equal when they are the
// same object or hold equal bytes.
using Destination = std::shared_ptr<const Bytes>;

// The Home authorization a packet travels under: the handle (one batch
// never mixes two handles, compared as objects) and its 16-byte identifier,
// which joins the flow's key.
struct QueueAuthorization {
    mesh_vpn::admission::HomeAuthorizationHandle handle;
    std::array<std::uint8_t, 16> id{};
};

// The secure session a Home packet belongs to, read by the batch sender to
// check the authorization's binding; carried unchanged, never compared.
struct ForwardingSession {
    std::array<std::uint8_t, 32> session_id{};
    platform::runtime::Instant deadline{};
};
using ForwardingHandle = std::shared_ptr<const ForwardingSession>;

struct OutboundVpnPacket {
    Bytes payload;
    // When the packet was read from the device; sojourn times start here.
    platform::runtime::Instant offered_at{};
    Destination destination;
    std::optional<QueueAuthorization> authorization;
    ForwardingHandle forwarding;
    packets::FlowKey flow;
    QueueClass queue_class = QueueClass::General;
};

struct QueueSnapshot {
    std::size_t queued_packets = 0;
    std::size_t queued_bytes = 0;
    std::size_t selected_packets = 0;
    std::size_t selected_bytes = 0;
    std::size_t active_buckets = 0;
    std::size_t peak_packets = 0;
    std::size_t peak_bytes = 0;
    std::size_t peak_active_buckets = 0;
    std::size_t peak_selected_packets = 0;
    std::uint64_t overlimit_drops = 0;
    std::uint64_t codel_drops = 0;
    std::uint64_t ecn_marks = 0;
    std::uint64_t selected_drops = 0;
    std::uint64_t cancelled_packets = 0;
    std::uint64_t notifications = 0;
    std::uint64_t batches = 0;
    ResidenceSnapshot queue_residence;
    ResidenceSnapshot selected_residence;
    ResidenceSnapshot offer_to_completion;

    friend bool operator==(const QueueSnapshot&, const QueueSnapshot&) = default;
};

// "QueueSnapshot { queued_packets: 0, ... }", every field in order.
std::string debug_form(const QueueSnapshot& snapshot);

class VpnOutboundQueue;
struct QueueState;

// Exclusive access to the queue's state; poisons the lock when it is left
// by an exception.
class QueueGuard {
public:
    QueueGuard(QueueGuard&& other) noexcept = default;
    QueueGuard& operator=(QueueGuard&&) = delete;
    ~QueueGuard();
    const QueueSnapshot& counters() const;
    bool stopped() const;

private:
    friend std::expected<QueueGuard, errors::ServiceError> lock_vpn_outbound_queue(VpnOutboundQueue& queue);
    explicit QueueGuard(VpnOutboundQueue& queue);
    VpnOutboundQueue* queue_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// One batch of one destination and class, in flight from its selection
// until it is released; its release retires it in the queue (its slots come
// free, its destination stops being busy, parked buckets return) and, when
// it was not marked delivered, counts its packets as dropped at the status
// hub. Move-only; a moved-from batch retires nothing, and assigning over a
// batch retires it first.
class SelectedBatch {
public:
    SelectedBatch(SelectedBatch&& other) noexcept;
    SelectedBatch& operator=(SelectedBatch&& other) noexcept;
    SelectedBatch(const SelectedBatch&) = delete;
    ~SelectedBatch();

    // The packets in selection order, ready for `encode_vpn_batch`.
    std::span<const Bytes> payloads() const { return {payloads_.data(), count_}; }
    // The same buffers, for a sender that takes them over.
    std::span<Bytes> payloads() { return {payloads_.data(), count_}; }
    // Frees the packet buffers (once the batch is encoded); the counts stay.
    void free_payloads();
    std::size_t packet_count() const { return count_; }
    std::uint64_t total_bytes() const { return total_bytes_; }
    const Destination& destination() const { return destination_; }
    const std::optional<QueueAuthorization>& authorization() const { return authorization_; }
    const ForwardingHandle& forwarding() const { return forwarding_; }
    // Drops the authorization and forwarding handles before the release.
    void release_handles();
    platform::runtime::Instant selected_at() const { return selected_at_; }
    platform::runtime::Instant oldest_offered() const { return oldest_offered_; }
    QueueClass queue_class() const { return class_; }
    bool delivered() const { return delivered_; }
    void set_delivered(bool delivered) { delivered_ = delivered; }
    std::span<const std::uint16_t> slots() const { return {slots_.data(), count_}; }

private:
    friend struct QueueState;
    friend class VpnOutboundQueue;
    SelectedBatch() = default;
    // `retire_selected_batch`.
    void retire() noexcept;
    void take_from(SelectedBatch& other) noexcept;

    std::array<Bytes, kBatchPackets> payloads_;
    std::array<std::uint16_t, kBatchPackets> slots_{};
    std::size_t count_ = 0;
    Destination destination_;
    std::optional<QueueAuthorization> authorization_;
    ForwardingHandle forwarding_;
    platform::runtime::Instant oldest_offered_{};
    platform::runtime::Instant selected_at_{};
    std::shared_ptr<VpnOutboundQueue> queue_;
    std::shared_ptr<telemetry::StatusHub> status_hub_;
    QueueClass class_ = QueueClass::General;
    std::uint64_t total_bytes_ = 0;
    bool delivered_ = false;
};

using BatchResult = std::expected<std::optional<SelectedBatch>, errors::ServiceError>;

// The queue for a device of `mtu` bytes, measuring sojourn times on `clock`.
// An MTU of 0 is the configuration error "VPN queue MTU byte bound is
// invalid".
std::expected<std::shared_ptr<VpnOutboundQueue>, errors::ServiceError> new_vpn_outbound_queue(
    std::uint16_t mtu, std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::system_clock());

// The lock every operation takes; the state error above once poisoned.
std::expected<QueueGuard, errors::ServiceError> lock_vpn_outbound_queue(VpnOutboundQueue& queue);

// Offers one packet. The result is the number of packets the call
// discarded, the offered one included (0: queued, nothing evicted); the
// caller counts each at the status hub. Discarded are: every packet after
// the stop, a packet longer than the MTU or than 1,500 bytes, a packet of a
// new flow when no bucket is left, and on a full queue (no slot, or the byte
// bound reached) the packets shed from the fattest flow or the offered one.
std::expected<std::uint64_t, errors::ServiceError> enqueue_vpn_packet(VpnOutboundQueue& queue,
                                                                      OutboundVpnPacket packet);

// One selection for `queue_class`: a batch, or nothing when the class's
// window is full, nothing is eligible or the queue is stopped. CoDel drops
// are counted at `status_hub`, which the batch also keeps for its release.
BatchResult take_vpn_batch(const std::shared_ptr<VpnOutboundQueue>& queue, QueueClass queue_class,
                           const std::shared_ptr<telemetry::StatusHub>& status_hub);

// Waits for a batch of `queue_class`: the batch, nothing once the queue is
// stopped, or nothing after stopping the queue itself when `shutdown` fires.
platform::runtime::Task<BatchResult> wait_vpn_batch(std::shared_ptr<VpnOutboundQueue> queue, QueueClass queue_class,
                                                    platform::runtime::CancellationToken shutdown,
                                                    std::shared_ptr<telemetry::StatusHub> status_hub);

// The wake-up `wait_vpn_batch` parks on, for a task that takes its batches
// with `take_vpn_batch` and waits in place: subscribed before the take, its
// source fires on the class's next batch or on the stop. It keeps the
// batch out of the waiting coroutine's frame, which that batch would make
// too large for the thread's recycled blocks.
platform::runtime::Notify::Subscription subscribe_vpn_batch_wakeup(const VpnOutboundQueue& queue,
                                                                   QueueClass queue_class);

// Takes the buffer of every packet the queue discards from now on (refused
// on offer, shed from the fattest flow, dropped by CoDel, discarded by the
// stop or the queue's end), for a caller that
// recycles packet buffers; without one they are freed. Called under the
// queue's lock, so it must not touch the queue. Replaces any earlier one.
using DiscardedPayloads = std::function<void(Bytes payload)>;
void set_vpn_queue_discard_sink(VpnOutboundQueue& queue, DiscardedPayloads sink);

// Stops the queue for good: every queued packet is discarded and counted at
// the status hub, and both classes' waiters are woken. Batches in flight
// still retire.
std::expected<void, errors::ServiceError> stop_vpn_outbound_queue(VpnOutboundQueue& queue,
                                                                  telemetry::StatusHub& status_hub);

std::expected<QueueSnapshot, errors::ServiceError> vpn_queue_snapshot(VpnOutboundQueue& queue);

// Bytes the queue keeps from creation to its end, payload buffers aside
// (those are bounded by 512 x MTU).
std::size_t vpn_queue_storage_bytes(const VpnOutboundQueue& queue);

// INFO "VPN packet batching stopped" with the batching task's totals.
void log_vpn_batching_stopped(std::uint64_t batches, std::uint64_t packets, std::uint64_t ip_bytes,
                              std::uint64_t encoded_bytes);

class VpnOutboundQueue {
public:
    VpnOutboundQueue(const VpnOutboundQueue&) = delete;
    VpnOutboundQueue& operator=(const VpnOutboundQueue&) = delete;
    // Stops the queue, discarding what is queued (not told to the status
    // hub), and logs "VPN outbound queue stopped" with the final counters.
    ~VpnOutboundQueue();

    std::uint16_t mtu() const { return mtu_; }

private:
    struct Private {};

public:
    VpnOutboundQueue(Private, std::uint16_t mtu, std::shared_ptr<const platform::runtime::Clock> clock);

private:
    friend class QueueGuard;
    friend class SelectedBatch;
    friend struct QueueState;
    friend std::expected<std::shared_ptr<VpnOutboundQueue>, errors::ServiceError> new_vpn_outbound_queue(
        std::uint16_t, std::shared_ptr<const platform::runtime::Clock>);
    friend std::expected<QueueGuard, errors::ServiceError> lock_vpn_outbound_queue(VpnOutboundQueue&);
    friend std::expected<std::uint64_t, errors::ServiceError> enqueue_vpn_packet(VpnOutboundQueue&, OutboundVpnPacket);
    friend BatchResult take_vpn_batch(const std::shared_ptr<VpnOutboundQueue>&, QueueClass,
                                      const std::shared_ptr<telemetry::StatusHub>&);
    friend platform::runtime::Task<BatchResult> wait_vpn_batch(std::shared_ptr<VpnOutboundQueue>, QueueClass,
                                                               platform::runtime::CancellationToken,
                                                               std::shared_ptr<telemetry::StatusHub>);
    friend std::expected<void, errors::ServiceError> stop_vpn_outbound_queue(VpnOutboundQueue&, telemetry::StatusHub&);
    friend std::size_t vpn_queue_storage_bytes(const VpnOutboundQueue&);
    friend platform::runtime::Notify::Subscription subscribe_vpn_batch_wakeup(const VpnOutboundQueue&, QueueClass);
    friend void set_vpn_queue_discard_sink(VpnOutboundQueue&, DiscardedPayloads);

    std::uint16_t mtu_;
    std::shared_ptr<const platform::runtime::Clock> clock_;
    std::mutex mutex_;
    bool poisoned_ = false;
    std::unique_ptr<QueueState> state_;
    std::array<platform::runtime::Notify, 2> wakeups_;
    DiscardedPayloads discarded_;
};

}  // namespace korvane::mesh_vpn::service::queue
