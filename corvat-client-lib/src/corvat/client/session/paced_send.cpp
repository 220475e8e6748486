#include "corvat/client/session/paced_send.hpp"

#include <atomic>
#include <chrono>
#include <utility>
#include <variant>

#include "corvat/client/session/session_packet_seal.hpp"
#include "corvat/client/session/session_send_error.hpp"
#include "corvat/network/connection/view_setup_sender.hpp"
#include "platform/runtime/pooled.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/send_slot_error.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/crypto/encryption_error.hpp"
#include "relay/metrics/measure_send_phase.hpp"
#include "relay/pow/difficulty_scaling.hpp"
#include "relay/pow/producer.hpp"
#include "relay/pow/rate_estimator.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/transport/send_errors.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::client {

namespace {

namespace rt = platform::runtime;
namespace circuit = relay::circuit;
namespace metrics = relay::metrics;
namespace pow = relay::pow;
namespace transport = relay::transport;
using metrics::PhaseOutcome;
using relay::AnyError;

// The difficulty every send starts from before the first relay's policy
// scales it: express mode, one zero bit.
constexpr pow::Difficulty kBaseDifficulty{
    .express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};

template <class T>
std::expected<T, AnyError> failure(AnyError error) {
    return std::unexpected(std::move(error));
}

AnyError payload_too_large() {
    return AnyError(relay::crypto::EncryptionError(relay::crypto::EncryptionError::Kind::PayloadTooLarge));
}

AnyError step_error(std::string text) {
    return AnyError(SessionStepError{std::move(text)});
}

pow::SolveDuration solve_duration(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return {};
    const auto whole = static_cast<std::uint64_t>(elapsed.count());
    return {whole / 1'000'000'000, static_cast<std::uint32_t>(whole % 1'000'000'000)};
}

std::chrono::nanoseconds elapsed_of(const metrics::ElapsedTime& elapsed) {
    return std::chrono::seconds(elapsed.seconds) + std::chrono::nanoseconds(elapsed.nanos);
}

// The slot and the packet's wire size over it.
struct SizedSlot {
    circuit::CircuitSendSlot slot;
    std::uint64_t wire_size = 0;
};

std::expected<SizedSlot, AnyError> sized_slot(circuit::CircuitManager& circuits, std::string_view circuit_id,
                                              std::string_view recipient, std::uint64_t payload_bytes,
                                              std::uint64_t owner_text_length) {
    auto slot = circuit::select_circuit_send_slot(circuits, circuit_id, recipient, kBaseDifficulty);
    if (!slot) return failure<SizedSlot>(step_error(circuit::to_string(slot.error())));
    auto size = circuit::build_session_envelope(*slot, payload_bytes, owner_text_length);
    if (!size) return failure<SizedSlot>(step_error(size.error().message()));
    return SizedSlot{std::move(*slot), *size};
}

// A seal this cheap runs on the sending task itself: an express proof of a
// few bits over up to 64 KiB (a file chunk is 48 KiB) takes some 40 µs,
// while as a job it waited for its permit, a blocking thread and the way
// back, which in a file transfer was 160 µs of the 200 µs a chunk's send
// took, one send after another. Larger payloads and harder proofs stay
// off the event loop, as jobs under the producer's budget.
constexpr std::size_t kInlineSealPayloadBytes = 64 * 1024;
constexpr std::uint8_t kInlineSealProofBits = 6;

bool seal_runs_inline(const pow::Difficulty& difficulty, std::size_t payload_bytes) {
    return difficulty.express && difficulty.n_bits <= kInlineSealProofBits && payload_bytes <= kInlineSealPayloadBytes;
}

