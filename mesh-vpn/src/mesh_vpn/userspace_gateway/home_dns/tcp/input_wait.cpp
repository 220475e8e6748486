#include "mesh_vpn/userspace_gateway/home_dns/tcp/input_wait.hpp"

#include <span>
#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using Outcome = std::expected<HomeDnsTcpInputEvent, ServiceError>;

ServiceError read_failed(IoError error) {
    return ServiceError{ServiceError::Io{std::move(error)}};
}

rt::Task<Outcome> input_source(HomeDnsReadBuffer& client) {
    std::expected<std::span<const std::uint8_t>, IoError> held = co_await client.fill();
    if (!held) co_return std::unexpected(read_failed(std::move(held.error())));
    if (held->empty()) co_return HomeDnsTcpInputEnded{};
    co_return HomeDnsTcpInputAvailable{};
}

// The sources looked at once, in their order: none when nothing is ready.
std::optional<Outcome> look(const HomeDnsTcpInputWait& wait, rt::Clock& clock) {
    if (wait.cancel->is_cancelled()) return std::unexpected(home_dns_cancelled_error());
    if (wait.deadline && clock.now() >= *wait.deadline) return HomeDnsTcpDeadlinePassed{};
    std::expected<HomeDnsTcpAnswer, rt::TryRecvError> answer = wait.answers->try_receive();
    if (answer) return std::move(*answer);
    if (answer.error() == rt::TryRecvError::closed) return HomeDnsTcpAnswersClosed{};
    if (!wait.client) return std::nullopt;
    std::optional<std::expected<std::span<const std::uint8_t>, IoError>> held = wait.client->try_fill();
    if (!held) return std::nullopt;
    if (!*held) return std::unexpected(read_failed(std::move(held->error())));
    if ((*held)->empty()) return HomeDnsTcpInputEnded{};
    return HomeDnsTcpInputAvailable{};
}

// The wait on the client's input: the stream's readiness where it has one
// (the look then takes the bytes), else a read of its own as a task.
rt::AnySource input_source_of(HomeDnsReadBuffer& client, std::optional<Outcome>* read) {
    if (std::optional<rt::AnySource> readable = client.stream()->readable_source()) return std::move(*readable);
    return rt::AnySource(rt::task_source(input_source(client), read));
}

// `refused` is the first look of the run the pass is a step of, if any.
rt::Task<Outcome> first_ready(HomeDnsTcpInputWait wait, rt::Clock& clock, std::optional<ServiceError> refused) {
    if (refused) co_return std::unexpected(std::move(*refused));
    for (;;) {
        // What is ready already is taken in order; the wait below need not
        // start in the same turn.
        if (std::optional<Outcome> ready = look(wait, clock)) co_return std::move(*ready);
        // One wait parked directly on the token, the clock, the answer
        // queue and, where the stream can, its readiness.
        std::optional<Outcome> read;
        auto waiting = rt::first_of(
            wait.cancel->cancelled_source(),
            rt::optional_source(wait.deadline ? std::optional(clock.alarm_source(*wait.deadline)) : std::nullopt),
            wait.answers->ready_source(),
            rt::optional_source(wait.client ? std::optional(input_source_of(*wait.client, &read)) : std::nullopt));
        const std::size_t woke = co_await std::move(waiting);
        // Sources that became ready in the same turn as the winner still
        // come in order: the token, then the deadline (an answer taken
        // meanwhile goes with the connection, which either ends).
        if (woke == 0 || wait.cancel->is_cancelled()) co_return std::unexpected(home_dns_cancelled_error());
        if (woke == 1 || (wait.deadline && clock.now() >= *wait.deadline)) co_return HomeDnsTcpDeadlinePassed{};
        if (woke == 3 && read) co_return std::move(*read);
        // An answer is waiting (or none can come), or the stream is
        // readable: taken by the look.
    }
}

}  // namespace

rt::Task<Outcome> read_home_dns_tcp_input(const admission::home_authorization::HomeAuthorization& authorization,
                                          HomeDnsTcpInputWait wait) {
    auto pass = first_ready(wait, authorization.shared()->clock(), std::nullopt);
    co_return co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(pass));
}

rt::Task<Outcome> read_home_dns_tcp_input_step(const admission::home_authorization::HomeAuthorization& authorization,
                                               HomeDnsTcpInputWait wait) {
    return first_ready(wait, authorization.shared()->clock(),
                       admission::home_authorization::home_flow_first_look(authorization));
}

std::optional<Outcome> poll_home_dns_tcp_input(const admission::home_authorization::HomeAuthorization& authorization,
                                               const HomeDnsTcpInputWait& wait) {
    if (!admission::home_authorization::check_home_authorization_current(authorization)) return std::nullopt;
    return look(wait, authorization.shared()->clock());
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
