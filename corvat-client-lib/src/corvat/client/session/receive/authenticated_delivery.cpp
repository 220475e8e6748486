#include "corvat/client/session/receive/authenticated_delivery.hpp"

#include <algorithm>
#include <optional>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "platform/logging/logger.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/metrics/relay_metrics.hpp"

namespace korvane::corvat::client {

namespace runtime = platform::runtime;
namespace circuit = relay::circuit;
namespace metrics = relay::metrics;
namespace session = relay::session;
namespace logging = platform::logging;

namespace {

using E = SessionReceiveError;
using Delivery = std::expected<DeliveredSessionPacket, SessionReceiveError>;

// Sub-counters of the DownloadAdmissionCommit timer.
constexpr std::size_t kPacketsCounted = 0;
constexpr std::size_t kBytesCounted = 1;

std::optional<metrics::ReceivePhaseTimer> begin_admission_commit(std::uint64_t wire_length) {
    auto timer = metrics::relay_metrics().begin_receive_phase(
        static_cast<std::uint8_t>(metrics::ReceivePhase::DownloadAdmissionCommit));
    if (timer) {
        timer->add(kPacketsCounted, 1);
        timer->add(kBytesCounted, wire_length);
    }
    return timer;
}

void trace_commit_returned(const metrics::PacketDigest& sampled, std::optional<std::uint64_t> started_us,
                           bool successful) {
    const auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    const std::uint64_t now_us = metrics::packet_trace_now_us().value_or(0);
    const std::uint64_t spent = started_us && now_us > *started_us ? now_us - *started_us : 0;
    KLOG_TRACE(metrics::packet_path_target, "", logging::field("trace_sequence", record->trace_sequence),
               logging::field("trace_us", record->trace_us), logging::field("stage", "endpoint_commit_returned"),
               logging::field("block_digest", metrics::packet_digest_hex(sampled)),
               logging::field("successful", successful), logging::field("admission_commit_us", spent));
}

// The earlier of the signed timestamp's deadline and the session's expiry.
std::expected<runtime::Instant, SessionReceiveError> delivery_deadline(const AuthenticatedSessionPacket& packet,
                                                                       runtime::Clock& clock) {
    const auto signed_expiry =
        circuit::signed_timestamp_deadline(packet.block_timestamp, packet.wall_clock(), clock.now());
    if (!signed_expiry) return std::unexpected(SessionReceiveError{E::SignedTiming{signed_expiry.error()}});
    return std::min(*signed_expiry, packet.session_expiry);
}

// What follows the credit: the deadline checked again, then the commit.
Delivery commit_admitted(AuthenticatedSessionPacket& packet, runtime::Clock& clock, runtime::Instant deadline) {
    // Credit may come in the very turn the deadline passes: the deadline
    // still holds.
    const runtime::Instant now = clock.now();
    if (now >= deadline) return std::unexpected(SessionReceiveError{E::ExpiredBeforeDelivery{}});

    session::OpenedSessionPayload& opened = packet.opened;
    if (auto committed = session::commit_session_packet(*opened.session, opened.sequence, now); !committed) {
        return std::unexpected(SessionReceiveError{E::Authentication{committed.error()}});
    }
    return DeliveredSessionPacket{
        .owner = packet.owner,
        .plaintext = std::move(opened.plaintext),
        .session = std::move(opened.session),
        .session_id = packet.session_id,
        .session_context = packet.session_context,
        .sequence = opened.sequence,
    };
}

runtime::Task<Delivery> admit_and_commit(AuthenticatedSessionPacket& packet) {
    runtime::Clock& clock = packet.download_pacing->clock();
    const auto deadline = delivery_deadline(packet, clock);
    if (!deadline) co_return std::unexpected(std::move(deadline.error()));

    const auto admitted = co_await await_download_admission(packet.download_pacing, packet.wire_length, *deadline);
    if (!admitted) co_return std::unexpected(SessionReceiveError{E::DownloadPacing{admitted.error()}});
    if (*admitted == DownloadWait::Expired)
        co_return std::unexpected(SessionReceiveError{E::DownloadAdmissionExpired{}});
    co_return commit_admitted(packet, clock, *deadline);
}

// The timer's and the trace's end of a delivery.
void finish_delivery(std::optional<metrics::ReceivePhaseTimer>& timer,
                     const std::optional<metrics::PacketDigest>& sampled, std::optional<std::uint64_t> started_us,
                     const Delivery& delivered) {
    if (sampled) trace_commit_returned(*sampled, started_us, delivered.has_value());
    if (timer) timer->finish(delivered ? metrics::PhaseOutcome::succeeded : metrics::PhaseOutcome::failed);
}

}  // namespace

runtime::Task<Delivery> deliver_authenticated_packet(AuthenticatedSessionPacket packet) {
    auto timer = begin_admission_commit(packet.wire_length);
    const auto sampled = packet.trace_sample;
    const std::optional<std::uint64_t> started_us = sampled ? metrics::packet_trace_now_us() : std::nullopt;
    auto delivered = co_await admit_and_commit(packet);
    finish_delivery(timer, sampled, started_us, delivered);
    co_return delivered;
}

std::optional<Delivery> try_deliver_authenticated_packet(AuthenticatedSessionPacket& packet) {
    runtime::Clock& clock = packet.download_pacing->clock();
    const auto deadline = delivery_deadline(packet, clock);
    // The steps of the admission loop's first turn, in its order; only a
    // turn that would wait leaves the packet to the task.
    std::optional<Delivery> decided;
    if (!deadline) {
        decided.emplace(std::unexpected(deadline.error()));
    } else if (const auto admission = try_admit_download(*packet.download_pacing, packet.wire_length); !admission) {
        decided.emplace(std::unexpected(SessionReceiveError{E::DownloadPacing{admission.error()}}));
    } else if (admission->kind != DownloadAdmission::Kind::Granted &&
               admission->kind != DownloadAdmission::Kind::Unpaced) {
        if (clock.now() < *deadline) return std::nullopt;
        decided.emplace(std::unexpected(SessionReceiveError{E::DownloadAdmissionExpired{}}));
    }
    // Timed from here: a packet handed to the task is timed there once.
    auto timer = begin_admission_commit(packet.wire_length);
    const auto sampled = packet.trace_sample;
    const std::optional<std::uint64_t> started_us = sampled ? metrics::packet_trace_now_us() : std::nullopt;
    if (!decided) decided.emplace(commit_admitted(packet, clock, *deadline));
    finish_delivery(timer, sampled, started_us, *decided);
    return decided;
}

}  // namespace korvane::corvat::client
