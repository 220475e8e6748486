/*
 * Opens a unidirectional stream and writes one payload on it to the end under two deadlines: the
 * step's, which fails with an error the caller supplies, and an optional emission deadline, which
 * fails with the expiry. Both write overloads go through `write_payload` to `write_and_finish`:
 * the inner one returns at the first failure, and the outer one then resets the stream, so that is
 * done in one place for all failures.
 */
#include "relay/transport/batched_uni_sender/direct/stream_payload_write.hpp"

#include <memory>
#include <utility>

#include "quic/runtime/runtime_binding.hpp"
#include "relay/transport/batched_uni_sender/path_trace/path_trace.hpp"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using quic::driver::SendStreamHandle;

// The application code of a stream given up before its FIN.
constexpr std::uint32_t kAbandonedStreamCode = 0;

// The expiry when the emission deadline has passed, else `timed_out`.
AnyError deadline_failure(const std::optional<circuit::Deadline>& emission_deadline, circuit::Deadline now,
                          AnyError (*timed_out)()) {
    // The expiry wins when both deadlines have passed. With the step's at 5 s and emission at 3 s,
    // a wait that ends at 3 s gives the expiry; with emission at 8 s it ends at 5 s and gives
    // `timed_out`.
    if (auto expired = circuit::check_emission_deadline(emission_deadline, now); !expired) {
        return AnyError(expired.error());
    }
    return timed_out();
}

// Steps 1 to the finish; the caller resets the stream when this fails.
// `Bytes`: lent bytes, which the stream copies, or shared ones it keeps.
template <class Bytes>
rt::Task<std::expected<quic::Instant, AnyError>> write_and_finish(rt::Clock& clock, bool traced,
                                                                  circuit::Deadline step_deadline,
                                                                  const std::optional<circuit::Deadline>& emission,
                                                                  SendStreamHandle& stream, Bytes payload,
                                                                  AnyError (*timed_out)()) {
    const std::uint64_t connection_id = stream.connection().stable_connection_id();
    // Read now, because `payload` is moved from before the later traces need its size.
    const std::size_t size = payload.size();
    const std::uint64_t stream_id = stream.id().value();
    // Both deadlines hold before the write and again once it was accepted:
    // a write accepted at its deadline still does not count.
    const auto check_deadlines = [&]() -> std::expected<void, AnyError> {
        const circuit::Deadline now = clock.now();
        if (auto expired = circuit::check_emission_deadline(emission, now); !expired) {
            return std::unexpected(AnyError(expired.error()));
        }
        if (now >= step_deadline) return std::unexpected(timed_out());
        return {};
    };

    if (auto checked = check_deadlines(); !checked) co_return std::unexpected(std::move(checked.error()));
    batch_member_path_trace(traced, connection_id, stream_id, size, PathTraceStage::WriteStarted);

    // What the stream takes at once needs no race against the deadline;
    // only a rest that must wait does.
    Bytes rest = std::move(payload);
    // An empty optional means the write has to wait; otherwise it holds the final result, which
    // may be an error.
    std::optional<std::expected<void, quic::StreamWriteError>> written = stream.try_write_all_stream(rest);
    if (!written) {
        const circuit::Deadline bound = circuit::earlier_deadline(step_deadline, emission);
        auto write = rt::deadline(clock, bound, stream.write_all_stream(rest));
        auto waited = co_await std::move(write);
        // The race ran against the earlier of the two deadlines and does not tell which one that
        // was, so the clock is asked again.
        if (!waited) co_return std::unexpected(deadline_failure(emission, clock.now(), timed_out));
        written = std::move(*waited);
    }
    if (!*written) co_return std::unexpected(AnyError(std::move(written->error())));
    batch_member_path_trace(traced, connection_id, stream_id, size, PathTraceStage::WriteAccepted);

    // This must come before the finish, so that a late payload is reset by the caller and not
    // ended as a whole one. With the step deadline at 5 s, acceptance at exactly 5 s already
    // fails.
    if (auto checked = check_deadlines(); !checked) co_return std::unexpected(std::move(checked.error()));
    if (auto finished = stream.finish_send_stream(); !finished) co_return std::unexpected(AnyError(finished.error()));
    // Taken from the connection's own clock and not from `clock`, which may be a different one.
    const quic::Instant finished_at = connection_clock_now(stream.connection());
    batch_member_path_trace(traced, connection_id, stream_id, size, PathTraceStage::FinAccepted);
    co_return finished_at;
}

}  // namespace

namespace {

std::shared_ptr<quic::runtime::RuntimeBinding> connection_binding(
    const quic::driver::QuicConnectionHandle& connection) {
    // The binding is copied out as a `shared_ptr`, so callers can use it after the temporary from
    // `lock()` is gone.
    return connection.shared().lock()->runtime;
}

}  // namespace

std::shared_ptr<rt::Clock> connection_clock(const quic::driver::QuicConnectionHandle& connection) {
    return connection_binding(connection)->clock();
}

quic::Instant connection_clock_now(const quic::driver::QuicConnectionHandle& connection) {
    return connection_binding(connection)->clock_now();
}

rt::Task<StreamOpenOutcome> open_stream_before(rt::Clock& clock, circuit::Deadline at,
                                               const quic::driver::QuicConnectionHandle& connection) {
    // A stream to be had at once is returned without a look at `at`, even when that time has
    // passed, so the deadlines have to be checked again before anything is written.
    if (auto at_once = connection.try_open_uni_stream()) co_return StreamOpenOutcome(std::move(*at_once));
    auto open = rt::deadline(clock, at, connection.open_uni_stream());
    co_return co_await std::move(open);
}

namespace {

// This frame keeps the copy of `emission_deadline` that `write_and_finish` only refers to, and
// stays until that task ends. `clock` and `stream` belong to the caller and must outlive the task.
template <class Bytes>
rt::Task<std::expected<quic::Instant, AnyError>> write_payload(rt::Clock& clock, bool traced,
                                                               circuit::Deadline step_deadline,
                                                               std::optional<circuit::Deadline> emission_deadline,
                                                               SendStreamHandle& stream, Bytes payload,
                                                               AnyError (*timed_out)()) {
    const std::size_t size = payload.size();
    auto steps =
        write_and_finish(clock, traced, step_deadline, emission_deadline, stream, std::move(payload), timed_out);
    auto outcome = co_await std::move(steps);
    // The reset's own result is ignored, so the caller gets the error that caused the failure.
    if (!outcome) {
        // Not finished: the relay must not take what it got for a whole payload.
        (void)stream.reset_send_stream(quic::VarInt::from_u32(kAbandonedStreamCode));
        batch_member_path_trace(traced, stream.connection().stable_connection_id(), stream.id().value(), size,
                                PathTraceStage::WriteFailed);
    }
    co_return outcome;
}

}  // namespace

// The span is lent: its bytes must stay in place until the task ends, not just until this call
// returns.
rt::Task<std::expected<quic::Instant, AnyError>> write_stream_payload_with_deadline(
    rt::Clock& clock, bool traced, circuit::Deadline step_deadline, std::optional<circuit::Deadline> emission_deadline,
    SendStreamHandle& stream, std::span<const std::uint8_t> payload, AnyError (*timed_out)()) {
    return write_payload(clock, traced, step_deadline, emission_deadline, stream, payload, timed_out);
}

rt::Task<std::expected<quic::Instant, AnyError>> write_stream_payload_with_deadline(
    rt::Clock& clock, bool traced, circuit::Deadline step_deadline, std::optional<circuit::Deadline> emission_deadline,
    SendStreamHandle& stream, quic::SharedBytes payload, AnyError (*timed_out)()) {
    return write_payload(clock, traced, step_deadline, emission_deadline, stream, std::move(payload), timed_out);
}

}  // namespace korvane::relay::transport
