// The emission state of a managed payload: a signed session payload that the
// client library prepares ahead of sending and carries until a sender
// writes it. Before the payload goes to a sender, its reservation is made
// valid under the current emission policy and sized to exactly the bytes
// that will be written (re-acquired, grown or shrunk); the sender then takes
// it out, starts it and writes. Each acquisition is timed in the send-phase
// grid (managed reserved transport, upload pacing).
#pragma once

#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace korvane::relay::transport {

class ManagedPayloadReservation;

// Makes the record hold a reservation valid under the current policy that
// covers exactly `needed_bytes`. The record is borrowed for change and must
// outlive the operation. The caller bounds it by the payload's signed
// deadline; dropping it at any wait leaves the slot empty or with its
// previous reservation (a queued acquisition is withdrawn).
platform::runtime::Task<std::expected<void, AnyError>> reserve_managed_payload_emission(
    ManagedPayloadReservation& record, std::uint64_t needed_bytes);

// The same where it needs no wait: the outcome when the record's
// reservation is still valid under the current policy and covers at least
// `needed_bytes` (kept, or shrunk to exactly them), else nothing, with the
// record as it was.
std::optional<std::expected<void, AnyError>> try_reserve_managed_payload_emission(ManagedPayloadReservation& record,
                                                                                  std::uint64_t needed_bytes);

// Consumes the record and hands out its reservation, or "managed payload
// reservation is unavailable" when its slot is empty.
std::expected<EmissionReservation, AnyError> take_managed_reservation(ManagedPayloadReservation record);

class ManagedPayloadReservation {
public:
    // `reserved_bytes`: what `reservation` covers, or what the first
    // acquisition is to cover when the slot starts empty.
    ManagedPayloadReservation(EmissionGate gate, EmissionDeadline deadline, std::uint64_t reserved_bytes,
                              std::optional<EmissionReservation> reservation = std::nullopt,
                              metrics::RelayMetrics& metrics = metrics::relay_metrics());
    ManagedPayloadReservation(ManagedPayloadReservation&& other) noexcept;
    ManagedPayloadReservation& operator=(ManagedPayloadReservation&& other) noexcept;
    ManagedPayloadReservation(const ManagedPayloadReservation&) = delete;
    ManagedPayloadReservation& operator=(const ManagedPayloadReservation&) = delete;
    ~ManagedPayloadReservation() = default;

    const EmissionDeadline& deadline() const { return deadline_; }
    const std::optional<EmissionReservation>& reservation() const { return reservation_; }
    const EmissionGate& gate() const { return gate_; }
    std::uint64_t reserved_bytes() const { return reserved_bytes_; }
    // Whether any reservation granted for this payload waited in the queue.
    bool waited() const { return waited_; }

private:
    friend platform::runtime::Task<std::expected<void, AnyError>> reserve_managed_payload_emission(
        ManagedPayloadReservation& record, std::uint64_t needed_bytes);
    friend std::optional<std::expected<void, AnyError>> try_reserve_managed_payload_emission(
        ManagedPayloadReservation& record, std::uint64_t needed_bytes);
    friend std::expected<EmissionReservation, AnyError> take_managed_reservation(ManagedPayloadReservation record);

    EmissionDeadline deadline_;
    std::optional<EmissionReservation> reservation_;
    EmissionGate gate_;
    std::uint64_t reserved_bytes_;
    bool waited_;
    metrics::RelayMetrics* metrics_;
};

// A new reservation on `gate` for a managed payload: not patient, replacing
// nothing.
platform::runtime::Task<std::expected<EmissionReservation, AnyError>> acquire_managed_emission_reservation(
    EmissionGate gate, std::uint64_t bytes, EmissionDeadline deadline);

// Grows a held reservation to `bytes` on its own gate: its credit is handed
// back before the larger request is judged. A started reservation is
// released and refused with "started emission reservation cannot be resized".
platform::runtime::Task<std::expected<EmissionReservation, AnyError>> reacquire_emission_reservation(
    EmissionReservation prior, std::uint64_t bytes, EmissionDeadline deadline);

}  // namespace korvane::relay::transport
