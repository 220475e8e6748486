#include "mesh_vpn/userspace_gateway/home_dns/answer_delivery.hpp"

#include <array>
#include <string>
#include <utility>

#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/query_observation.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {

namespace rt = platform::runtime;
using errors::ServiceError;
using home_runtime::HomeDnsFailure;
using home_runtime::HomeDnsOutcome;
using Result = std::expected<void, ServiceError>;

namespace {

void record(HomeDnsDeliveryContext& context, const std::optional<HomeDnsObservationToken>& token,
            const HomeDnsOutcome& outcome) {
    if (!token || !context.observations) return;
    // A failed recording changes nothing for the client.
    (void)context.observations->record_home_dns_observation(*token, outcome);
}

rt::Task<Result> hand_over(HomeDnsDeliveryContext& context, std::vector<std::uint8_t> answer,
                           home_budget::HomeReservation reservation) {
    tcp::HomeDnsTcpAnswer item{std::move(answer), std::move(reservation)};
    auto sent = tcp::send_home_dns_tcp_answer(context.authorization, context.cancel, context.answers, std::move(item));
    co_return co_await std::move(sent);
}

}  // namespace

HomeDnsFailure home_dns_failure_class(const ServiceError& error) {
    if (error.is<ServiceError::ConnectionTimeout>()) return HomeDnsFailure::Timeout;
    if (error.is<ServiceError::Protocol>()) return HomeDnsFailure::Protocol;
    return HomeDnsFailure::Transport;
}

rt::Task<Result> deliver_home_dns_outcome(HomeDnsDeliveryContext& context, HomeDnsAnsweredQuery query,
                                          std::expected<std::vector<std::uint8_t>, ServiceError> outcome) {
    std::optional<dns::DnsAnswerClassification> classification;
    if (outcome) {
        auto held = dns::validate_dns_response_for_query(*query.query, *outcome);
        if (held)
            classification = *held;
        else
            outcome = std::unexpected(std::move(held.error()));
    }
    if (!outcome) {
        const ServiceError& error = outcome.error();
        if (!error.is<ServiceError::ConnectionTimeout>() && !error.is<ServiceError::Io>() &&
            !error.is<ServiceError::Protocol>())
            co_return std::unexpected(error);
        const HomeDnsFailure failure = home_dns_failure_class(error);
        auto failed = answer_home_dns_failure(context, std::move(query), failure);
        co_return co_await std::move(failed);
    }
    std::optional<HomeDnsFailure> failure;
    if (classification->failed) failure = HomeDnsFailure::ErrorResponse;
    record(context, query.token, HomeDnsOutcome{classification->response_code, classification->failed, failure});
    if (context.observer) {
        const std::vector<std::uint8_t>& answer = *outcome;
        if (answer.size() > tcp::kHomeDnsLargestFrame)
            co_return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kResponseFramingBoundText)}});
        const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(answer.size() >> 8),
                                                 static_cast<std::uint8_t>(answer.size() & 0xFF)};
        observer::feed_dns_observer_answers(*context.observer, prefix);
        observer::feed_dns_observer_answers(*context.observer, answer);
    }
    auto handed = hand_over(context, std::move(*outcome), std::move(query.reservation));
    co_return co_await std::move(handed);
}

rt::Task<Result> answer_home_dns_failure(HomeDnsDeliveryContext& context, HomeDnsAnsweredQuery query,
                                         HomeDnsFailure failure_class) {
    record(context, query.token, HomeDnsOutcome{std::nullopt, true, failure_class});
    if (context.observer)
        tcp::check_home_dns_tcp_query(*context.observer, *query.query, static_cast<std::uint8_t>(failure_class));
    auto built = dns::build_dns_server_failure(*query.query);
    if (!built) co_return std::unexpected(std::move(built.error()));
    auto handed = hand_over(context, std::move(*built), std::move(query.reservation));
    co_return co_await std::move(handed);
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns
