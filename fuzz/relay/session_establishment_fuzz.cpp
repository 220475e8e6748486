// Session authentication as the recipient sees it: the establishment
// verifier and the whole certificate check (signature, fields, expiry, key
// derivation and the confirmation). The seed is a real certificate from
// the owner, so mutations reach the checks behind the signature's
// structure.
#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "relay/session/session_authentication.hpp"

namespace {

using namespace korvane::relay;
using namespace std::chrono_literals;

session::Bytes32 filled(std::uint8_t value) {
    session::Bytes32 out{};
    out.fill(value);
    return out;
}

const crypto::IdentityKey& owner() {
    static const auto key = korvane::fuzz::seeded_identity(31);
    return key;
}

const crypto::IdentityKey& recipient() {
    static const auto key = korvane::fuzz::seeded_identity(32);
    return key;
}

const session::SessionInstant kNow = session::SessionInstant(1000s);

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    for (const std::uint8_t role : {0, 1}) {
        auto initiated = session::build_session_establishment(owner(), recipient().public_key(), {role, filled(0xC0)},
                                                              filled(0xCC), {20, 0}, kNow);
        if (initiated) out.push_back(initiated->certificate);
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)session::verify_session_establishment(bytes, {});
    const session::PendingSessionEstablishment pending{
        kNow + 30s, owner().public_key().bytes(), recipient().public_key().bytes(), filled(0xCC), 0, filled(0xC0)};
    (void)session::read_session_certificate(pending, recipient(), bytes, kNow + 1s);
    return 0;
}
