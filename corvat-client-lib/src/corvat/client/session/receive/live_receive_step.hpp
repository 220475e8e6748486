// One selection step of the live receive engine: the engine's own branches
// (its stops: receivers, the session's replay release) polled first, in the
// order given, then the step's body, the work on the current packet, under
// the deadline the engine set for it, if any. The first branch to finish
// decides; when several are ready together the earliest wins, so a ready
// stop is taken even when the body could finish too. The body's outcome,
// or "live receive deadline expired", is the last alternative of the
// result.
//
// The same step serves both of the engine's selections: over an
// authenticated session packet (`poll_live_receive_step`, whose body is
// `deliver_authenticated_packet`) and over a plain live packet (the body is
// the engine's packet receiver).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>

#include "corvat/client/session/receive/authenticated_delivery.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::client {

// The body was still running when the engine's deadline for the packet
// passed.
struct LiveReceiveDeadlineExpired {
    static constexpr std::string_view message() { return "live receive deadline expired"; }
    friend bool operator==(const LiveReceiveDeadlineExpired&, const LiveReceiveDeadlineExpired&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LiveReceiveDeadlineExpired&) { return out << message(); }
};

template <class T>
using LiveBodyOutcome = std::expected<platform::runtime::SelectValue<T>, LiveReceiveDeadlineExpired>;

// The stops' values, in their order, then the body's outcome.
template <class Body, class... Stops>
using LiveStepResult = std::variant<platform::runtime::SelectValue<Stops>..., LiveBodyOutcome<Body>>;

namespace detail {

template <class T>
platform::runtime::Task<LiveBodyOutcome<T>> bounded_live_body(platform::runtime::Clock& clock,
                                                              std::optional<platform::runtime::Instant> deadline,
                                                              platform::runtime::Task<T> body) {
    if (deadline) {
        auto bounded = co_await platform::runtime::deadline(clock, *deadline, std::move(body));
        if (!bounded) co_return std::unexpected(LiveReceiveDeadlineExpired{});
        co_return std::move(*bounded);
    }
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(body);
    }
}

}  // namespace detail

// `clock` must outlive the step; without a deadline the body runs
// unbounded.
template <class Body, class... Stops>
platform::runtime::Task<LiveStepResult<Body, Stops...>> poll_live_step(
    platform::runtime::Clock& clock, std::optional<platform::runtime::Instant> deadline,
    platform::runtime::Task<Body> body, platform::runtime::Task<Stops>... stops) {
    auto bounded = detail::bounded_live_body(clock, deadline, std::move(body));
    if constexpr (sizeof...(Stops) == 0) {
        auto ended = co_await std::move(bounded);
        co_return LiveStepResult<Body>{std::move(ended)};
    } else {
        auto chosen = co_await platform::runtime::select(std::move(stops)..., std::move(bounded));
        co_return std::move(chosen);
    }
}

// The step over an authenticated session packet: its delivery, on the
// packet's pacing clock.
template <class... Stops>
platform::runtime::Task<LiveStepResult<std::expected<DeliveredSessionPacket, SessionReceiveError>, Stops...>>
poll_live_receive_step(AuthenticatedSessionPacket packet, std::optional<platform::runtime::Instant> deadline,
                       platform::runtime::Task<Stops>... stops) {
    const std::shared_ptr<DownloadPacing> pacing = packet.download_pacing;
    co_return co_await poll_live_step(pacing->clock(), deadline, deliver_authenticated_packet(std::move(packet)),
                                      std::move(stops)...);
}

}  // namespace korvane::corvat::client
