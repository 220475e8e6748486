/*
 * Copies cell counters into plain snapshots, subtracts two snapshots of one cell to get an
 * interval, and formats them as text. The two snapshot types share field names but no base, so
 * templates handle the common counters and the public functions add labels and outcome blocks.
 */
#include "relay/metrics/phase_snapshot.hpp"

#include "platform/diagnostic/debug_form.hpp"

#include <limits>

namespace korvane::relay::metrics {

namespace diag = korvane::platform::diag;

namespace {

// Labels and outcome blocks are left to the caller. A new counter must be added here, in
// `cell_delta` and in `cell_fields`, or it is silently left out.
template <class Snapshot>
void copy_cell(Snapshot& s, const PhaseCell::Counters& c) {
    s.succeeded = c.succeeded;
    s.failed = c.failed;
    s.cancelled = c.cancelled;
    s.total_micros = c.total_micros;
    s.lifetime_maximum_micros = c.lifetime_maximum_micros;
    s.log2_micros = c.log2_micros;
    s.overflowed = c.overflowed;
}

// Unsigned subtraction is the wrap-around difference.
template <class Snapshot>
Snapshot cell_delta(const Snapshot& later, const Snapshot& earlier) {
    // Starting from `later` keeps its labels and its maximum, which covers the cell's lifetime and
    // not the interval.
    Snapshot d = later;
    // With 2^64 - 2 earlier and 3 later, this gives 5.
    d.succeeded = later.succeeded - earlier.succeeded;
    d.failed = later.failed - earlier.failed;
    d.cancelled = later.cancelled - earlier.cancelled;
    d.total_micros = later.total_micros - earlier.total_micros;
    for (std::size_t i = 0; i < log2_bucket_count; ++i)
        d.log2_micros[i] = later.log2_micros[i] - earlier.log2_micros[i];
    // A cell's flag is never cleared, so after one overflow later intervals are marked too, even
    // if nothing wrapped in them.
    d.overflowed = later.overflowed || earlier.overflowed;
    return d;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t out;
    // A wrapped sum could come out as zero and make a busy interval look empty; the saturated one
    // cannot.
    if (__builtin_add_overflow(a, b, &out) || __builtin_add_overflow(out, c, &out))
        return std::numeric_limits<std::uint64_t>::max();
    return out;
}

template <class Container>
std::string list(const Container& values) {
    std::string out = "[";
    bool first = true;
    for (auto v : values) {
        if (!first) out += ", ";
        out += diag::number(v);
        first = false;
    }
    return out + "]";
}

// Leaves out `overflowed`, because the receive form puts its own fields before it, and returns the
// record for further chaining.
template <class Snapshot>
diag::Record& cell_fields(diag::Record& r, const Snapshot& s) {
    return r.field("succeeded", diag::number(s.succeeded))
        .field("failed", diag::number(s.failed))
        .field("cancelled", diag::number(s.cancelled))
        .field("total_micros", diag::number(s.total_micros))
        .field("lifetime_maximum_micros", diag::number(s.lifetime_maximum_micros))
        .field("log2_micros", list(s.log2_micros));
}

}  // namespace

SendPhaseSnapshot send_phase_snapshot(std::uint8_t scope, std::uint8_t phase, const PhaseCell::Counters& counters) {
    SendPhaseSnapshot s;
    s.scope = scope;
    s.phase = phase;
    copy_cell(s, counters);
    return s;
}

ReceivePhaseSnapshot receive_phase_snapshot(std::uint8_t index, const ReceiveHistogram& histogram) {
    // The cell and the blocks are read separately, in an order C++ leaves open, so a step recorded
    // meanwhile may show in one and not the other.
    return receive_phase_snapshot(index, histogram.read_cell(), histogram.read_blocks());
}

ReceivePhaseSnapshot receive_phase_snapshot(std::uint8_t index, const PhaseCell::Counters& cell,
                                            const std::array<OutcomeBlock, 3>& blocks) {
    ReceivePhaseSnapshot s;
    copy_cell(s, cell);
    s.outcome_blocks = blocks;
    s.index = index;
    return s;
}

SendPhaseSnapshot send_phase_interval_delta(const SendPhaseSnapshot& later, const SendPhaseSnapshot& earlier) {
    return cell_delta(later, earlier);
}

ReceivePhaseSnapshot receive_phase_interval_delta(const ReceivePhaseSnapshot& later,
                                                  const ReceivePhaseSnapshot& earlier) {
    // The copied blocks still hold the lifetime sums of `later` until the loop replaces them with
    // differences.
    ReceivePhaseSnapshot d = cell_delta(later, earlier);
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t i = 0; i < receive_sub_counter_count; ++i)
            d.outcome_blocks[b][i] = later.outcome_blocks[b][i] - earlier.outcome_blocks[b][i];
    return d;
}

std::uint64_t recorded_steps(const SendPhaseSnapshot& s) {
    return saturating_sum(s.succeeded, s.failed, s.cancelled);
}
std::uint64_t recorded_steps(const ReceivePhaseSnapshot& s) {
    return saturating_sum(s.succeeded, s.failed, s.cancelled);
}

std::string debug_form(const SendPhaseSnapshot& s) {
    diag::Record r("SendPhaseSnapshot");
    // A scope outside the enumeration is printed as its number instead of being cast to a kind
    // that does not exist.
    std::string scope = s.scope < send_path_kind_count ? std::string(debug_form(static_cast<SendPathKind>(s.scope)))
                                                       : diag::number(s.scope);
    std::string phase =
        s.phase < send_phase_count ? std::string(debug_form(static_cast<SendPhase>(s.phase))) : diag::number(s.phase);
    r.field("scope", scope).field("phase", phase);
    cell_fields(r, s).field("overflowed", diag::number(s.overflowed));
    return r.str();
}

std::string debug_form(const ReceivePhaseSnapshot& s) {
    diag::Record r("ReceivePhaseSnapshot");
    // Blocks 0, 1 and 2 follow the values of `PhaseOutcome`.
    cell_fields(r, s)
        .field("succeeded_sums", list(s.outcome_blocks[0]))
        .field("failed_sums", list(s.outcome_blocks[1]))
        .field("cancelled_sums", list(s.outcome_blocks[2]))
        .field("index", diag::number(s.index))
        .field("overflowed", diag::number(s.overflowed));
    return r.str();
}

}  // namespace korvane::relay::metrics
