// The client's check of a bandwidth assignment before it is accepted: a
// valid difficulty, consistent figures, and no more work than the largest
// admissible difficulty, so a relay cannot demand unbounded proof of work.
// The channel handshake reader and the per-relay assignment table apply it.
#pragma once

#include <expected>

#include "relay/api/bandwidth_assignment.hpp"
#include "relay/api/identity_policy_error.hpp"

namespace korvane::relay::api {

std::expected<void, IdentityPolicyError> evaluate_identity_policy(const BandwidthAssignmentRecord& assignment);

}  // namespace korvane::relay::api
