/*
 * Checks an assignment in three steps, difficulty, figures and amount of work, and returns the
 * first failure found.
 */
#include "relay/api/bandwidth_admission.hpp"

#include "relay/pow/difficulty_scaling.hpp"

namespace korvane::relay::api {

std::expected<void, IdentityPolicyError> evaluate_identity_policy(const BandwidthAssignmentRecord& assignment) {
    const auto& difficulty = assignment.difficulty;
    if (auto valid = pow::validate_difficulty(difficulty); !valid) {
        return std::unexpected(
            IdentityPolicyError{IdentityPolicyError::InvalidDifficulty{std::string(pow::to_string(valid.error()))}});
    }
    // The sum must not wrap, or two huge rates could appear to match a small total. Without
    // cooperative pacing the rates need not add up, since each direction may then carry the full
    // total.
    std::uint64_t sum = 0;
    const bool rates_add_up =
        !assignment.cooperative_pacing ||
        (!__builtin_add_overflow(assignment.upload_bytes_per_second, assignment.download_bytes_per_second, &sum) &&
         sum == assignment.total_bytes_per_second);
    if (assignment.valid_for_milliseconds == 0 || assignment.work_quantum_bytes == 0 || !rates_add_up) {
        return std::unexpected(IdentityPolicyError{IdentityPolicyError::InvalidAdvertisement{}});
    }
    // Work is computed only after the difficulty has been found valid.
    const pow::Work maximum = pow::difficulty_work(pow::max_policy_difficulty());
    const pow::Work assigned = pow::difficulty_work(difficulty);
    // Express work is 2^n_bits with at most 32 bits: always below the maximum.
    const bool above =
        difficulty.express ? difficulty.n_bits > 32 : static_cast<double>(assigned) > static_cast<double>(maximum);
    // Work equal to the maximum is still accepted; only a larger amount is refused, and the error
    // carries both values.
    if (above) {
        return std::unexpected(IdentityPolicyError{IdentityPolicyError::AssignmentAboveMaximum{assigned, maximum}});
    }
    return {};
}

}  // namespace korvane::relay::api
