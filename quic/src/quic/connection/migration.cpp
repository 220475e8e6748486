// A server following its client to a new address: a new path record (a
// derived one when only the port of an IPv4 address changed), a challenge
// for it, recovery state that belonged to the old path put back to its
// start, and the old path kept to fall back to until the new one answers.
#include <algorithm>
#include <sstream>

#include "quic/coding/invariant.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// A NAT rebinding: the same IPv4 address, only the port changed.
bool same_ipv4_host(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
    return a.address().is_v4() && b.address().is_v4() && a.address() == b.address();
}

}  // namespace

void QuicConnection::migrate_connection(Instant now, const asio::ip::udp::endpoint& remote) {
    if (side() != Side::Server) {
        invariant_failed("only servers follow a peer to a new address");
    }
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        std::ostringstream text;
        text << remote;
        sink->emit(TraceLevel::Trace, kConnectionTarget, "migration initiated", {{"remote", text.str()}});
    }
    ++controller_instances_;
    path_.pacer.refill_pacing_tokens(now);

    PathRecord fresh = same_ipv4_host(path_.remote, remote)
                           ? PathRecord::derive(remote, path_, now, controller_instances_)
                           : PathRecord(remote, allow_mtu_discovery_, controller_instances_, now, *transport_config_,
                                        peer_max_udp_payload());
    fresh.challenge = random_.next_u64();
    fresh.challenge_pending = true;
    if (stream_hooks_.admission().state() != AdmissionState::Inactive) {
        fresh.pacer.set_admission_active(true);
    }

    const Duration old_pto = pto(PacketNumberSpace::Data);
    PathRecord old = std::exchange(path_, std::move(fresh));

    lost_evidence_.clear();
    restart_adaptive_loss_thresholds();

    // A path still being validated is dropped; the one before it stays the
    // fall-back.
    if (!old.challenge) {
        old.challenge = random_.next_u64();
        old.challenge_pending = true;
        previous_path_ = std::move(old);
        previous_path_cid_ = remote_ids_.active_remote_id();
    }

    timers_.set(ConnectionTimer::PathValidation, now + std::max(pto(PacketNumberSpace::Data), old_pto) * 3);
    move_to_next_remote_id(path_.remote);
    spin_ = false;
}

}  // namespace korvane::quic
