// The mesh engine's store of VPN admission attempts that wait for their
// answer (`AdmissionEvidence`): an attempt is noted once its admission
// message went out over a circuit, settled when the peer's admission
// response arrives, and dropped by the sweeper when it waited longer than
// 30 s or the relay client no longer tracks a route to the peer. Every step
// is mirrored into the relay client's route attempt accounting
// (`AdmissionLedger`), which is where the outcomes show; nothing of the
// service waits for the store.
//
// The service reaches the store through its recorder
// (`AdmissionEvidenceRecorder`): a bounded queue drained by a task of the
// engine, so a caller on the packet path never waits and never fails; a
// full queue logs "VPN admission evidence not recorded".
//
// At most one attempt is pending at once (capacity 1); a newer attempt to
// the same peer replaces the older one. Notes, settlements and the sweeper
// may run on different tasks at once: the attempts are a sharded map and
// `changed` wakes the sweeper after every note and settlement.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/collections/sharded_map.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::mesh_vpn::mesh {

inline constexpr std::string_view kEvidenceLogTarget = "mesh_vpn::mesh::evidence";
inline constexpr std::uint64_t kAdmissionEvidenceCapacity = 1;
inline constexpr std::chrono::seconds kAdmissionEvidenceLifetime{30};
inline constexpr std::size_t kAdmissionRecorderCapacity = 64;
inline constexpr std::string_view kEvidenceNotRecordedText = "VPN admission evidence not recorded";
inline constexpr std::string_view kEvidenceCapacityText = "route attempt ledger capacity is exhausted";
inline constexpr std::string_view kRecorderFullText = "admission evidence queue is full";

using Bytes = std::vector<std::uint8_t>;

// The relay client's route attempt accounting as the store uses it. Peers
// and identities are identity texts; the receipt is what the circuit-only
// send returned for the admission message.
class AdmissionLedger {
public:
    virtual ~AdmissionLedger() = default;
    virtual void register_attempt(const Bytes& receipt, std::string_view peer, platform::runtime::Instant started) = 0;
    virtual void release_attempt(std::string_view peer, const Bytes& receipt, platform::runtime::Instant started) = 0;
    virtual void settle_attempt(const Bytes& receipt, std::string_view peer, platform::runtime::Instant started,
                                platform::runtime::Instant answered, bool ledger_flag) = 0;
    // Whether a route from `local` to `peer` is still tracked.
    virtual bool route_tracked(std::string_view local, std::string_view peer) const = 0;
};

// The network manager's accounting: the receipt names the circuit that
// carried the admission message, whose health record holds the send; the
// ledger flag lets the answer serve as a round-trip sample; a route is
// tracked while route selection finds a circuit to the peer. A manager that
// is gone tracks nothing.
std::shared_ptr<AdmissionLedger> network_admission_ledger(std::weak_ptr<corvat::network::NetworkManager> manager);

struct AdmissionAttempt {
    Bytes receipt;
    std::string local_identity;
    std::string peer;
    platform::runtime::Instant started{};
    bool ledger_flag = false;
};

// Why the sweeper dropped an attempt.
enum class StaleAttempt : std::uint8_t { Expired, RouteLost };
std::string_view to_string(StaleAttempt stale);

class AdmissionEvidence {
public:
    // Use `new_admission_evidence`.
    AdmissionEvidence(std::shared_ptr<AdmissionLedger> ledger, std::string local_identity,
                      std::shared_ptr<platform::runtime::Clock> clock);

    const std::string& local_identity() const { return local_identity_; }
    std::uint64_t capacity() const { return kAdmissionEvidenceCapacity; }
    platform::runtime::Duration lifetime() const { return kAdmissionEvidenceLifetime; }
    std::size_t pending() const { return attempts_.size(); }
    std::optional<AdmissionAttempt> attempt_for(std::string_view peer) const;

private:
    friend bool insert_admission_evidence(AdmissionEvidence&, std::string, AdmissionAttempt);
    friend void record_admission_evidence(AdmissionEvidence&, std::string_view);
    friend platform::runtime::Task<void> run_admission_evidence_sweeper(std::shared_ptr<AdmissionEvidence>,
                                                                        platform::runtime::CancellationToken);
    friend std::optional<platform::runtime::Instant> next_evidence_deadline(const AdmissionEvidence&);
    friend void sweep_admission_evidence(AdmissionEvidence&);

