/*
 * Runs the loop that takes packets from a device variant and offers them to the outbound queue. A
 * packet is taken without waiting when one is ready. Otherwise the task waits for the device or
 * shutdown. Each packet then goes through parsing, the policy and the choice of class and flow key
 * before it is enqueued. A packet that fails parsing or the policy is counted and dropped and the
 * loop goes on, while a device or queue error ends the task. The read buffer, the cached gateway
 * handle and the drop limiter live in the task's own frame, so they need no locking.
 */
#include "mesh_vpn/service/ingress/device_ingress.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/service/home/next_device_packet.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/first_of.hpp"
#include "relay/metrics/packet_path.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::ingress {

namespace {

namespace rt = platform::runtime;
namespace logging = platform::logging;
using platform::runtime::Instant;
using queue::kSenderLogTarget;

ServiceError tun_error(std::string text) {
    return ServiceError{ServiceError::Tun{std::move(text)}};
}

// Takes the error number as a value because `errno` must be saved right after the failed read,
// before another call can overwrite it.
ServiceError read_failed(int error_number) {
    return tun_error("packet read failed: " + errors::to_string(errors::IoError::from_errno(error_number)));
}

ServiceError gateway_closed() {
    return ServiceError{ServiceError::State{std::string(kGatewayQueueClosedText)}};
}

// One packet as the device gave it: lent from the read buffer or owned.
struct PacketRecord {
    // Views either the shared read buffer, and is then good only until the next device read, or
    // the storage of `owned`. It is set before the record is moved, so it relies on a move of
    // `queue::Bytes` keeping the same storage.
    std::span<const std::uint8_t> bytes;
    std::optional<queue::Bytes> owned;
    PacketHandles handles;
};

using NextPacket = std::expected<std::optional<PacketRecord>, ServiceError>;

// The handle the queue files a gateway packet under: one per authorization
// and endpoint, kept while packets of the same one follow each other, so
// the queue sees one handle and can batch them together.
class GatewayHandles {
public:
    // Builds a new handle only when the identity or endpoint differs from the previous packet's.
    // Packets under A, A, B, A therefore build three handles: the second reuses the first, and the
    // last is new because only one is remembered.
    PacketHandles handles_for(const admission::home_authorization::HomeAuthorization& authorization) {
        if (!held_ || held_identity_ != authorization.identity() || held_endpoint_ != authorization.endpoint().get()) {
            held_ = queue::QueueAuthorization{authorization.view_handle(), authorization.home_session_id()};
            held_identity_ = authorization.identity();
            held_endpoint_ = authorization.endpoint().get();
        }
        return PacketHandles{held_, nullptr};
    }

private:
    std::optional<queue::QueueAuthorization> held_;
    // Both pointers serve as comparison keys only and are never dereferenced.
    const void* held_identity_ = nullptr;
    const void* held_endpoint_ = nullptr;
};

// Counts each drop at the hub, but writes a warning only when the limiter allows it. With a start
// at 0 s, a drop at 0 s logs dropped=1. Drops at 0.2 s and 0.5 s stay silent, and one at 1.3 s
// logs dropped=3. Held-back drops are reported by a later drop, not by a timer.
class DropWarnings {
public:
    explicit DropWarnings(Instant start) : next_(start) {}

    void drop(telemetry::StatusHub& hub, Instant now, std::string_view text, const ServiceError& error) {
        telemetry::count_dropped_packet(hub);
        // Stops at the maximum instead of wrapping round to zero.
        if (since_ < std::numeric_limits<std::uint64_t>::max()) ++since_;
        if (!local_drop_log_due(next_, now)) return;
        KLOG_WARN(kSenderLogTarget, text, logging::field("error", to_string(error)), logging::field("dropped", since_));
        since_ = 0;
    }

private:
    Instant next_;
    std::uint64_t since_ = 0;
};

// Leaves at the first gate that says no, so a trace record is begun only for a packet that has a
// digest.
void trace_enqueue(std::span<const std::uint8_t> packet, Instant read_at, Instant now) {
    if (!relay::metrics::packet_trace_enabled()) return;
    const auto digest = relay::metrics::sample_packet_trace_bytes(packet);
    if (!digest) return;
    const auto record = relay::metrics::begin_packet_trace_record();
    if (!record) return;
    // Covers parsing and the policy's wait, since `read_at` is taken before both. A negative
    // difference is logged as 0, because the cast to unsigned would turn it into a huge number.
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - read_at).count();
    KLOG_TRACE(relay::metrics::packet_path_target, "packet path",
               logging::field("trace_sequence", record->trace_sequence), logging::field("trace_us", record->trace_us),
               logging::field("stage", "vpn_packet_enqueue_started"),
               logging::field("packet_fingerprint", relay::metrics::packet_digest_hex(*digest)),
               logging::field("packet_bytes", static_cast<std::uint64_t>(packet.size())),
               logging::field("receive_policy_us", waited <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(waited)),
               logging::field("fingerprint_stage", "before_queue_codel"));
}

// Holds references to the device and the handle cache, so both must outlive the task. The caller
// keeps them in its own frame while it awaits this.
rt::Task<NextPacket> next_source_packet(GatewaySourceIngress& device, GatewayHandles& held) {
    auto read = co_await device.source->next_packet();
    if (!read) co_return std::unexpected(std::move(read.error()));
    PacketRecord record{.bytes = {}, .owned = std::move(read->packet), .handles = {}};
    if (read->authorization) record.handles = held.handles_for(*read->authorization);
    record.bytes = *record.owned;
    co_return std::optional<PacketRecord>(std::move(record));
}

// The packet the device holds right now, if any, taken without waiting.
std::optional<NextPacket> ready_packet(IngressDevice& device, std::span<std::uint8_t> buffer, GatewayHandles& held) {
    // The result has two layers: an empty outer optional means nothing is ready and the caller
    // should wait, while an error inside it ends the ingress.
    if (auto* tun = std::get_if<TunIngress>(&device)) {
        const long got = tun->device->read_once(buffer);
        if (got < 0) {
            const int error_number = errno;
            if (device_would_block(error_number)) return std::nullopt;
            return NextPacket(std::unexpected(read_failed(error_number)));
        }
        PacketRecord record{.bytes = buffer.first(static_cast<std::size_t>(got)), .owned = std::nullopt, .handles = {}};
        // Asked for after each successful read, so the packet carries the pair held at that moment
        // and not one from before a wait.
        if (tun->current_handles) record.handles = tun->current_handles();
        return NextPacket(std::move(record));
    }
    if (auto* gateway = std::get_if<GatewayIngress>(&device)) {
        auto message = gateway->egress.try_receive();
        if (!message) {
            // An empty queue is the normal idle case; the other receive error is reported as the
            // closed queue.
            if (message.error() == rt::TryRecvError::empty) return std::nullopt;
            return NextPacket(std::unexpected(gateway_closed()));
        }
        PacketRecord record{
            .bytes = {}, .owned = std::move(message->packet), .handles = held.handles_for(message->authorization)};
        record.bytes = *record.owned;
        return NextPacket(std::move(record));
    }
    if (auto* source = std::get_if<GatewaySourceIngress>(&device)) {
        auto read = source->source->try_next_packet();
        if (!read) return std::nullopt;
        if (!*read) return NextPacket(std::unexpected(std::move(read->error())));
        PacketRecord record{.bytes = {}, .owned = std::move((*read)->packet), .handles = {}};
        if ((*read)->authorization) record.handles = held.handles_for(*(*read)->authorization);
        record.bytes = *record.owned;
        return NextPacket(std::move(record));
    }
    // Reached with `NoIngress`, which never has a packet.
    return std::nullopt;
}

}  // namespace

