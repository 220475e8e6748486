// The frames about connection ids and paths: the peer's new and retired ids,
// its challenges to our address and its answers to ours.
#include <algorithm>

#include "quic/connection/quic_connection.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Sequence numbers waiting to go out in RETIRE_CONNECTION_ID frames: a peer
// that keeps issuing ids it retires at once cannot grow the list further.
constexpr std::size_t kMaxQueuedRetirements = 50;
// We never ask the peer to keep more of our ids than this.
constexpr std::uint64_t kMaxLocalIdLimit = 8;

TransportError id_error(TransportErrorCode code, std::string reason) {
    return TransportError{code, std::nullopt, std::move(reason)};
}

TransportError too_many_retirements() {
    return id_error(TransportErrorCode::CONNECTION_ID_LIMIT_ERROR, "queued too many retired CIDs");
}

}  // namespace

std::expected<void, TransportError> QuicConnection::take_new_connection_id(const NewConnectionId& frame) {
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget, "",
                   {{"sequence", std::to_string(frame.sequence)},
                    {"id", frame.id.to_string()},
                    {"retire_prior_to", std::to_string(frame.retire_prior_to)}});
    }
    if (remote_ids_.active_remote_id().size() == 0) {
        return std::unexpected(
            id_error(TransportErrorCode::PROTOCOL_VIOLATION, "NEW_CONNECTION_ID when CIDs aren't in use"));
    }
    if (frame.retire_prior_to > frame.sequence) {
        return std::unexpected(
            id_error(TransportErrorCode::PROTOCOL_VIOLATION, "NEW_CONNECTION_ID retiring unissued CIDs"));
    }
    // The id in use may be announced again, but only as it is: storing a
    // different id or token under its sequence number would change the id
    // we send to, and the reset token in force, behind the endpoint's back.
    if (frame.sequence == remote_ids_.active_sequence()) {
        const std::optional<ResetToken> in_force =
            remote_ids_.active_reset_token() ? remote_ids_.active_reset_token() : peer_reset_token_;
        if (frame.id != remote_ids_.active_remote_id() || in_force != frame.reset_token) {
            return std::unexpected(
                id_error(TransportErrorCode::PROTOCOL_VIOLATION, "NEW_CONNECTION_ID changed the CID in use"));
        }
        return {};
    }

    std::vector<std::uint64_t>& retire = space(PacketNumberSpace::Data).pending.retire_cids;
    const auto inserted =
        remote_ids_.insert_remote_id(IssuedId{frame.sequence, frame.id, frame.reset_token}, frame.retire_prior_to);
    if (std::holds_alternative<RemoteIdQueue::OverLimit>(inserted)) {
        return std::unexpected(id_error(TransportErrorCode::CONNECTION_ID_LIMIT_ERROR, ""));
    }
    if (std::holds_alternative<RemoteIdQueue::AlreadyRetired>(inserted)) {
        emit_trace(TraceLevel::Trace, kConnectionTarget, "discarding already-retired");
        if (retire.size() >= kMaxQueuedRetirements) {
            return std::unexpected(too_many_retirements());
        }
        retire.push_back(frame.sequence);
        return {};
    }
    if (const auto& moved = std::get<RemoteIdQueue::Accepted>(inserted).retired) {
        const auto& [range, token] = *moved;
        if (retire.size() + (range.end - range.start) > kMaxQueuedRetirements) {
            return std::unexpected(too_many_retirements());
        }
        for (std::uint64_t seq = range.start; seq < range.end; ++seq) {
            retire.push_back(seq);
        }
        queue_endpoint_event(StatelessResetTokenChanged{path_.remote, token});
        peer_reset_token_ = token;
    }
    // A server leaves the client's handshake id as soon as the client
    // offers another, so that the handshake id is not linkable to the rest
    // of the connection.
    if (side() == Side::Server && remote_ids_.active_sequence() == 0) {
        move_to_next_remote_id(path_.remote);
    }
    return {};
}

std::expected<void, TransportError> QuicConnection::take_retire_connection_id(Instant now, std::uint64_t sequence) {
    const std::uint64_t announced =
        peer_params_ ? peer_params_->active_connection_id_limit.value() : kDefaultActiveConnectionIdLimit;
    auto wanted = local_ids_.on_local_id_retired(sequence, std::min(announced, kMaxLocalIdLimit));
    if (!wanted) {
        return std::unexpected(std::move(wanted.error()));
    }
    queue_endpoint_event(LocalIdRetired{now, sequence, *wanted});
    return {};
}

void QuicConnection::take_path_challenge(std::uint64_t packet_number, std::uint64_t token,
                                         const asio::ip::udp::endpoint& remote) {
    path_responses_.queue_path_response(packet_number, token, remote);
    if (remote != path_.remote) {
        return;
    }
    // The challenge came on the path in use: the peer wants a non-probing
    // packet on it soon, so ask for one now rather than at the next ACK.
    SpaceState& highest = space(highest_space_);
    if (peer_supports_ack_frequency()) {
        highest.immediate_ack_pending = true;
    } else {
        highest.ping_pending = true;
    }
}

void QuicConnection::take_path_response(std::uint64_t token, const asio::ip::udp::endpoint& remote) {
    if (!path_.challenge || *path_.challenge != token || remote != path_.remote) {
        emit_trace(TraceLevel::Debug, kConnectionTarget, "ignoring invalid PATH_RESPONSE",
                   {{"token", hex_token(token)}});
        return;
    }
    emit_trace(TraceLevel::Trace, kConnectionTarget, "new path validated");
    timers_.stop(ConnectionTimer::PathValidation);
    path_.challenge.reset();
    path_.validated = true;
    if (previous_path_) {
        // Kept for a later fall-back, no longer probed.
        previous_path_->challenge.reset();
        previous_path_->challenge_pending = false;
    }
}

bool QuicConnection::move_to_next_remote_id(const asio::ip::udp::endpoint& remote) {
    auto next = remote_ids_.next_remote_id();
    if (!next) {
        return false;
    }
    const auto& [token, retired] = *next;
    std::vector<std::uint64_t>& retire = space(PacketNumberSpace::Data).pending.retire_cids;
    for (std::uint64_t seq = retired.start; seq < retired.end; ++seq) {
        retire.push_back(seq);
    }
    queue_endpoint_event(StatelessResetTokenChanged{remote, token});
    peer_reset_token_ = token;
    return true;
}

}  // namespace korvane::quic