std::expected<SealOutcome::Sealed, AnyError> sealed_envelope(SealOutcome& sealed) {
    if (auto* done = std::get_if<SealOutcome::Sealed>(&sealed.kind)) return std::move(*done);
    if (sealed.is<SealOutcome::RecipientMismatch>()) {
        return failure<SealOutcome::Sealed>(AnyError(SessionSendError::RecipientMismatch));
    }
    return failure<SealOutcome::Sealed>(AnyError(pow::PowProducerError::packaging(debug_form(sealed))));
}

// What a seal run as a job holds of its request, and its outcome: the
// sending task may stop waiting for the job (its send cancelled) while the
// job still runs on the blocking pool, so the job shares or owns every part
// the seal borrows.
struct HeldSealParts {
    std::shared_ptr<relay::session::AuthenticatedSession> session;
    std::shared_ptr<const relay::crypto::IdentityKey> sender;
    // Its target is the recipient the slot was taken for.
    circuit::CircuitSendSlot slot;
    std::shared_ptr<const std::vector<std::uint8_t>> payload;
    std::shared_ptr<rt::Clock> clock;
    // Written by the job; read once the job has ended.
    std::optional<SealOutcome> outcome{};

    SealRequest request() { return {*session, *sender, slot, slot.target.view(), *payload, *clock}; }
};

// The seal as one proof-of-work job: the job's outcome is the seal's.
rt::Task<std::expected<SealOutcome::Sealed, AnyError>> seal_under_producer(std::shared_ptr<HeldSealParts> parts) {
    pow::PowJob job = [parts](const std::atomic<bool>& cancel) -> std::expected<void, pow::MiningError> {
        parts->outcome = seal_session_packet(parts->request(), cancel);
        return {};
    };
    auto ran = co_await pow::run_pow_job(pow::producer_budget(), std::move(job));
    if (!ran) co_return failure<SealOutcome::Sealed>(AnyError(std::move(ran.error())));
    if (!parts->outcome) {
        co_return failure<SealOutcome::Sealed>(
            AnyError(pow::PowProducerError::packaging("the seal produced no outcome")));
    }
    co_return sealed_envelope(*parts->outcome);
}

// Steps 3 to 11 of the preparation: everything up to the seal.
struct Paced {
    std::optional<rt::SemaphorePermit> preparation_permit;
    ManagedPayloadPermit permit;
    SizedSlot sized;
    pow::Difficulty difficulty;
};

using Prepared = std::expected<PreparedSessionPacket, AnyError>;

// What a send holds across its waits: first the paced state, then the
// prepared packet that a seal run as a job hands back. One place for both
// keeps the send's frame within the runtime's recycled frames.
using SendState = std::variant<std::monostate, Paced, Prepared>;

// Verifies the session of a circuit that has none standing.
rt::Task<std::expected<void, AnyError>> verify_circuit(const network::connection::RelayIdentityView& client,
                                                       std::string_view circuit_id) {
    circuit::VerifyingIdentity verifying{client.identity, network::connection::view_setup_sender(client)};
    auto verifying_task =
        circuit::verify_circuit_session(client.circuits, std::move(verifying), circuit::CircuitId(circuit_id));
    auto verified = co_await std::move(verifying_task);
    if (!verified) co_return failure<void>(step_error(std::move(verified.error())));
    co_return std::expected<void, AnyError>{};
}

// After a grant that had to wait: the circuit may have moved on, so the
// slot is taken again and the permit fitted to its size.
rt::Task<std::expected<void, AnyError>> refit_after_wait(circuit::CircuitManager& circuits, std::string_view circuit_id,
                                                         std::string_view recipient, std::uint64_t payload_bytes,
                                                         std::uint64_t owner_length, ManagedPayloadPermit& permit,
                                                         SizedSlot& sized) {
    auto again = sized_slot(circuits, circuit_id, recipient, payload_bytes, owner_length);
    if (!again) co_return failure<void>(std::move(again.error()));
    sized = std::move(*again);
    co_return co_await transport::reserve_managed_payload_emission(permit, sized.wire_size);
}

