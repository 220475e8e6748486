/*
 * Takes a Home host through its checks in order: a survey, a wait if approved networks are still
 * pending, resolver probing, and publication. The steps are coroutines sharing one Run of
 * references, and each returns either its result or a finished text for the user, which ends the
 * preflight. Publication surveys once more before it writes the upstream slots, so a failure at
 * any step leaves them as they were. Cancellation is not checked inside the steps; it races the
 * whole task from outside.
 */
#include "mesh_vpn/home_runtime/preflight/network.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include <fmt/chrono.h>

#include "mesh_vpn/home_setup/change_socket.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::home_runtime::preflight {

namespace {

namespace logging = platform::logging;
namespace runtime = platform::runtime;
using home_setup::HomeInventoryError;
using home_setup::HomeNetworkSurvey;
using platform::records::IpAddress;
using platform::records::SocketAddress;
using Kind = HomeInventoryError::Kind;

std::unexpected<std::string> needs_review(const HomeInventoryError& error) {
    return std::unexpected(std::string(kReviewPrefix) + home_setup::to_string(error));
}

// Plain system errors take this route so that they carry the same prefix as survey errors.
std::unexpected<std::string> inventory_failed(std::string text) {
    return needs_review(HomeInventoryError::inventory_failed(std::move(text)));
}

void show(telemetry::StatusHub& hub, std::string_view text) {
    telemetry::set_connection_status(hub, telemetry::ConnectionPhase::Working, text);
}

// What the preflight carries from step to step.
struct Run {
    // The policy is run_network_preflight's own parameter and the clock is held by its
    // environment, so both last as long as that coroutine, which awaits every step. Copying a Run
    // copies only the references.
    const home::HostHomePolicy& policy;
    telemetry::StatusHub& hub;
    HomeDnsUpstreams& upstreams;
    runtime::Clock& clock;
    home_setup::HomeSetupState& setup;
};

// Waits for the approved networks that are still coming up, for 60 s at
// most; then one full survey and check.
runtime::Task<std::expected<HomeNetworkSurvey, std::string>> wait_for_approved_networks(Run run) {
    using Result = std::expected<HomeNetworkSurvey, std::string>;
    show(run.hub, kWaitingForNetworksStatus);
    // Opened before the first evaluation, so that a change arriving between an evaluation and the
    // wait leaves the socket readable instead of being missed.
    auto socket = home_setup::open_async_change_socket();
    if (!socket) co_return Result(inventory_failed(std::move(socket.error())));
    // Fixed once, so wake-ups do not extend the wait: after changes at 20 s and 50 s, 10 s remain.
    const runtime::Instant give_up = run.clock.now() + kApprovedNetworkWait;
    for (;;) {
        auto current = co_await home_setup::evaluate_current_inventory(run.setup, run.policy);
        if (current) break;
        // Pending networks are the one condition that time can cure; any other error ends the wait
        // at once.
        if (current.error().kind != Kind::ApprovedNetworksPending) co_return Result(needs_review(current.error()));
        auto readable = socket->readable();
        auto woken = co_await runtime::deadline(run.clock, give_up, std::move(readable));
        if (!woken) co_return Result(std::unexpect, kNetworksTimedOutText);
        // Takes in what woke the wait. Left unread, it would keep the socket readable and the loop
        // would spin.
        if (auto received = socket->receive_pending(); !received) {
            co_return Result(inventory_failed(std::system_category().message(received.error())));
        }
    }
    show(run.hub, kCheckingStatus);
    auto survey = co_await home_setup::survey_and_evaluate(run.setup, run.policy);
    if (!survey) co_return Result(needs_review(survey.error()));
    co_return Result(std::move(*survey));
}

enum class Transport { UdpAndTcp, UdpOnly };

std::string_view transport_name(Transport transport) {
    return transport == Transport::UdpAndTcp ? "UdpAndTcp" : "UdpOnly";
}

// Probes the strict resolver until it answers over UDP, surveying before
// each probe.
runtime::Task<std::expected<Transport, std::string>> wait_for_resolver(Run run) {
    using Result = std::expected<Transport, std::string>;
    runtime::Duration delay = kFirstRetryDelay;
    for (;;) {
        // The network may have changed during the delay. Here even a pending approved network ends
        // the preflight, since the 60 s wait is not entered again.
        auto survey = co_await home_setup::survey_and_evaluate(run.setup, run.policy);
        if (!survey) co_return Result(needs_review(survey.error()));
        const home_setup::ResolverProbeRequest request{run.policy.strict_resolver,
                                                       run.policy.loopback_resolver_explicitly_accepted,
                                                       kProbeTransportTimeout, kProbeBound};
        auto probe = home_setup::probe_home_resolver(run.clock, request);
        auto probed = co_await std::move(probe);
        // An error ends the preflight, whereas an empty result or silence over UDP leads to
        // another try.
        if (!probed) co_return Result(needs_review(probed.error()));
        if (*probed && (*probed)->udp == home_setup::ProbeOutcome::Answered) {
            // TCP silence does not hold up startup; it only leaves the TCP upstream unset.
            co_return (*probed)->tcp == home_setup::ProbeOutcome::Answered ? Transport::UdpAndTcp : Transport::UdpOnly;
        }
        show(run.hub, kWaitingForResolverStatus);
        KLOG_WARN(kPreflightLogTarget, "Home DNS resolver is not ready; startup will retry",
                  logging::field("retry_after", std::chrono::duration_cast<std::chrono::seconds>(delay)));
        co_await run.clock.sleep(delay);
        delay = next_retry_delay(delay);
    }
}

runtime::Task<PreflightResult> publish(Run run, Transport transport) {
    // Probing may have gone on for a long time, so the network is checked again, and the list is
    // built from the resolvers this survey finds.
    auto survey = co_await home_setup::survey_and_evaluate(run.setup, run.policy);
    if (!survey) co_return needs_review(survey.error());
    KLOG_INFO(kPreflightLogTarget, "Home DNS resolver answered its checks",
              logging::field("transport", transport_name(transport)));
    {
        // Cleared first, so that a UDP-only result does not leave an earlier TCP upstream in
        // place. The guard ends with this block, before the list's slot is locked.
        auto tcp = co_await run.upstreams.tcp_upstream.write();
        *tcp = std::nullopt;
        if (transport == Transport::UdpAndTcp) *tcp = run.policy.strict_resolver;
    }
    // Built before the write guard is taken, which leaves only a pointer assignment under the
    // lock.
    auto list = std::make_shared<const std::vector<SocketAddress>>(build_upstream_list(
        run.policy.strict_resolver, survey->resolvers, run.policy.loopback_resolver_explicitly_accepted));
    {
        auto slot = co_await run.upstreams.upstream_list.write();
        *slot = std::move(list);
    }
    co_return PreflightResult{};
}

// Rebuilding from the 16 bytes drops the scope, so fe80::1 seen on two interfaces becomes one
// address and is listed once.
IpAddress unscoped(const IpAddress& address) {
    if (address.is_v4()) return address;
    return asio::ip::address_v6(address.to_v6().to_bytes());
}

}  // namespace

