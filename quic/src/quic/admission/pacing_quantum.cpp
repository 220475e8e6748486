#include "quic/admission/pacing_quantum.hpp"

#include <algorithm>

namespace korvane::quic {
namespace {

constexpr std::uint64_t kMinDatagrams = 10;
constexpr std::uint64_t kMaxDatagrams = 256;

}  // namespace

PacingModelView pacing_model_view(const congestion::Pacer& pacer) {
    return PacingModelView{pacer.credit_until(), pacer.clock(), pacer.window(), pacer.mtu(), pacer.tokens()};
}

std::uint64_t compute_pacing_quantum(const QuantumInputs& in) {
    const std::uint64_t mtu = in.mtu;
    const std::uint64_t lo = kMinDatagrams * mtu;
    const std::uint64_t hi = kMaxDatagrams * mtu;
    std::uint64_t quantum = 0;
    if (const auto* rate = std::get_if<PacingRateHint>(&in.hint)) {
        const std::uint64_t two_ms = rate->bytes_per_second / 500;
        const std::uint64_t capped = two_ms < lo ? lo : std::min(two_ms, hi);
        // A slow rate holds at most ten milliseconds of it, but a datagram.
        const std::uint64_t ten_ms = std::max(rate->bytes_per_second / 100, mtu);
        quantum = std::min(ten_ms, capped);
    } else {
        Duration rtt = in.smoothed_rtt.value_or(in.latest_rtt);
        if (const auto* over = std::get_if<PacingRttOverride>(&in.hint); over && over->rtt) {
            rtt = *over->rtt;
        }
        const unsigned __int128 ns = std::max<unsigned __int128>(rtt.total_nanos(), 1);
        const unsigned __int128 q = static_cast<unsigned __int128>(in.window) * 2'000'000 / ns;
        quantum = q < lo ? lo : static_cast<std::uint64_t>(std::min<unsigned __int128>(q, hi));
    }
    // While sending is held back, the tokens the model already holds are
    // admissible too.
    const PacingModelView& m = in.model;
    if (m.next_refill && m.clock < *m.next_refill && in.window >= m.window && in.mtu == m.mtu) {
        quantum = std::min(std::max(quantum, m.tokens), hi);
    }
    return quantum;
}

}  // namespace korvane::quic