// Steps 3 to 11 into `paced`. What lives across the waits is kept to the
// few values the steps need, and the rarer waits are coroutines of their
// own, so that this frame stays small enough for the runtime's recycled
// frames.
rt::Task<std::expected<void, AnyError>> prepare_and_pace(const network::connection::RelayIdentityView& client,
                                                         std::string_view circuit_id, std::string_view recipient,
                                                         std::uint64_t payload_bytes,
                                                         const relay::session::AuthenticatedSession& session,
                                                         metrics::RelayMetrics& grid, SendState& state) {
    if (!client.channel || !client.channel->upload_pacing || !client.circuits || !client.identity) {
        co_return failure<void>(step_error("relay identity channel is unavailable"));
    }
    const transport::EmissionGate& gate = client.channel->upload_pacing->emission_gate();
    auto preparation = transport::try_acquire_preparation_permit(gate);
    if (!preparation) co_return failure<void>(std::move(preparation.error()));

    // A circuit whose session stands needs no verification, nor the set-up
    // sender a verification would send through.
    if (!circuit::circuit_has_session(*client.circuits, circuit_id)) {
        if (auto verified = co_await verify_circuit(client, circuit_id); !verified)
            co_return std::unexpected(std::move(verified.error()));
    }

    if (!relay::crypto::is_identity_text_of(recipient, session.binding().recipient)) {
        co_return failure<void>(AnyError(SessionSendError::RecipientMismatch));
    }
    const std::uint64_t owner_length = client.channel_identity.size();
    auto sized = sized_slot(*client.circuits, circuit_id, recipient, payload_bytes, owner_length);
    if (!sized) co_return failure<void>(std::move(sized.error()));

    const transport::EmissionDeadline expiry = session.expiry();
    auto granted = co_await await_upload_pacing(gate, sized->wire_size, expiry, grid);
    if (!granted) co_return failure<void>(std::move(granted.error()));
    const bool waited = granted->waited();
    ManagedPayloadPermit permit(gate, expiry, sized->wire_size, std::move(*granted), grid);

    if (waited) {
        auto refitting =
            refit_after_wait(*client.circuits, circuit_id, recipient, payload_bytes, owner_length, permit, *sized);
        if (auto fitted = co_await std::move(refitting); !fitted) co_return std::unexpected(std::move(fitted.error()));
    }

    const auto quantum = pow::WorkQuantum::from_bytes(sized->slot.first_relay_policy.work_quantum);
    if (!quantum) co_return failure<void>(step_error("First hop difficulty policy is missing"));
    const pow::Difficulty difficulty =
        pow::scale_difficulty(sized->slot.base_difficulty, sized->slot.first_relay_policy.difficulty, *quantum,
                              payload_bytes + kSessionPacketOverheadBytes);
    state.emplace<Paced>(Paced{std::move(*preparation), std::move(permit), std::move(*sized), difficulty});
    co_return std::expected<void, AnyError>{};
}

}  // namespace

AnyError managed_packet_expired() {
    return AnyError(SessionSendError::ManagedPacketExpired);
}

rt::Task<std::expected<transport::EmissionReservation, AnyError>> await_upload_pacing(
    transport::EmissionGate gate, std::uint64_t bytes, transport::EmissionDeadline deadline,
    metrics::RelayMetrics& metrics) {
    co_return co_await metrics::measure_send_phase(
        metrics, SendPhaseScope::ManagedReservedTransport, SendPhase::UploadPacing,
        transport::acquire_managed_emission_reservation(std::move(gate), bytes, deadline));
}

