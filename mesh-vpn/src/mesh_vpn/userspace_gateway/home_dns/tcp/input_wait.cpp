#include "mesh_vpn/userspace_gateway/home_dns/tcp/input_wait.hpp"

#include <span>
#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using Outcome = std::expected<HomeDnsTcpInputEvent, ServiceError>;

ServiceError read_failed(IoError error) {
    return ServiceError{ServiceError::Io{std::move(error)}};
}

// A source the pass leaves out: it never becomes ready.
rt::Task<Outcome> never() {
    rt::Notify none;
    co_await none.notified();
    co_return HomeDnsTcpDeadlinePassed{};
}

// A pass without a deadline: an alarm that never rings.
rt::Task<bool> no_alarm() {
    rt::Notify none;
    co_await none.notified();
    co_return false;
}

rt::Task<Outcome> answer_source(rt::mpsc::Receiver<HomeDnsTcpAnswer>& answers) {
    std::optional<HomeDnsTcpAnswer> next = co_await answers.receive();
    if (!next) co_return HomeDnsTcpAnswersClosed{};
    co_return std::move(*next);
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

rt::Task<Outcome> first_ready(HomeDnsTcpInputWait wait, rt::Clock& clock) {
    // What is ready already is taken in order; the waits below need not
    // start in the same turn.
    if (std::optional<Outcome> ready = look(wait, clock)) co_return std::move(*ready);
    auto cancelled = wait.cancel->cancelled();
    // The alarm races as it is: one that lost answers its cancellation with
    // `false`, which the decided select drops, so a pass that input or an
    // answer wins throws nothing. `false` only decides when the wait itself
    // was told to stop.
    auto timer = wait.deadline ? clock.alarm_until(*wait.deadline) : no_alarm();
    auto answer = answer_source(*wait.answers);
    auto reading = wait.client ? input_source(*wait.client) : never();
    auto woke = co_await rt::select(std::move(cancelled), std::move(timer), std::move(answer), std::move(reading));
    if (woke.index() == 1 && !std::get<1>(woke)) rt::detail::throw_cancelled();
    // Sources that became ready in the same turn as the winner still come
    // in order: the token, then the deadline (an answer taken meanwhile
    // goes with the connection, which either ends).
    if (woke.index() == 0 || wait.cancel->is_cancelled()) co_return std::unexpected(home_dns_cancelled_error());
    if (woke.index() == 1 || (wait.deadline && clock.now() >= *wait.deadline)) co_return HomeDnsTcpDeadlinePassed{};
    if (woke.index() == 2) co_return std::move(std::get<2>(woke));
    co_return std::move(std::get<3>(woke));
}

}  // namespace

rt::Task<Outcome> read_home_dns_tcp_input(const admission::home_authorization::HomeAuthorization& authorization,
                                          HomeDnsTcpInputWait wait) {
    auto pass = first_ready(wait, authorization.shared()->clock());
    co_return co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(pass));
}

std::optional<Outcome> poll_home_dns_tcp_input(const admission::home_authorization::HomeAuthorization& authorization,
                                               const HomeDnsTcpInputWait& wait) {
    if (!admission::home_authorization::check_home_authorization_current(authorization)) return std::nullopt;
    return look(wait, authorization.shared()->clock());
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
