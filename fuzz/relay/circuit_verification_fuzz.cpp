// Circuit verification messages as a circuit's endpoint returns them: the
// request carried in the returned block (what reads must encode back to the
// same bytes) and the response with the hops' receipts.
#include "harness/round_trip.hpp"
#include "relay/session/circuit_verification.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay::session;
    Bytes32 challenge{};
    challenge.fill(0x44);
    return {encode_circuit_verification_request(1, challenge, "0b6f3e5c-circuit", "endpoint-identity", 0),
            encode_circuit_verification_request(1, challenge, "c", "e", 2),
            encode_circuit_verification_request(0, challenge, "c", "e", 9)};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::session;
    const std::span<const std::uint8_t> input(data, size);
    if (auto request = read_circuit_verification_request(input)) {
        const auto write = [](const CircuitVerificationRequest& r) -> std::optional<korvane::fuzz::Input> {
            return encode_circuit_verification_request(kCircuitVerificationRequestKind, r.challenge, r.circuit_id,
                                                       r.endpoint, static_cast<std::uint8_t>(r.setup_phase));
        };
        korvane::fuzz::require_stable(*request, write, [](const korvane::fuzz::Input& bytes) {
            return read_circuit_verification_request(bytes);
        });
    }
    if (const auto response = read_circuit_verification_response(input)) {
        korvane::fuzz::require(response->receipts.size() <= kMaxHopSetupReceipts);
        for (const auto& receipt : response->receipts)
            korvane::fuzz::require(receipt.response.size() <= kMaxHopSetupResponse);
    }
    return 0;
}