namespace {

// The envelope fitted to the payload once more over the paced slot.
std::expected<void, AnyError> envelope_fits(const Paced& paced, std::size_t payload_bytes) {
    if (payload_bytes > kMaxSessionPayloadBytes) return failure<void>(payload_too_large());
    if (auto size =
            circuit::build_session_envelope(paced.sized.slot, payload_bytes, relay::crypto::kIdentityTextLength);
        !size) {
        return failure<void>(AnyError(SessionRouteConstructionFailed{size.error().message()}));
    }
    return {};
}

// The packaging's clock: the phase timer, and the start for the solve time
// when the metrics are off.
struct Packaging {
    rt::Instant start;
    metrics::PhaseTimer timer;
};

// The packaging started: timed from here, and failed at once (timed as
// such) when the envelope no longer fits the payload.
std::expected<Packaging, AnyError> start_packaging(const network::connection::RelayIdentityView& client,
                                                   const Paced& paced, std::size_t payload_bytes,
                                                   metrics::RelayMetrics& grid, SendPhaseScope scope) {
    const rt::Instant start = client.circuits->clock->now();
    Packaging packaging{start, grid.start_phase_timer(scope, SendPhase::PackageElapsed)};
    if (auto fits = envelope_fits(paced, payload_bytes); !fits) {
        packaging.timer.finish(PhaseOutcome::failed);
        return std::unexpected(std::move(fits.error()));
    }
    return packaging;
}

// The slot's circuit id, shared with the session set the slot holds.
platform::text::SharedText route_of(const circuit::CircuitSendSlot& slot) {
    if (!slot.sessions) return platform::text::SharedText(slot.circuit_id);
    return platform::text::SharedText::within(slot.sessions, slot.sessions->circuit_id);
}

// The prepared packet of a seal's outcome: the packaging timed, the solve
// time handed to the circuit manager's rate estimator.
Prepared packaged(const network::connection::RelayIdentityView& client, Paced& paced, Packaging& packaging,
                  std::expected<SealOutcome::Sealed, AnyError> sealed, platform::text::SharedText route,
                  SendPhaseScope scope) {
    const auto elapsed = packaging.timer.finish(sealed ? PhaseOutcome::succeeded : PhaseOutcome::failed);
    if (!sealed) return failure<PreparedSessionPacket>(std::move(sealed.error()));
    rt::Clock& clock = *client.circuits->clock;
    const std::chrono::nanoseconds solved = elapsed ? elapsed_of(*elapsed) : clock.now() - packaging.start;
    pow::record_pow_solve_time(client.circuits->pow_rate_estimator, paced.difficulty, solve_duration(solved));
    return PreparedSessionPacket{std::move(sealed->envelope),
                                 std::move(paced.permit),
                                 std::move(paced.preparation_permit),
                                 std::move(route),
                                 scope,
                                 sealed->signed_timestamp};
}

// The seal on the sending task, which holds every part until it returns.
Prepared package_here(const network::connection::RelayIdentityView& client, std::string_view recipient,
                      const relay::transport::SessionPayload& payload, relay::session::AuthenticatedSession& session,
                      Paced& paced, SendPhaseScope scope, metrics::RelayMetrics& grid) {
    auto packaging = start_packaging(client, paced, payload.size(), grid, scope);
    if (!packaging) return std::unexpected(std::move(packaging.error()));
    SealOutcome outcome = seal_session_packet(
        SealRequest{session, *client.identity, paced.sized.slot, recipient, payload.bytes(), *client.circuits->clock});
    return packaged(client, paced, *packaging, sealed_envelope(outcome), route_of(paced.sized.slot), scope);
}

// The seal as a proof-of-work job; the prepared packet replaces the paced
// state in `state`. Everything is the caller's, borrowed until this ends;
// the recipient is the paced slot's target, which the slot was taken for.
rt::Task<void> package_under_producer(const network::connection::RelayIdentityView& client,
                                      const relay::transport::SessionPayload& payload,
                                      const std::shared_ptr<relay::session::AuthenticatedSession>& session,
                                      SendState& state, SendPhaseScope scope, metrics::RelayMetrics& grid) {
    Paced paced = std::get<Paced>(std::move(state));
    auto packaging = start_packaging(client, paced, payload.size(), grid, scope);
    if (!packaging) {
        state.emplace<Prepared>(std::unexpected(std::move(packaging.error())));
        co_return;
    }
    platform::text::SharedText route = route_of(paced.sized.slot);
    // Made before the co_await: g++ 12 destroys a braced temporary inside a
    // co_await expression twice.
    // From the wake pool: the job on a blocking thread may be the last to
    // let go of it.
    auto parts = platform::runtime::make_pooled_shared<HeldSealParts>(
        HeldSealParts{session, client.identity, std::move(paced.sized.slot), payload.owned(), client.circuits->clock});
    auto sealed = co_await seal_under_producer(std::move(parts));
    state.emplace<Prepared>(packaged(client, paced, *packaging, std::move(sealed), std::move(route), scope));
}

}  // namespace

