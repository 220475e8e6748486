// Why a proof-of-work requirement could not be built or a claimed difficulty
// was refused. Raised by the command policy checks; shown to users through
// `message` and written to debug logs through `debug_form`.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::relay::pow {

using Work = unsigned __int128;

struct PowPolicyError {
    enum class Kind : std::uint8_t {
        InvalidPolicy,  // text
        InvalidClaim,   // text
        HandshakeRoleRequired,
        ModeMismatch,
        HashLengthBelowMinimum,  // claimed, required: hash lengths (8-bit)
        WorkBelowMinimum,        // claimed, required: work values
    };

    Kind kind;
    std::string text{};
    Work claimed = 0;
    Work required = 0;

    static PowPolicyError invalid_policy(std::string text);
    static PowPolicyError invalid_claim(std::string text);
    static PowPolicyError handshake_role_required();
    static PowPolicyError mode_mismatch();
    static PowPolicyError hash_length_below_minimum(std::uint8_t claimed, std::uint8_t required);
    static PowPolicyError work_below_minimum(Work claimed, Work required);

    friend bool operator==(const PowPolicyError&, const PowPolicyError&) = default;
};

std::string message(const PowPolicyError& error);
std::string debug_form(const PowPolicyError& error);

}  // namespace korvane::relay::pow
