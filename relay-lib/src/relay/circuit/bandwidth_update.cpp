#include "relay/circuit/bandwidth_update.hpp"

#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/pow/proof.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/signed_envelope_verification.hpp"

namespace korvane::relay::circuit {

namespace {

using Kind = BandwidthUpdateError::Kind;

std::unexpected<BandwidthUpdateError> refuse(Kind kind, std::string text = {}) {
    return std::unexpected(BandwidthUpdateError{kind, std::move(text)});
}

std::optional<std::string> relay_identity_of(const RelayChannelBandwidth& channel) {
    return channel.relay_identity ? read_relay_identity(*channel.relay_identity) : std::nullopt;
}

// The relay's terms for this channel are void: no difficulty, no limit.
void lift_relay_terms(RelayChannelBandwidth& channel, std::string_view relay) {
    channel.difficulty_table.remove(relay);
    channel.installed.reset();
    channel.upload.apply_bandwidth_policy(channel.budget_id, std::nullopt);
    channel.download.apply_bandwidth_policy(channel.budget_id, std::nullopt);
}

}  // namespace

std::optional<std::string> read_relay_identity(const RelayIdentityCell& cell) {
    const std::shared_lock guard(cell.lock);
    return cell.identity;
}

std::string BandwidthUpdateError::message() const {
    switch (kind) {
        case Kind::RelayIdentityLockPoisoned: return "relay identity lock poisoned";
        case Kind::RelayIdentityUnavailable: return "relay identity is unavailable";
        case Kind::AssignmentLockPoisoned: return "relay bandwidth assignment lock poisoned";
        case Kind::BlockIdentityOrRoute: return "relay bandwidth assignment block identity or route is invalid";
        case Kind::UpdateOriginOrTarget: return "relay bandwidth update origin or target is invalid";
        case Kind::UpdateProofIdentityOrTimestamp:
            return "relay bandwidth update proof, identity or timestamp is invalid";
        case Kind::Adoption:
        case Kind::Install:
        case Kind::Envelope:
        case Kind::Block:
        case Kind::PowPolicy:
        case Kind::Assignment: return text;
    }
    return text;
}

std::expected<void, BandwidthUpdateError> apply_relay_bandwidth_assignment(RelayChannelBandwidth& channel,
                                                                           const api::BandwidthAssignmentRecord& record,
                                                                           const wire::Block& carrier) {
    const auto relay = relay_identity_of(channel);
    if (!relay) {
        return refuse(Kind::RelayIdentityUnavailable);
    }
    if (carrier.pub_key != *relay || !carrier.route.empty()) {
        return refuse(Kind::BlockIdentityOrRoute);
    }
    // Generation check, store and pacer update form one step per channel.
    const std::lock_guard guard(channel.state_lock);
    const auto adopted =
        channel.assignments.check_assignment_generation(*relay, channel.local_key, channel.epoch, record);
    if (!adopted) {
        const bool stale = std::holds_alternative<AssignmentAdoptionError::Stale>(adopted.error().kind);
        if (!stale) {
            lift_relay_terms(channel, *relay);
        }
        return refuse(Kind::Adoption, to_string(adopted.error()));
    }
    if (*adopted == AdoptionOutcome::IgnoredSuperseded) {
        return {};
    }
    if (auto installed =
            install_assigned_difficulty(channel.difficulty_table, *relay, record.difficulty, record.work_quantum_bytes);
        !installed) {
        // Nothing may stay adopted that this channel could not install.
        channel.assignments.release_identity_assignment(*relay, channel.local_key, channel.epoch);
        lift_relay_terms(channel, *relay);
        return refuse(Kind::Install, installed.error().message());
    }
    channel.installed = record;
    const auto policy = [&](std::uint64_t rate) {
        return record.cooperative_pacing ? std::optional(PacerPolicy{rate, record.work_quantum_bytes}) : std::nullopt;
    };
    channel.upload.apply_bandwidth_policy(channel.budget_id, policy(record.upload_bytes_per_second));
    channel.download.apply_bandwidth_policy(channel.budget_id, policy(record.download_bytes_per_second));
    return {};
}

std::expected<void, BandwidthUpdateError> clear_relay_bandwidth_assignment(RelayChannelBandwidth& channel) {
    const auto relay = relay_identity_of(channel);
    if (!relay) {
        return refuse(Kind::RelayIdentityUnavailable);
    }
    const std::lock_guard guard(channel.state_lock);
    channel.installed.reset();
    channel.assignments.release_identity_assignment(*relay, channel.local_key, channel.epoch);
    channel.upload.apply_bandwidth_policy(channel.budget_id, std::nullopt);
    channel.download.apply_bandwidth_policy(channel.budget_id, std::nullopt);
    // A newer connection to the relay already speaks for this identity.
    if (auto baseline = channel.assignments.register_assignment_baseline(*relay, channel.local_key, channel.epoch);
        !baseline && !std::holds_alternative<AssignmentAdoptionError::Superseded>(baseline.error().kind)) {
        return refuse(Kind::Adoption, to_string(baseline.error()));
    }
    return {};
}

std::expected<void, BandwidthUpdateError> apply_relay_bandwidth_update(RelayChannelBandwidth& channel,
                                                                       std::span<const std::uint8_t> envelope_bytes) {
    const auto verified = wire::verify_signed_envelope(envelope_bytes);
    if (!verified) {
        return refuse(Kind::Envelope, wire::message(verified.error()));
    }
    const auto& envelope = verified->envelope;
    const auto relay = relay_identity_of(channel);
    if (!relay || envelope.cmd != protocol::kBandwidthUpdateCommand || envelope.pub_key != *relay ||
        envelope.target != std::optional<std::string_view>(channel.local_text) || envelope.ttl ||
        envelope.circuit_hop || envelope.circuit_proof) {
        return refuse(Kind::UpdateOriginOrTarget);
    }
    auto block = wire::Block::from_bytes(envelope.data);
    if (!block) {
        return refuse(Kind::Block, block.error());
    }
    if (!pow::verify_proof_of_work(wire::block_pow_challenge(*block), block->difficulty, block->nonce) ||
        !signed_timestamp_in_tolerance(block->timestamp) || block->pub_key != envelope.pub_key) {
        return refuse(Kind::UpdateProofIdentityOrTimestamp);
    }
    if (!channel.pow_policy) {
        return refuse(Kind::PowPolicy, pow::message(channel.pow_policy.error()));
    }
    if (auto claimed = pow::check_claimed_difficulty(*channel.pow_policy, protocol::kBandwidthUpdateCommand,
                                                     pow::HandshakeRole::NoRole, std::nullopt, block->difficulty);
        !claimed) {
        return refuse(Kind::PowPolicy, pow::message(claimed.error()));
    }
    const auto record = api::read_bandwidth_assignment(block->data);
    if (!record) {
        return refuse(Kind::Assignment, to_string(record.error()));
    }
    return apply_relay_bandwidth_assignment(channel, *record, *block);
}

}  // namespace korvane::relay::circuit
