#include "relay/circuit/verification_store.hpp"

#include "relay/circuit/circuit_queries.hpp"
#include "relay/circuit/eligibility.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/identity_key.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;

// A path round trip moves only by more than the largest of a quarter of the
// old one, four variances and this.
constexpr Duration kMinLatencyChange = 5ms;

std::optional<Duration> as_duration(std::optional<unsigned __int128> micros) {
    constexpr auto limit = static_cast<unsigned __int128>(std::chrono::microseconds::max().count() / 1000);
    if (!micros || *micros > limit) return std::nullopt;
    return std::chrono::microseconds(static_cast<std::int64_t>(*micros));
}

// Whether the smoothed round trip `srtt` (variance `rttvar`) replaces the
// stored path round trip.
bool significant_change(std::optional<Duration> stored, Duration srtt, Duration rttvar) {
    if (!stored) return true;
    const Duration difference = srtt > *stored ? srtt - *stored : *stored - srtt;
    return difference > std::max({*stored / 4, saturating_mul(rttvar, 4), kMinLatencyChange});
}

void append_length_prefixed(crypto::Blake3Hasher& hasher, std::string_view text) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t n = text.size();
    for (auto& byte : length) {
        byte = static_cast<std::uint8_t>(n & 0xFF);
        n >>= 8;
    }
    hasher.update(length);
    hasher.update(text);
}

}  // namespace

bool reserve_circuit_verification(CircuitManager& manager, std::string_view id) {
    const std::lock_guard insertion(manager.insertion_lock);
    return manager.verification_reservations.insert(CircuitId(id));
}

std::optional<std::uint64_t> circuit_revision(CircuitManager& manager, std::string_view id) {
    std::optional<std::uint64_t> revision;
    manager.circuits.visit(id, [&](const CircuitRecord& record) {
        if (record.retired) return;
        // Read in place when the entry is there: no key is copied and no
        // shard is locked for writing, as every send slot asks.
        revision = manager.circuit_revisions.get(id);
        if (!revision)
            revision = manager.circuit_revisions.upsert(CircuitId(id), [](std::uint64_t& value) { return value; });
    });
    return revision;
}

bool store_verified_circuit(CircuitManager& manager, std::string_view id, std::string_view verifying_identity,
                            std::uint64_t expected_revision, unsigned __int128 round_trip_us) {
    bool current = false;
    bool new_identity = false;
    std::optional<Duration> stored;
    std::vector<dht::NodeRecord> path;
    manager.circuits.visit(id, [&](const CircuitRecord& record) {
        manager.circuit_revisions.visit(id, [&](std::uint64_t revision) {
            if (revision != expected_revision || record.retired) return;
            current = true;
            stored = as_duration(record.latency_us);
            new_identity = record.verified_targets->insert(std::string(verifying_identity));
            path = record.path;
        });
    });
    if (!current) return false;
    if (new_identity) manager.verified_circuit_count.fetch_add(1, std::memory_order_acq_rel);

    const Instant now = manager.clock->now();
    const auto sample = static_cast<std::uint64_t>(
        std::min<unsigned __int128>(round_trip_us, std::numeric_limits<std::uint64_t>::max()));
    const bool health_changed = record_circuit_verified(manager, id, sample, now);

    std::optional<Duration> new_latency;
    manager.circuit_health.modify(id, [&](CircuitHealth& health) {
        // record_circuit_verified fed a sample: rttvar holds a value.
        const Duration srtt = health.rtt.srtt;
        const Duration rttvar = health.rtt.rttvar.value_or(Duration::zero());
        if (significant_change(stored, srtt, rttvar)) {
            health.path_rtt = srtt;
            new_latency = srtt;
        } else if (!health.path_rtt) {
            health.path_rtt = stored;
        }
    });
    bool latency_written = false;
    if (new_latency) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*new_latency).count();
        latency_written = manager.circuits.modify(
            id, [&](CircuitRecord& record) { record.latency_us = static_cast<unsigned __int128>(micros); });
    }
    if (latency_written || new_identity) manager.quality_generation.fetch_add(1, std::memory_order_acq_rel);

    // Targets that another circuit suspects move here when this circuit can
    // carry them.
    bool held = false;
    if (!path.empty()) {
        CircuitRecord candidate;
        manager.circuits.visit(id, [&](const CircuitRecord& record) { candidate = record; });
        for (const SuspectTargetClaim& claim : foreign_suspect_targets(manager, id)) {
            const std::vector<std::string> attachment = target_attachment_relays(manager, claim.target);
            if (check_circuit_usable(manager, candidate, path.front().identity, claim.target, attachment) !=
                RouteIneligibility::Eligible)
                continue;
            if (hold_target_on_circuit(manager, claim.circuit_id, claim.target, now)) held = true;
        }
    }

    if (health_changed || held) {
        manager.quality_generation.fetch_add(1, std::memory_order_acq_rel);
        manager.reverify_notify.notify_one();
    } else if (new_identity) {
        manager.reverify_notify.notify_one();
    }
    return true;
}

std::optional<RelayDifficulty> lookup_target_attachment(const CircuitManager& manager, std::string_view relay,
                                                        std::string_view identity) {
    if (const auto bytes = crypto::decode_identity_key_bytes(identity)) {
        if (const auto adopted = manager.relay_assignments.entry(relay, *bytes); adopted && adopted->work_quantum != 0)
            return RelayDifficulty{.work_quantum = adopted->work_quantum, .difficulty = adopted->difficulty};
    }
    return manager.relay_difficulty_policies.lookup(relay);
}

std::array<std::uint8_t, 32> circuit_endpoint_proof(const EndpointProofRequest& request,
                                                    std::span<const std::uint8_t, 32> block_digest) {
    crypto::Blake3Hasher hasher;
    hasher.update(crypto::labels::kCircuitEndpointProof);
    hasher.update(block_digest);
    hasher.update(request.challenge);
    append_length_prefixed(hasher, request.circuit_id);
    append_length_prefixed(hasher, request.endpoint);
    return hasher.finalize();
}

}  // namespace korvane::relay::circuit
