// Upload pacing of one registered local identity: the upload policies that
// relays assign it, one per relay connection, reduced to the most
// restrictive effective policy and handed to the identity's emission gate,
// whose credit bucket paces what the send paths emit. The arithmetic of
// upload credit belongs to the gate; this is only the aggregation and the
// hand-over.
//
// Created with the identity; the relay bandwidth assignment installer sets
// each relay connection's policy through the `BandwidthPacer` interface,
// with the connection's budget id as the source key. The aggregation lock
// is held while the gate's lock is taken, always in that order.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/client/pacing_sources/pacing_sources.hpp"
#include "relay/circuit/bandwidth_update.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"

namespace korvane::corvat::client {

// The effective upload policy as the file-transfer windows read it.
struct UploadPacingPolicy {
    std::optional<std::uint64_t> bytes_per_second;  // absent while inactive
    std::uint32_t work_quantum_bytes = 0;           // 0 while inactive
    friend bool operator==(const UploadPacingPolicy&, const UploadPacingPolicy&) = default;
};

class UploadPacing final : public relay::circuit::BandwidthPacer {
public:
    explicit UploadPacing(std::shared_ptr<platform::runtime::Clock> clock);
    UploadPacing(const UploadPacing&) = delete;
    UploadPacing& operator=(const UploadPacing&) = delete;

    // `apply_upload_bandwidth_policy` for the relay connection `source`.
    void apply_bandwidth_policy(std::uint64_t source, const std::optional<PacerPolicy>& policy) override;

    // Shared with the send paths, which wait on it for upload credit.
    const relay::transport::EmissionGate& emission_gate() const { return gate_; }
    // A random version-4 UUID in its 36-character form, naming this pacing
    // in diagnostics only.
    const std::string& budget_id() const { return budget_id_; }
    UploadPacingPolicy effective_policy() const;
    std::uint64_t policy_revision() const;

private:
    friend void apply_upload_bandwidth_policy(UploadPacing&, std::uint64_t, const std::optional<PacerPolicy>&);

    const relay::transport::EmissionGate gate_;
    const std::string budget_id_;
    mutable std::mutex lock_;
    PacingSources sources_;  // guarded by lock_
};

// No source, an inactive policy and a fresh emission gate on `clock`.
std::shared_ptr<UploadPacing> new_upload_pacing(std::shared_ptr<platform::runtime::Clock> clock);
std::shared_ptr<UploadPacing> new_upload_pacing();

// Installs, replaces or (with none) removes one source's policy. When the
// effective policy changes, the gate gets (active, rate, work quantum), the
// quantum 0 while inactive, and one INFO line is logged.
void apply_upload_bandwidth_policy(UploadPacing& pacing, std::uint64_t source,
                                   const std::optional<PacerPolicy>& policy);

}  // namespace korvane::corvat::client
