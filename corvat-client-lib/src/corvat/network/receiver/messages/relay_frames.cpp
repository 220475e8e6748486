#include "corvat/network/receiver/messages/relay_frames.hpp"

#include <fmt/format.h>
#include <limits>
#include <utility>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/control/relay_control.hpp"
#include "corvat/network/relay_routes.hpp"
#include "platform/logging/logger.hpp"
#include "relay/crypto/chunked_payload.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/session/session_envelope.hpp"

namespace korvane::corvat::network::receiver {
namespace {

namespace metrics = relay::metrics;
namespace logging = platform::logging;

void trace_envelope_parsed(const FrameReceive& receive, const relay::session::SessionEnvelope& envelope,
                           std::size_t member_index, std::uint64_t frame_length) {
    if (!receive.trace || !metrics::packet_trace_enabled()) return;
    const auto sampled = metrics::sample_packet_trace_digest(envelope.block_digest);
    if (!sampled) return;
    const auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    const StreamTrace& trace = *receive.trace;
    trace_endpoint_stream_phases(trace, *sampled, member_index);
    const auto optional_us = [](const std::optional<std::uint64_t>& us) { return us.value_or(0); };
    KLOG_TRACE(metrics::packet_path_target, "", logging::field("trace_sequence", record->trace_sequence),
               logging::field("trace_us", record->trace_us),
               logging::field("emitted_trace_us", metrics::packet_trace_now_us().value_or(0)),
               logging::field("stage", "endpoint_envelope_parsed"),
               logging::field("block_digest", metrics::packet_digest_hex(*sampled)),
               logging::field("stable_connection_id", trace.stable_connection_id),
               logging::field("stream_id", trace.stream_id),
               logging::field("member_index", static_cast<std::uint64_t>(member_index)),
               logging::field("encoded_bytes", frame_length),
               logging::field("accepted_trace_us", optional_us(trace.accepted_trace_us)),
               logging::field("read_started_trace_us", optional_us(trace.read_started_trace_us)),
               logging::field("read_completed_trace_us", optional_us(trace.read_completed_trace_us)));
}

void drop(const FrameReceive& receive, std::string text) {
    post_network_event(*receive.manager, std::move(text));
    if (receive.counters) count_frame(*receive.counters, &ReceiveCounters::frames_dropped);
}

// One frame: a staged session packet, a routed message, or nothing.
void receive_one(std::span<const std::uint8_t> received, std::size_t member_index, const FrameReceive& receive,
                 live::StagedFrames& staged, std::vector<RoutedMessage>& routed,
                 std::unique_ptr<quic::driver::SendStreamHandle>& send_half) {
    NetworkManager& manager = *receive.manager;
    std::span<const std::uint8_t> frame = received;
    std::vector<std::uint8_t> opened;
    if (receive.payload_key) {
        auto plain = relay::crypto::decrypt_chunked_payload(*receive.payload_key, received);
        if (!plain) {
            // No fallback to the bytes as they came: a frame that should
            // have been sealed and is not is refused.
            drop(receive,
                 fmt::format("SECURITY: Unpack failed (len={}): {}", received.size(), plain.error().message()));
            return;
        }
        opened = std::move(*plain);
        frame = opened;
    }
    const std::uint64_t length = frame.size();

    const auto decoded = relay::session::decode_session_envelope(frame);
    if (!decoded) {
        drop(receive, fmt::format("SESSION DROP: {}", relay::session::to_string(decoded.error())));
        return;
    }
    if (*decoded) {
        const relay::session::SessionEnvelope& envelope = **decoded;
        std::optional<RelayIdentityDelivery> delivery;
        if (envelope.target)
            delivery = relay_identity_delivery_view(manager, *receive.relay_connection, *envelope.target);
        trace_envelope_parsed(receive, envelope, member_index, length);
        if (delivery) {
            const auto access = delivery->access_control ? delivery->access_control : manager.access_control;
            client::SessionReceivingContext context = identity_receiving_context(*delivery);
            auto packet = client::receive_session_envelope(context, envelope, *access, length);
            if (!packet) {
                drop(receive, fmt::format("SESSION DROP: {}", client::to_string(packet.error())));
                return;
            }
            if (receive.counters) count_frame(*receive.counters, &ReceiveCounters::session_packets);
            staged.push_back(live::StagedFrame{
                .packet = std::move(*packet),
                // The identity's text, shared with the view.
                .identity = std::move(context.identity_text),
                .registration = delivery->view.peer_sessions,
                .receiver = delivery->receiver,
                .byte_weight = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(length, std::numeric_limits<std::uint32_t>::max())),
            });
            return;
        }
    }

    auto verified = relay::wire::verify_signed_envelope(frame);
    if (!verified) {
        drop(receive,
             fmt::format("SECURITY: Unpack failed (len={}): {}", length, relay::wire::message(verified.error())));
        return;
    }
    if (receive.counters) count_frame(*receive.counters, &ReceiveCounters::signed_packets);
    if (dispatch_relay_control(*verified, frame, receive.manager, *receive.relay_connection)) return;
    routed.push_back(RoutedMessage{
        .packet = std::move(*verified),
        .received_length = received.size(),
        .send_half = std::move(send_half),
        .storage = nullptr,
    });
}

void stage(const FrameReceive& receive, live::StagedFrames staged) {
    if (!receive.staging) return;
    auto done = live::stage_live_frame(*receive.staging, std::move(staged), receive.relay_connection);
    if (!done) {
        KLOG_WARN(kMessagesLogTarget, "Authenticated live receive dispatcher refused frame",
                  {"reason", std::string(live::to_string(done.error()))});
    }
}

}  // namespace

void count_frame(ReceiveCounters& counters, std::uint64_t ReceiveCounters::*counter) {
    std::uint64_t& value = counters.*counter;
    if (value == std::numeric_limits<std::uint64_t>::max()) {
        counters.overflowed = true;
        return;
    }
    ++value;
}

std::vector<RoutedMessage> receive_relay_frame(std::optional<std::span<const std::uint8_t>> frame,
                                               const FrameReceive& receive,
                                               std::unique_ptr<quic::driver::SendStreamHandle> send_half) {
    live::StagedFrames staged;
    std::vector<RoutedMessage> routed;
    if (frame) receive_one(*frame, 0, receive, staged, routed, send_half);
    stage(receive, std::move(staged));
    return routed;
}

std::vector<RoutedMessage> receive_stream_batch(const relay::wire::StreamBatchView& batch,
                                                const FrameReceive& receive) {
    live::StagedFrames staged;
    staged.reserve(batch.size());
    std::vector<RoutedMessage> routed;
    std::unique_ptr<quic::driver::SendStreamHandle> no_send_half;
    for (std::size_t j = 0; j < batch.size(); ++j)
        receive_one(batch.message(j), j, receive, staged, routed, no_send_half);
    stage(receive, std::move(staged));
    return routed;
}

}  // namespace korvane::corvat::network::receiver
