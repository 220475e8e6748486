// How every query the Home DNS resolver loop accepted ends, exactly once:
// with the upstream's answer, held against the query, or with a server
// failure made locally. On the way the outcome is recorded under the
// query's observation token (a query has one only on a connection without
// a DNS observer) or shown to the connection's DNS observer, and the answer
// is handed to the client side's answer queue with the query's budget
// reservation.
//
// `deliver_home_dns_outcome`: an answer that fails
// `validate_dns_response_for_query` becomes a local failure of class 2; an
// error outcome `ConnectionTimeout` is class 0, `Io` class 1, `Protocol`
// class 2, any other kind is returned (the loop ends). With an observer an
// answer of 65,536 bytes or more is `Protocol` "Home DNS response exceeds
// framing bound". `answer_home_dns_failure` records the class, reports the
// failed query to the observer and answers with `build_dns_server_failure`.
// The hand-over fails with "Home DNS response consumer closed", "Home DNS
// forwarding was cancelled" or the authorization's error; each ends the loop.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_tcp_records.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {

namespace observer {
class DnsObserver;
}

inline constexpr std::string_view kResponseFramingBoundText = "Home DNS response exceeds framing bound";

// What every delivery of one connection needs.
struct HomeDnsDeliveryContext {
    admission::home_authorization::HomeAuthorization authorization;
    platform::runtime::CancellationToken cancel;
    // The connection's DNS observer, when its traffic is watched.
    std::shared_ptr<observer::DnsObserver> observer;
    // Where outcomes are recorded under a query's token; none records nothing.
    std::shared_ptr<HomeDnsObservationStore> observations;
    platform::runtime::mpsc::Sender<tcp::HomeDnsTcpAnswer> answers;
};

// What a delivery takes of the pending query.
struct HomeDnsAnsweredQuery {
    std::shared_ptr<const std::vector<std::uint8_t>> query;
    std::optional<HomeDnsObservationToken> token;
    home_budget::HomeReservation reservation;
};

// The failure class of an error: ConnectionTimeout 0, Protocol 2, any other
// kind 1.
home_runtime::HomeDnsFailure home_dns_failure_class(const errors::ServiceError& error);

platform::runtime::Task<std::expected<void, errors::ServiceError>> deliver_home_dns_outcome(
    HomeDnsDeliveryContext& context, HomeDnsAnsweredQuery query,
    std::expected<std::vector<std::uint8_t>, errors::ServiceError> outcome);

platform::runtime::Task<std::expected<void, errors::ServiceError>> answer_home_dns_failure(
    HomeDnsDeliveryContext& context, HomeDnsAnsweredQuery query, home_runtime::HomeDnsFailure failure_class);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns
