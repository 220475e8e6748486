#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.hpp"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/frame_input.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/input_wait.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using home_budget::HomeBudget;
using home_budget::HomeDeviceShare;

constexpr unsigned kReadyPassesInARow = 128;
// Turns of the strand a pass with nothing ready lets go by before it
// waits: a wake-up handed to another task of the strand reaches it in two
// (through the scheduler, then the strand).
constexpr unsigned kTurnsBeforeAWait = 2;

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

// The side's passes; the caller runs them as one flow under the
// authorization.
rt::Task<std::expected<void, ServiceError>> local_passes(admission::home_authorization::HomeAuthorization authorization,
                                                         std::shared_ptr<HomeBudget> budget,
                                                         std::shared_ptr<HomeDeviceShare> device,
                                                         rt::CancellationToken cancel, HomeDnsReadBuffer client,
                                                         std::optional<rt::mpsc::Sender<HomeDnsTcpQuery>> queries,
                                                         rt::mpsc::Receiver<HomeDnsTcpAnswer> answers, bool observed) {
    rt::Clock& clock = authorization.shared()->clock();
    client.read_ahead(kHomeDnsClientReadAhead);
    HomeDnsTcpInput input;
    std::uint64_t admitted = 0;
    bool paused = false;
    const rt::Duration idle_timeout = observed ? rt::Duration(kHomeDnsObservedIdleLimit) : kHomeDnsIdleLimit;
    rt::Instant idle_deadline = clock.now() + idle_timeout;
    unsigned ready_streak = 0;

    for (;;) {
        std::optional<rt::Instant> deadline;
        if (input.frame_under_way())
            deadline = input.frame_deadline;
        else if (queries && admitted == 0)
            deadline = idle_deadline;
        if (!queries && admitted == 0) co_return std::expected<void, ServiceError>{};

        HomeDnsReadBuffer* reading = queries && !paused ? &client : nullptr;
        // A pass whose event is ready at once needs no wait; every so many
        // such passes one waits anyway, so the strand's other work runs.
        // Nothing ready, the pass first lets the strand's queued work run
        // (the resolver side answering a query just handed over, the stack
        // delivering input) and looks again: a full wait under the
        // authorization costs far more than those turns.
        const HomeDnsTcpInputWait wait{&cancel, deadline, &answers, reading};
        std::optional<std::expected<HomeDnsTcpInputEvent, ServiceError>> event;
        if (++ready_streak < kReadyPassesInARow) {
            event = poll_home_dns_tcp_input(authorization, wait);
            for (unsigned turn = 0; !event && turn < kTurnsBeforeAWait; ++turn)
                co_await rt::yield_now();
            if (!event) event = poll_home_dns_tcp_input(authorization, wait);
        }
        if (!event) {
            ready_streak = 0;
            // A step of the side's own run: no run of its own per wait.
            auto pass = read_home_dns_tcp_input_step(authorization, wait);
            event = co_await std::move(pass);
        }
        if (!*event) co_return std::unexpected(std::move(event->error()));
        HomeDnsTcpInputEvent& ready = **event;

        if (std::holds_alternative<HomeDnsTcpDeadlinePassed>(ready))
            co_return std::unexpected(
                ServiceError{ServiceError::ConnectionTimeout{std::string(kHomeDnsClientSubject)}});
        if (std::holds_alternative<HomeDnsTcpAnswersClosed>(ready))
            co_return std::unexpected(
                state_error("Home DNS response producer closed before local forwarding finished"));

        if (std::holds_alternative<HomeDnsTcpInputEnded>(ready)) {
            if (input.frame_under_way())
                co_return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kHomeDnsFrameInvalidText)}});
            // No query follows: the resolver side sees the queue close once
            // its other senders are gone.
            queries.reset();
            continue;
        }

        if (auto* answer = std::get_if<HomeDnsTcpAnswer>(&ready)) {
            HomeDnsTcpAnswer record = std::move(*answer);
            auto write = write_strict_home_dns_tcp_frame(client, record.message, authorization, cancel);
            std::expected<void, ServiceError> written = co_await std::move(write);
            if (!written) co_return std::unexpected(std::move(written.error()));
            {
                // Gives the query's share of the budget back.
                HomeDnsTcpAnswer released = std::move(record);
            }
            if (admitted == 0) co_return std::unexpected(state_error("Home DNS response has no admitted query"));
            --admitted;
            paused = false;
            idle_deadline = clock.now() + idle_timeout;
            continue;
        }

        // Input is buffered: admit a query for it first.
        if (!input.reservation) {
            std::expected<home_budget::HomeReservation, ServiceError> reserved =
                home_budget::reserve_home_flow_budget(budget, device);
            if (!reserved) {
                if (admitted == 0) co_return std::unexpected(std::move(reserved.error()));
                KLOG_DEBUG(kLocalIoLogTarget, kLocalIoPausedMessage,
                           platform::logging::field("error", errors::to_string(reserved.error())));
                paused = true;
                continue;
            }
            input.reservation.emplace(std::move(*reserved));
        }
        if (std::expected<void, ServiceError> current =
                admission::home_authorization::check_home_authorization_current(authorization);
            !current)
            co_return std::unexpected(std::move(current.error()));
        std::expected<HomeDnsTcpFeed, ServiceError> fed =
            feed_home_dns_tcp_input(input, client.buffered(), clock.now());
        if (!fed) co_return std::unexpected(std::move(fed.error()));
        client.consume(fed->taken);
        idle_deadline = clock.now() + idle_timeout;
        if (!fed->frame) continue;

        if (admitted == std::numeric_limits<std::uint64_t>::max())
            co_return std::unexpected(state_error("Home DNS admitted query count exhausted"));
        ++admitted;
        if (!queries) co_return std::unexpected(state_error("Home DNS input closed before query admission"));
        HomeDnsTcpQuery query{std::move(fed->frame->reservation), std::move(fed->frame->body)};
        // A free slot takes the query at once, after the hand-over's first
        // look at the token and the authorization; a closed queue hands
        // the query back and it goes, with its reservation.
        constexpr std::string_view kReceiverClosed = "Home DNS query receiver closed";
        if (auto at_once = try_send_home_dns_item(authorization, cancel, *queries, query, kReceiverClosed)) {
            if (!*at_once) co_return std::unexpected(std::move(at_once->error()));
            continue;
        }
        auto send = send_home_dns_item(authorization, cancel, *queries, std::move(query), kReceiverClosed);
        const std::expected<void, ServiceError> handed = co_await std::move(send);
        if (!handed) co_return std::unexpected(std::move(handed.error()));
    }
}

}  // namespace

rt::Task<std::expected<void, ServiceError>> run_home_dns_tcp_local_io(
    admission::home_authorization::HomeAuthorization authorization, std::shared_ptr<HomeBudget> budget,
    std::shared_ptr<HomeDeviceShare> device, rt::CancellationToken cancel, HomeDnsReadBuffer client,
    std::optional<rt::mpsc::Sender<HomeDnsTcpQuery>> queries, rt::mpsc::Receiver<HomeDnsTcpAnswer> answers,
    bool observed) {
    // One run for the side's whole life: each wait and write inside it is a
    // step of this run and takes no watch of its own.
    auto passes = local_passes(authorization, std::move(budget), std::move(device), std::move(cancel),
                               std::move(client), std::move(queries), std::move(answers), observed);
    co_return co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(passes));
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