rt::Task<std::expected<PreparedSessionPacket, AnyError>> send_session_packet(
    const network::connection::RelayIdentityView& client, std::string_view circuit_id, std::string_view recipient,
    relay::transport::SessionPayload payload, std::shared_ptr<relay::session::AuthenticatedSession> session,
    SendPhaseScope scope, metrics::RelayMetrics& metrics) {
    if (payload.size() > kMaxSessionPayloadBytes) co_return failure<PreparedSessionPacket>(payload_too_large());
    if (!client.circuits) co_return failure<PreparedSessionPacket>(step_error("relay identity channel is unavailable"));

    metrics::PhaseTimer preparing = metrics.start_phase_timer(scope, SendPhase::PrepareAndPace);
    SendState state;
    auto pacing = co_await prepare_and_pace(client, circuit_id, recipient, payload.size(), *session, metrics, state);
    preparing.finish(pacing ? PhaseOutcome::succeeded : PhaseOutcome::failed);
    if (!pacing) co_return failure<PreparedSessionPacket>(std::move(pacing.error()));

    if (seal_runs_inline(std::get<Paced>(state).difficulty, payload.size()))
        co_return package_here(client, recipient, payload, *session, std::get<Paced>(state), scope, metrics);
    co_await package_under_producer(client, payload, session, state, scope, metrics);
    co_return std::get<Prepared>(std::move(state));
}

rt::Task<std::expected<void, AnyError>> fit_before_signed_deadline(rt::Clock& clock, rt::Instant deadline,
                                                                   ManagedPayloadPermit& permit, std::uint64_t bytes) {
    if (clock.now() >= deadline) co_return std::unexpected(managed_packet_expired());
    std::optional<std::expected<void, AnyError>> fitted =
        transport::try_reserve_managed_payload_emission(permit, bytes);
    if (!fitted) {
        auto ran = co_await rt::deadline(clock, deadline, transport::reserve_managed_payload_emission(permit, bytes));
        if (ran) fitted.emplace(std::move(*ran));
    }
    if (!fitted || clock.now() >= deadline) co_return std::unexpected(managed_packet_expired());
    co_return std::move(*fitted);
}

std::expected<rt::Instant, AnyError> signed_packet_deadline(const rt::Clock& clock, std::int64_t signed_timestamp,
                                                            WallClockReader wall_clock) {
    auto deadline = circuit::signed_timestamp_deadline(signed_timestamp, wall_clock(), clock.now());
    if (!deadline) return std::unexpected(AnyError(transport::SignedSessionPacketExpired{}));
    return *deadline;
}

std::expected<rt::Instant, AnyError> signed_packet_deadline(const rt::Clock& clock,
                                                            std::span<const std::uint8_t> packet,
                                                            WallClockReader wall_clock) {
    const auto decoded = relay::session::decode_session_envelope(packet);
    if (!decoded) return std::unexpected(AnyError(decoded.error()));
    if (!*decoded) return std::unexpected(AnyError(SessionSendError::PacketTimestampUnreadable));
    return signed_packet_deadline(clock, (**decoded).block.timestamp(), wall_clock);
}

