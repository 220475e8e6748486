// A peer-session control message ("RLPS"): what reads must encode back to
// a message that reads equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/session/session_peer_control.hpp"

namespace korvane::fuzz {

// One message for each kind of step, all under the same request id; the request itself carries no
// value.
std::vector<Input> seeds() {
    using namespace korvane::relay::session;
    Bytes32 id{}, value{};
    id.fill(0x11);
    value.fill(0x22);
    const std::vector<std::uint8_t> establishment(200, 0x33);
    return {encode_peer_session_control(id, PeerSessionRequest{}),
            encode_peer_session_control(id, PeerSessionChallenge{value}),
            encode_peer_session_control(id, PeerSessionEstablishment{establishment}),
            encode_peer_session_control(id, PeerSessionConfirmation{value})};
}

}  // namespace korvane::fuzz

namespace {

using namespace korvane::relay::session;

// The numbers in std::get follow the order of the variant's alternatives: 1 is the challenge, 2
// the establishment, 3 the confirmation. The index check comes first, so b is known to hold the
// same alternative as a. Reordering the alternatives means changing these numbers too.
bool same_step(const PeerSessionControlStep& a, const PeerSessionControlStep& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<PeerSessionChallenge>(&a)) return x->challenge == std::get<1>(b).challenge;
    if (const auto* x = std::get_if<PeerSessionEstablishment>(&a)) {
        // Compares length and content, not where the bytes are stored.
        return std::ranges::equal(x->establishment, std::get<2>(b).establishment);
    }
    if (const auto* x = std::get_if<PeerSessionConfirmation>(&a)) return x->confirmation == std::get<3>(b).confirmation;
    // What remains is the request, which has no value to compare.
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = read_peer_session_control(std::span(data, size));
    if (!message) return 0;
    const auto again = encode_peer_session_control(message->request_id, message->step);
    auto back = read_peer_session_control(again);
    // The request id is checked apart from the step, because same_step looks only at the step.
    if (!back || back->request_id != message->request_id || !same_step(back->step, message->step)) std::abort();
    return 0;
}