runtime::Duration next_retry_delay(runtime::Duration delay) {
    // The cap applies after doubling: 8 s gives 16 s, 16 s gives 30 s rather than 32 s, and 30 s
    // stays.
    return std::min(delay * 2, kLongestRetryDelay);
}

std::vector<SocketAddress> build_upstream_list(const SocketAddress& strict_resolver,
                                               const std::vector<home_setup::ResolverCandidate>& surveyed,
                                               bool loopback_accepted) {
    // The strict resolver goes in without the loopback test, which applies to surveyed candidates
    // only.
    std::vector<IpAddress> addresses{unscoped(strict_resolver.address)};
    for (const auto& candidate : surveyed) {
        // Without consent a loopback resolver would reach Home clients'
        // queries through the back door of the survey.
        if (candidate.loopback && !loopback_accepted) continue;
        addresses.push_back(unscoped(candidate.address.address));
    }
    std::sort(addresses.begin(), addresses.end(), home_setup::address_less);
    addresses.erase(std::unique(addresses.begin(), addresses.end(), home_setup::same_address), addresses.end());
    std::vector<SocketAddress> list;
    list.reserve(addresses.size());
    for (const auto& address : addresses)
        list.push_back(SocketAddress{address, 53});
    return list;
}

runtime::Task<PreflightResult> run_network_preflight(home::HostHomePolicy policy, telemetry::StatusHub& hub,
                                                     HomeDnsUpstreams& upstreams, PreflightEnvironment environment) {
    // Both environment pointers are dereferenced here and must not be null.
    const Run run{policy, hub, upstreams, *environment.clock, *environment.setup};
    show(hub, kCheckingStatus);
    auto survey = co_await home_setup::survey_and_evaluate(run.setup, policy);
    if (!survey) {
        if (survey.error().kind != Kind::ApprovedNetworksPending) co_return needs_review(survey.error());
        auto waited = co_await wait_for_approved_networks(run);
        if (!waited) co_return std::unexpected(std::move(waited.error()));
    }
    auto transport = co_await wait_for_resolver(run);
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    co_return co_await publish(run, *transport);
}

runtime::Task<std::optional<PreflightResult>> preflight_with_cancellation(runtime::CancellationToken token,
                                                                          runtime::Task<PreflightResult> preflight) {
    // An already cancelled token returns before the preflight is awaited at all.
    if (token.is_cancelled()) co_return std::nullopt;
    auto cancelled = token.cancelled();
    auto raced = co_await runtime::select(std::move(cancelled), std::move(preflight));
    // Index 0 is the token, matching the argument order of the select; index 1 carries the
    // preflight's own result, success or failure.
    if (raced.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
}

}  // namespace korvane::mesh_vpn::home_runtime::preflight
