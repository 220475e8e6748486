// A hop's challenge offer as the circuit set-up opens it, and the session
// set-up token inside. The input's first byte says how far the harness
// carries the rest: as the sealed response itself, as the offer the hop
// seals (SignedHopChallenge), or as the challenge the hop signs and seals
// (HopChallenge), so that inputs reach every check past the opening and the
// signature. A token that opens is the offer's own; nothing may crash.
#include <flatbuffers/flatbuffers.h>

#include <span>
#include <vector>

#include "harness/identities.hpp"
#include "harness/round_trip.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/circuit_verification_generated.h"
#include "relay/session/circuit_verification.hpp"

namespace {

using namespace korvane::relay;
using korvane::fuzz::Input;
using session::Bytes32;

enum Carry : std::uint8_t { AsResponse, AsOffer, AsChallenge, kCarries };

Bytes32 filled(std::uint8_t n) {
    Bytes32 out{};
    out.fill(n);
    return out;
}

const crypto::IdentityKey& client() {
    static const auto key = korvane::fuzz::seeded_identity(91);
    return key;
}
const crypto::IdentityKey& hop() {
    static const auto key = korvane::fuzz::seeded_identity(92);
    return key;
}

Input signed_offer(std::span<const std::uint8_t> challenge) {
    const auto signature = hop().sign(challenge);
    flatbuffers::FlatBufferBuilder b;
    const auto c = b.CreateVector(challenge.data(), challenge.size());
    const auto s = b.CreateVector(signature.data(), signature.size());
    b.Finish(schema::CreateSignedHopChallenge(b, c, s));
    return Input(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

Input sealed(std::span<const std::uint8_t> offer) {
    auto box = crypto::seal_for_identity(client().public_key(), offer);
    korvane::fuzz::require(box.has_value());
    return std::move(*box);
}

Input challenge(const Bytes32& request_id, const Bytes32& context, const Bytes32& token, const Bytes32& digest) {
    flatbuffers::FlatBufferBuilder b;
    const std::vector<std::uint8_t> r(request_id.begin(), request_id.end());
    const std::vector<std::uint8_t> c(context.begin(), context.end());
    const std::vector<std::uint8_t> t(token.begin(), token.end());
    const std::vector<std::uint8_t> d(digest.begin(), digest.end());
    b.Finish(schema::CreateHopChallengeDirect(b, &r, &c, &t, &d));
    return Input(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

Input with_carry(Carry carry, const Input& rest) {
    Input out{carry};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const auto honest = challenge(filled(1), filled(2), filled(3), filled(4));
    return {with_carry(AsChallenge, honest),
            with_carry(AsChallenge, challenge(filled(1), filled(9), filled(3), filled(4))),
            with_carry(AsOffer, signed_offer(honest)),
            with_carry(AsResponse, sealed(signed_offer(honest))),
            with_carry(AsOffer, Input{1, 2, 3}),
            Input{AsResponse}};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    static_cast<void>(session::parse_session_setup_token(rest));
    Input response;
    switch (static_cast<Carry>(data[0] % kCarries)) {
        case AsResponse: response.assign(rest.begin(), rest.end()); break;
        case AsOffer: response = sealed(rest); break;
        default: response = sealed(signed_offer(rest)); break;
    }
    const session::SessionBindingParameters binding{session::kHopSessionRole, filled(2)};
    const auto token =
        session::open_hop_challenge(response, client(), hop().public_key(), filled(1), binding, filled(4));
    if (token) {
        // Only an offer with the expected request, context and digest opens;
        // its token is the 32 bytes it carried.
        const auto again = session::parse_session_setup_token(*token);
        korvane::fuzz::require(again && *again == *token);
    }
    return 0;
}