    const std::string local_identity_;
    const std::shared_ptr<AdmissionLedger> ledger_;
    const std::shared_ptr<platform::runtime::Clock> clock_;
    platform::collections::ShardedMap<std::string, AdmissionAttempt> attempts_;
    platform::runtime::Notify changed_;
};

std::shared_ptr<AdmissionEvidence> new_admission_evidence(std::shared_ptr<AdmissionLedger> ledger,
                                                          std::string local_identity,
                                                          std::shared_ptr<platform::runtime::Clock> clock);

// Stores `attempt` under `key` and answers whether it was NOT stored. A key
// already held has its attempt replaced: the replaced attempt's send is
// released on the ledger and the new one's registered. A new key while the
// store holds its capacity of keys (summed shard by shard, so concurrent
// inserts may pass it by the number of callers minus one) is refused and
// nothing reaches the ledger.
bool insert_admission_evidence(AdmissionEvidence& store, std::string key, AdmissionAttempt attempt);

// The earliest instant at which one of the ledger entries started at
// `started` expires after `lifetime`; none for no entries.
std::optional<platform::runtime::Instant> earliest_ledger_expiry(const std::vector<platform::runtime::Instant>& started,
                                                                 platform::runtime::Duration lifetime);

// Keeps the attempt (replacing an older one to the same peer) unless an
// attempt to another peer is pending, which logs "VPN admission evidence
// not recorded" and keeps nothing.
void note_admission_attempt(AdmissionEvidence& store, std::string_view peer, Bytes receipt,
                            platform::runtime::Instant started, bool ledger_flag);
// An admission response from `peer` arrived: its attempt is settled. Nothing
// pending for `peer` changes nothing and logs nothing.
void record_admission_evidence(AdmissionEvidence& store, std::string_view peer);

// The earliest start plus the lifetime; none while nothing is pending.
std::optional<platform::runtime::Instant> next_evidence_deadline(const AdmissionEvidence& store);
// Drops every attempt that waited more than the lifetime (an attempt of
// exactly the lifetime stays) or whose route is no longer tracked, logging
// DEBUG "VPN admission attempt settled without response" with `stale`.
void sweep_admission_evidence(AdmissionEvidence& store);

// Sweeps whenever the earliest deadline passes, until `cancellation` fires.
platform::runtime::Task<void> run_admission_evidence_sweeper(std::shared_ptr<AdmissionEvidence> store,
                                                             platform::runtime::CancellationToken cancellation);

// What the service hands the recorder.
struct NotedAdmission {
    std::string peer;
    Bytes receipt;
    platform::runtime::Instant started{};
    bool first_attempt = false;
};
struct AdmissionResponse {
    std::string peer;
};
using AdmissionEvidenceRecord = std::variant<NotedAdmission, AdmissionResponse>;

class AdmissionEvidenceRecorder {
public:
    explicit AdmissionEvidenceRecorder(platform::runtime::mpsc::Sender<AdmissionEvidenceRecord> queue)
        : queue_(std::move(queue)) {}

    // Never waits and never fails: a refused record is logged.
    void queue(AdmissionEvidenceRecord record);

private:
    platform::runtime::mpsc::Sender<AdmissionEvidenceRecord> queue_;
};

struct AdmissionRecorderParts {
    std::shared_ptr<AdmissionEvidenceRecorder> recorder;
    platform::runtime::mpsc::Receiver<AdmissionEvidenceRecord> records;
};
// A recorder with a queue of 64 records.
AdmissionRecorderParts new_admission_evidence_recorder();

// Queues a sent admission attempt.
void queue_admission_evidence(AdmissionEvidenceRecorder& recorder, std::string_view peer, Bytes receipt,
                              platform::runtime::Instant started, bool first_attempt);
// Queues an admission response from `peer`.
void queue_admission_response(AdmissionEvidenceRecorder& recorder, std::string_view peer);

// Applies each queued record to the store, in order, until `cancellation`
// fires or every recorder is gone.
platform::runtime::Task<void> run_admission_evidence_recorder(
    platform::runtime::mpsc::Receiver<AdmissionEvidenceRecord> records, std::shared_ptr<AdmissionEvidence> store,
    platform::runtime::CancellationToken cancellation);

}  // namespace korvane::mesh_vpn::mesh