namespace {

// Where an admission's deadline comes from: the packet's bytes decoded
// again, the timestamp its seal handed on, or the deadline already taken
// from that timestamp.
struct DecodeThePacket {};
using SignedTimeSource = std::variant<DecodeThePacket, std::int64_t, rt::Instant>;

std::expected<rt::Instant, AnyError> deadline_from(const SignedTimeSource& source, const rt::Clock& clock,
                                                   std::span<const std::uint8_t> packet, WallClockReader wall_clock) {
    if (const auto* timestamp = std::get_if<std::int64_t>(&source))
        return signed_packet_deadline(clock, *timestamp, wall_clock);
    if (const auto* known = std::get_if<rt::Instant>(&source)) return *known;
    return signed_packet_deadline(clock, packet, wall_clock);
}

// The admission of every form: the view's checks first, then the deadline,
// then the fitting under it.
rt::Task<std::expected<rt::Instant, AnyError>> admit_before_deadline(
    const network::connection::RelayIdentityView& client, std::span<const std::uint8_t> packet,
    SignedTimeSource signed_time, ManagedPayloadPermit& permit, SendPhaseScope scope, metrics::RelayMetrics& metrics,
    WallClockReader wall_clock) {
    metrics::PhaseTimer timer = metrics.start_phase_timer(scope, SendPhase::PrewriteReady);
    const auto done = [&](std::expected<rt::Instant, AnyError> outcome) {
        timer.finish(outcome ? PhaseOutcome::succeeded : PhaseOutcome::failed);
        return outcome;
    };
    if (!client.channel || !client.channel->upload_pacing ||
        !(permit.gate() == client.channel->upload_pacing->emission_gate())) {
        co_return done(std::unexpected(AnyError(SessionSendError::PermitFromOtherView)));
    }
    if (!client.circuits) co_return done(std::unexpected(step_error("relay identity channel is unavailable")));
    rt::Clock& clock = *client.circuits->clock;
    const auto deadline = deadline_from(signed_time, clock, packet, wall_clock);
    if (!deadline) co_return done(std::unexpected(deadline.error()));
    auto fitted = co_await fit_before_signed_deadline(clock, *deadline, permit, packet.size());
    if (!fitted) {
        if (clock.now() >= *deadline)
            co_return done(std::unexpected(AnyError(transport::SignedSessionPacketExpired{})));
        co_return done(std::unexpected(std::move(fitted.error())));
    }
    co_return done(*deadline);
}

}  // namespace

// The forms hand their task on as it is: no frame of their own per packet.
rt::Task<std::expected<rt::Instant, AnyError>> admit_managed_payload(
    const network::connection::RelayIdentityView& client, std::span<const std::uint8_t> packet,
    ManagedPayloadPermit& permit, SendPhaseScope scope, metrics::RelayMetrics& metrics, WallClockReader wall_clock) {
    return admit_before_deadline(client, packet, DecodeThePacket{}, permit, scope, metrics, wall_clock);
}

rt::Task<std::expected<rt::Instant, AnyError>> admit_managed_payload(
    const network::connection::RelayIdentityView& client, PreparedSessionPacket& prepared,
    metrics::RelayMetrics& metrics, WallClockReader wall_clock) {
    return admit_before_deadline(client, prepared.packet.bytes(), prepared.signed_timestamp, prepared.permit,
                                 prepared.scope, metrics, wall_clock);
}

rt::Task<std::expected<rt::Instant, AnyError>> admit_managed_payload(
    const network::connection::RelayIdentityView& client, std::span<const std::uint8_t> packet,
    rt::Instant signed_deadline, ManagedPayloadPermit& permit, SendPhaseScope scope, metrics::RelayMetrics& metrics) {
    return admit_before_deadline(client, packet, signed_deadline, permit, scope, metrics,
                                 relay::circuit::wall_clock_now);
}

}  // namespace korvane::corvat::client
