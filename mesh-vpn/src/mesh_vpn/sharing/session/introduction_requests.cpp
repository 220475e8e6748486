#include "mesh_vpn/sharing/session/introduction_requests.hpp"

#include "relay/crypto/openssl_handles.hpp"

namespace korvane::mesh_vpn::sharing {

IntroductionDeadlineKey deadline_key(const IntroductionRequest& request) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(request.deadline);
    return {seconds.count(), (request.deadline - seconds).count(), request.sequence};
}

std::optional<std::pair<std::string, RequestId>> register_introduction(IntroductionRequests& table,
                                                                       std::chrono::nanoseconds now,
                                                                       std::string recipient,
                                                                       const TransferId& transfer) {
    if (table.requests.size() >= kMaxIntroductionRequests) return std::nullopt;
    RequestId id{};
    do {
        relay::crypto::detail::fill_random(id);
    } while (table.requests.contains(id));
    IntroductionRequest request{
        .recipient = recipient,
        .deadline = now + kIntroductionDeadline,
        .sequence = ++table.sequence,
        .transfer = transfer,
        .sends = 1,
    };
    table.deadlines.emplace(deadline_key(request), id);
    table.requests.emplace(id, std::move(request));
    return std::pair{std::move(recipient), id};
}

std::optional<TransferId> resolve_introduction(IntroductionRequests& table, const RequestId& request,
                                               std::uint8_t answer) {
    const auto found = table.requests.find(request);
    if (found == table.requests.end()) return std::nullopt;
    table.deadlines.erase(deadline_key(found->second));
    const TransferId transfer = found->second.transfer;
    table.requests.erase(found);
    if (answer == kIntroductionAccepted) return std::nullopt;
    return transfer;
}

}  // namespace korvane::mesh_vpn::sharing
