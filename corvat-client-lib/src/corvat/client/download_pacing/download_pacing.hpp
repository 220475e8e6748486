// Download pacing of one registered local identity: what the client accepts
// from relays is held to the most restrictive bandwidth assignment in force.
// Every authenticated session packet and every mailbox delivery asks for
// credit for its wire length before it is handed on. Credit fills at the
// effective rate, up to one second of it but never beyond the largest
// payload (or the request in hand, when that is larger); a request that
// cannot be served at once waits in the deadline queue until its credit is
// due, the policy changes or its own deadline passes.
//
// Created with the identity; the relay bandwidth assignment installer sets
// each relay connection's policy through the `BandwidthPacer` interface,
// with the connection's budget id as the source key, and every waiting
// packet holds a reference. Credit is kept in 10^-9-byte units in 128 bits
// and saturates; instants come from the clock given at creation.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/watch.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/client/download_pacing/download_pacing_error.hpp"
#include "corvat/client/download_pacing/pacing_deadline_queue.hpp"
#include "corvat/client/pacing_sources/pacing_sources.hpp"
#include "relay/circuit/bandwidth_update.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"

namespace korvane::corvat::client {

using PacingUnits = relay::transport::EmissionUnits;

struct DownloadAdmission {
    enum class Kind : std::uint8_t {
        Granted,    // credit was there and is debited
        Unpaced,    // no policy is active; nothing is debited
        ZeroRate,   // the active policy's rate is 0
        WaitUntil,  // the credit will be there at `ready`; nothing is debited
    };
    Kind kind = Kind::Granted;
    platform::runtime::Instant ready{};

    friend bool operator==(const DownloadAdmission&, const DownloadAdmission&) = default;
};

class DownloadPacing final : public relay::circuit::BandwidthPacer {
public:
    explicit DownloadPacing(std::shared_ptr<platform::runtime::Clock> clock);
    DownloadPacing(const DownloadPacing&) = delete;
    DownloadPacing& operator=(const DownloadPacing&) = delete;

    // `apply_download_bandwidth_policy` for the relay connection `source`.
    void apply_bandwidth_policy(std::uint64_t source, const std::optional<PacerPolicy>& policy) override;

    // A random version-4 UUID in its 36-character form, naming this pacing
    // in diagnostics only.
    const std::string& budget_id() const { return budget_id_; }
    platform::runtime::Clock& clock() const { return *clock_; }
    PacingDeadlineQueue& deadline_queue() const { return deadline_queue_; }
    // Follows the effective policy; the current one counts as seen.
    platform::runtime::watch::Receiver<EffectivePacingPolicy> subscribe_policy() const {
        return policy_watch_.subscribe();
    }

    struct View {
        PacingUnits credit = 0;
        platform::runtime::Instant last_refill;
        EffectivePacingPolicy effective;
        std::uint64_t policy_revision = 0;
        std::size_t sources = 0;
    };
    View view() const;

private:
    friend void apply_download_bandwidth_policy(DownloadPacing&, std::uint64_t, const std::optional<PacerPolicy>&);
    friend std::expected<DownloadAdmission, DownloadPacingError> try_admit_download(DownloadPacing&, std::uint64_t);

    const std::shared_ptr<platform::runtime::Clock> clock_;
    const std::string budget_id_;
    mutable std::mutex lock_;
    PacingUnits credit_ = 0;                  // guarded by lock_
    platform::runtime::Instant last_refill_;  // guarded by lock_
    PacingSources sources_;                   // guarded by lock_
    platform::runtime::watch::Sender<EffectivePacingPolicy> policy_watch_;
    mutable PacingDeadlineQueue deadline_queue_;
};

// No source, no policy, no credit, the last refill now.
std::shared_ptr<DownloadPacing> new_download_pacing(std::shared_ptr<platform::runtime::Clock> clock);
std::shared_ptr<DownloadPacing> new_download_pacing();

// Installs, replaces or (with none) removes one source's policy. When the
// effective policy changes: the credit is brought up to now at the old rate;
// a newly active policy, or one leaving a zero rate, starts with a full
// bucket, another change keeps the credit up to the new cap and an inactive
// one empties it; waiters hear of it and one INFO line is logged.
void apply_download_bandwidth_policy(DownloadPacing& pacing, std::uint64_t source,
                                     const std::optional<PacerPolicy>& policy);

// One request for `bytes` of credit; PacketTooLarge beyond 1,049,088 bytes,
// before anything is locked.
std::expected<DownloadAdmission, DownloadPacingError> try_admit_download(DownloadPacing& pacing, std::uint64_t bytes);

enum class DownloadWait : std::uint8_t { Admitted, Expired };

// Asks for credit until it is granted, through the deadline queue while the
// credit is due later and on the policy watch while the rate is 0; Expired
// once `deadline` has passed and the credit is still not there (no
// registration is left behind): credit due at the deadline itself is
// granted. Each wait is timed in the receive phase DownloadPacingWait.
platform::runtime::Task<std::expected<DownloadWait, DownloadPacingError>> await_download_admission(
    std::shared_ptr<DownloadPacing> pacing, std::uint64_t bytes, platform::runtime::Instant deadline);

}  // namespace korvane::corvat::client
