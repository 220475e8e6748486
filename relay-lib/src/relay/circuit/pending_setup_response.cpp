#include "relay/circuit/pending_setup_response.hpp"

#include <atomic>

namespace korvane::relay::circuit {

std::uint64_t next_setup_round() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool withdraw_setup_round(PendingSetupResponses& table, const session::Bytes32& challenge, std::uint64_t round) {
    return table.remove_if(challenge, [round](const PendingSetupResponse& entry) { return entry.round == round; })
        .has_value();
}

}  // namespace korvane::relay::circuit
