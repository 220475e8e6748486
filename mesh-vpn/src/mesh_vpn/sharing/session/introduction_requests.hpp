// The introduction requests a sharing link has asked the Home host and not
// yet had answered: at most four, each under a random 16-byte request id
// with the recipient, a deadline two seconds after it was made, its
// sequence number, the transfer it is for and its send counter. The
// deadline queue orders them by (deadline, sequence).
#pragma once

#include "relay/api/transfer_id.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace korvane::mesh_vpn::sharing {

using relay::api::TransferId;
using RequestId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxIntroductionRequests = 4;
inline constexpr std::chrono::seconds kIntroductionDeadline{2};
inline constexpr std::uint8_t kIntroductionAccepted = 255;
// The refusal reason of a transfer whose introduction failed.
inline constexpr std::uint8_t kNoIntroductionReason = 17;

struct IntroductionRequest {
    std::string recipient;
    std::chrono::nanoseconds deadline{};
    std::uint64_t sequence = 0;
    TransferId transfer{};
    std::uint32_t sends = 1;
};

// (deadline seconds, nanoseconds, sequence).
using IntroductionDeadlineKey = std::tuple<std::int64_t, std::int64_t, std::uint64_t>;
IntroductionDeadlineKey deadline_key(const IntroductionRequest& request);

struct IntroductionRequests {
    std::map<RequestId, IntroductionRequest> requests;
    std::map<IntroductionDeadlineKey, RequestId> deadlines;
    std::uint64_t sequence = 0;
};

// Registers a request for `transfer` to `recipient`, made at `now` (time
// since the clock's epoch): the recipient and the new request id to send,
// or nothing when four are pending (the caller then refuses the transfer
// with reason 17).
std::optional<std::pair<std::string, RequestId>> register_introduction(IntroductionRequests& table,
                                                                       std::chrono::nanoseconds now,
                                                                       std::string recipient,
                                                                       const TransferId& transfer);

// The Home host's answer to `request`: the transfer to refuse when the
// answer is not "accepted" (255); nothing for an accepted or unknown request.
std::optional<TransferId> resolve_introduction(IntroductionRequests& table, const RequestId& request,
                                               std::uint8_t answer);

}  // namespace korvane::mesh_vpn::sharing
