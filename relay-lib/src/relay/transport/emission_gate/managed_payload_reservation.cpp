/*
 * Keeps a managed payload's reservation usable until a sender takes it out. The reserve operation
 * first tries the path without a wait, then either replaces a missing or outdated reservation and
 * looks again, or trades a valid but small one for a larger. The slot is emptied before each wait,
 * so a failed or dropped acquisition leaves it empty while the recorded size stays, and a later
 * call can acquire from that size.
 */
#include "relay/transport/emission_gate/managed_payload_reservation.hpp"

#include "relay/metrics/measure_send_phase.hpp"

#include <utility>

namespace korvane::relay::transport {

namespace rt = platform::runtime;
using metrics::SendPathKind;
using metrics::SendPhase;

// `waited_` reads the member `reservation_`, not the parameter, which has been moved from by then;
// this relies on `reservation_` being declared before `waited_`.
ManagedPayloadReservation::ManagedPayloadReservation(EmissionGate gate, EmissionDeadline deadline,
                                                     std::uint64_t reserved_bytes,
                                                     std::optional<EmissionReservation> reservation,
                                                     metrics::RelayMetrics& metrics)
    : deadline_(deadline),
      reservation_(std::move(reservation)),
      gate_(std::move(gate)),
      reserved_bytes_(reserved_bytes),
      waited_(reservation_ && reservation_->waited()),
      metrics_(&metrics) {}

// A moved-from record keeps no reservation, so it cannot hand one out twice.
ManagedPayloadReservation::ManagedPayloadReservation(ManagedPayloadReservation&& other) noexcept
    : deadline_(other.deadline_),
      reservation_(std::exchange(other.reservation_, std::nullopt)),
      gate_(other.gate_),
      reserved_bytes_(other.reserved_bytes_),
      waited_(other.waited_),
      metrics_(other.metrics_) {}

ManagedPayloadReservation& ManagedPayloadReservation::operator=(ManagedPayloadReservation&& other) noexcept {
    if (this != &other) {
        deadline_ = other.deadline_;
        // A plain move would leave the source's optional engaged around a reservation that holds
        // nothing; the exchange makes it visibly empty.
        reservation_ = std::exchange(other.reservation_, std::nullopt);
        gate_ = other.gate_;
        reserved_bytes_ = other.reserved_bytes_;
        waited_ = other.waited_;
        metrics_ = other.metrics_;
    }
    return *this;
}

rt::Task<std::expected<EmissionReservation, AnyError>> acquire_managed_emission_reservation(EmissionGate gate,
                                                                                            std::uint64_t bytes,
                                                                                            EmissionDeadline deadline) {
    // The `false` is `patient`: under an enforced zero rate the request is refused at once instead
    // of waiting for a policy change.
    return acquire_emission_reservation(std::move(gate), bytes, deadline, false);
}

rt::Task<std::expected<EmissionReservation, AnyError>> reacquire_emission_reservation(EmissionReservation prior,
                                                                                      std::uint64_t bytes,
                                                                                      EmissionDeadline deadline) {
    if (prior.started()) co_return std::unexpected(AnyError(EmissionGateError::StartedReservationCannotBeResized));
    // The gate handle is copied out before `prior` is moved from, since a moved-away reservation
    // holds nothing.
    EmissionGate gate = prior.gate();
    std::optional<EmissionReservation> replaced(std::move(prior));
    // Passing the old reservation along matters near the byte window: growing 600,000 bytes to
    // 700,000 while holding both would need 1,300,000, above the bound of 1,049,088.
    co_return co_await acquire_emission_reservation(std::move(gate), bytes, deadline, false, std::move(replaced));
}

// An empty result means a wait is needed, while an error inside the result is final. With 1,000
// bytes reserved, a need of 1,000 returns success without a resize, 600 shrinks the reservation,
// and 1,400 gives an empty result.
std::optional<std::expected<void, AnyError>> try_reserve_managed_payload_emission(ManagedPayloadReservation& record,
                                                                                  std::uint64_t needed_bytes) {
    if (!record.reservation_ || emission_policy_changed(*record.reservation_)) return std::nullopt;
    if (needed_bytes > record.reserved_bytes_) return std::nullopt;
    if (needed_bytes == record.reserved_bytes_) return std::expected<void, AnyError>();
    auto shrunk = resize_emission_reservation(*record.reservation_, needed_bytes);
    if (!shrunk) return std::unexpected(std::move(shrunk.error()));
    // Updated only after the resize succeeded, so the recorded size keeps matching the reservation
    // when it fails.
    record.reserved_bytes_ = needed_bytes;
    return std::expected<void, AnyError>();
}

rt::Task<std::expected<void, AnyError>> reserve_managed_payload_emission(ManagedPayloadReservation& record,
                                                                         std::uint64_t needed_bytes) {
    metrics::RelayMetrics& grid = *record.metrics_;
    for (;;) {
        // A valid reservation that covers the bytes is kept or shrunk.
        if (auto now = try_reserve_managed_payload_emission(record, needed_bytes)) co_return std::move(*now);

        // A reservation from before a policy change is released and acquired
        // again for the size it covered, then looked at again.
        if (!record.reservation_ || emission_policy_changed(*record.reservation_)) {
            // Released before the new request is made, because a charged reservation counts in the
            // gate's `outstanding` until then and would take window from its own replacement.
            record.reservation_.reset();
            auto acquisition =
                acquire_managed_emission_reservation(record.gate_, record.reserved_bytes_, record.deadline_);
            auto acquired = co_await metrics::measure_send_phase(grid, SendPathKind::ManagedReservedTransport,
                                                                 SendPhase::UploadPacing, std::move(acquisition));
            if (!acquired) co_return std::unexpected(std::move(acquired.error()));
            // Once true it stays true: a later grant without queueing does not erase an earlier
            // wait.
            record.waited_ = record.waited_ || acquired->waited();
            record.reservation_.emplace(std::move(*acquired));
            // The next pass fits the size and checks the policy again, as it may have changed
            // during the wait. With 1,000 bytes recorded and 600 needed, it shrinks the new
            // reservation; with 1,400 needed, it goes on to grow it.
            continue;
        }

        // A valid one too small grows, handing its credit back first.
        EmissionReservation prior = std::move(*record.reservation_);
        record.reservation_.reset();
        auto regrant = reacquire_emission_reservation(std::move(prior), needed_bytes, record.deadline_);
        auto grown = co_await metrics::measure_send_phase(grid, SendPathKind::ManagedReservedTransport,
                                                          SendPhase::UploadPacing, std::move(regrant));
        // The smaller reservation is already gone here, so a refused growth leaves the payload
        // with none.
        if (!grown) co_return std::unexpected(std::move(grown.error()));
        record.waited_ = record.waited_ || grown->waited();
        record.reserved_bytes_ = needed_bytes;
        record.reservation_.emplace(std::move(*grown));
        co_return std::expected<void, AnyError>();
    }
}

// Does not check the policy; a change since the reservation was made valid shows up when it is
// started.
std::expected<EmissionReservation, AnyError> take_managed_reservation(ManagedPayloadReservation record) {
    if (!record.reservation_) return std::unexpected(AnyError(EmissionGateError::ManagedReservationUnavailable));
    return std::move(*record.reservation_);
}

}  // namespace korvane::relay::transport