// An interrupted call counts as would-block too, so callers wait for readiness and retry instead
// of failing.
bool device_would_block(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

ServiceError packet_write_failed(int error_number) {
    return tun_error("packet write failed: " + errors::to_string(errors::IoError::from_errno(error_number)));
}

ServiceError short_packet_write(std::size_t written, std::size_t length) {
    return tun_error("short packet write: " + std::to_string(written) + "/" + std::to_string(length));
}

// The next slot is counted from `now`, not from the old `next`, so a quiet spell does not save up
// extra warnings.
bool local_drop_log_due(Instant& next, Instant now) {
    if (now < next) return false;
    next = now + std::chrono::seconds(1);
    return true;
}

// Tries the read first and waits only when the device has nothing. The returned view lies in
// `buffer`, so it must be used before that buffer is read into again.
rt::Task<std::expected<std::span<const std::uint8_t>, ServiceError>> read_tun_packet(tun::TunDevice& device,
                                                                                     std::span<std::uint8_t> buffer) {
    for (;;) {
        const long got = device.read_once(buffer);
        if (got >= 0) co_return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
        const int error_number = errno;
        if (!device_would_block(error_number)) co_return std::unexpected(read_failed(error_number));
        co_await device.wait_readable();
    }
}

rt::Task<std::expected<void, ServiceError>> write_tun_packet(tun::TunDevice& device,
                                                             std::span<const std::uint8_t> packet) {
    return write_device_packet(device, packet);
}

// Takes `ingress` by value so that the coroutine frame keeps the device, queue, policy and hub
// alive across every wait. The clock and status hub are used at once, whatever the device, so both
// must be set.
rt::Task<std::expected<void, ServiceError>> run_device_ingress(DeviceIngress ingress) {
    std::vector<std::uint8_t> buffer;
    // Only TUN reads need the buffer; gateway packets arrive with their own storage.
    if (std::holds_alternative<TunIngress>(ingress.device)) buffer.assign(kReadBufferBytes, 0);
    DropWarnings warnings(ingress.clock->now());
    GatewayHandles gateway_handles;
    telemetry::StatusHub& hub = *ingress.status_hub;
    // The packets the queue sheds or drops give their buffers back too.
    if (ingress.payloads)
        queue::set_vpn_queue_discard_sink(*ingress.queue, [payloads = ingress.payloads](queue::Bytes payload) {
            // The closure holds its own reference to the pool, so the pool stays alive as long as
            // the queue keeps this sink.
            payloads->give_back(std::move(payload));
        });

    for (;;) {
        // A packet the device has ready is taken without a wait; the race
        // with shutdown is for the waits, and shutdown is looked at first.
        if (ingress.shutdown.is_cancelled()) co_return std::expected<void, ServiceError>{};
        std::optional<NextPacket> ready = ready_packet(ingress.device, buffer, gateway_handles);
        // Until the device has a packet or shutdown comes first, for the
        // devices the ingress reads by itself; the packet is then read at
        // the top of the loop.
        if (auto* tun = std::get_if<TunIngress>(&ingress.device); !ready && tun) {
            auto waiting = rt::first_of(ingress.shutdown.cancelled_source(), tun->device->readable_source());
            // Index 0 is the shutdown source, listed first. Any other index only signals
            // readiness, so a wake without a packet simply leads to another wait.
            if (co_await std::move(waiting) == 0) co_return std::expected<void, ServiceError>{};
            continue;
        }
        if (auto* gateway = std::get_if<GatewayIngress>(&ingress.device); !ready && gateway) {
            auto waiting = rt::first_of(ingress.shutdown.cancelled_source(), gateway->egress.ready_source());
            if (co_await std::move(waiting) == 0) co_return std::expected<void, ServiceError>{};
            continue;
        }
        if (auto* source = std::get_if<GatewaySourceIngress>(&ingress.device); !ready && source) {
            rt::Task<std::optional<NextPacket>> waited =
                service::home::next_device_packet(ingress.shutdown, next_source_packet(*source, gateway_handles));
            // Unlike the two waits above, this one yields the packet itself, so control goes on
            // below instead of returning to the top. An empty result means shutdown.
            std::optional<NextPacket> woke = co_await std::move(waited);
            if (!woke) co_return std::expected<void, ServiceError>{};
            ready = std::move(*woke);
        }
        if (!ready) {
            // No packet device: only shutdown ends the wait.
            auto waiting = rt::first_of(ingress.shutdown.cancelled_source());
            co_await std::move(waiting);
            co_return std::expected<void, ServiceError>{};
        }
        NextPacket& got = *ready;
        if (!got) co_return std::unexpected(std::move(got.error()));
        if (!*got) continue;
        PacketRecord& record = **got;

        // One instant serves the drop limiter, the trace and the queue's `offered_at`, so time
        // spent in the policy counts from here.
        const Instant read_at = ingress.clock->now();
        auto parsed = packets::parse_tunnel_packet(record.bytes, ingress.mtu, packets::PacketOrigin::LocalDevice);
        if (!parsed) {
            warnings.drop(hub, read_at, kPacketDroppedText, parsed.error());
            continue;
        }
        // No further packet is read while the policy waits, so a TUN packet's bytes in the shared
        // buffer stay unchanged.
        auto destination = co_await ingress.policy->admit(*parsed, record.handles);
        if (!destination) {
            // The clock is read again because the policy may have waited, and `read_at` could be
            // too old for the limiter.
            warnings.drop(hub, ingress.clock->now(), kPolicyDropText, destination.error());
            continue;
        }

        queue::OutboundVpnPacket packet;
        packet.queue_class = packets::is_dns_packet(*parsed) ? queue::QueueClass::Dns : queue::QueueClass::General;
        packet.flow = packets::packet_flow_key(*parsed);
        trace_enqueue(record.bytes, read_at, ingress.clock->now());
        // Class, flow key and trace are worked out above, before the bytes are moved away. A TUN
        // packet has to be copied because the next read overwrites the buffer.
        if (record.owned)
            packet.payload = std::move(*record.owned);
        else if (ingress.payloads)
            packet.payload = ingress.payloads->copy_of(record.bytes);
        else
            packet.payload.assign(record.bytes.begin(), record.bytes.end());
        packet.offered_at = read_at;
        packet.destination = std::move(*destination);
        packet.authorization = std::move(record.handles.authorization);
        packet.forwarding = std::move(record.handles.forwarding);

        // The result is the number of packets the queue discarded. A result of 3 adds three to the
        // hub's count but nothing to the drop warnings.
        auto discarded = queue::enqueue_vpn_packet(*ingress.queue, std::move(packet));
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
        for (std::uint64_t i = 0; i < *discarded; ++i)
            telemetry::count_dropped_packet(hub);
    }
}

}  // namespace korvane::mesh_vpn::service::ingress
