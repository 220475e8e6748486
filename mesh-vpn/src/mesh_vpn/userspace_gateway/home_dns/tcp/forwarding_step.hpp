// The waits of strict Home DNS over TCP: every one runs under the client's
// Home authorization (`run_home_flow_authorized`) and looks first, on every
// wake-up, at the connection's or resolver's cancellation token ("Home DNS
// forwarding was cancelled").
//
// `run_home_dns_query` is the Home DNS forwarding step: one I/O operation
// (a whole write, an exact read, a flush, a wait for data) bounded by a
// deadline of its own, 5 s from the step's start unless told otherwise. A
// passed deadline is `ConnectionTimeout` naming "Home DNS resolver", an I/O
// error `Io`; the runner's own endings pass through.
//
// `write_strict_home_dns_tcp_frame` writes one DNS-over-TCP frame as three
// such steps: the 2-byte big-endian length, the message, the flush. A
// message over 65,535 bytes fails with `Protocol` "strict Home DNS TCP
// frame is too large" and nothing is written.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

using admission::home_authorization::HomeAuthorization;
using errors::ServiceError;

inline constexpr std::chrono::seconds kHomeDnsStepLimit{5};
inline constexpr std::size_t kHomeDnsLargestFrame = 65'535;

inline constexpr std::string_view kHomeDnsCancelledText = "Home DNS forwarding was cancelled";
inline constexpr std::string_view kHomeDnsResolverSubject = "Home DNS resolver";
inline constexpr std::string_view kHomeDnsFrameTooLargeText = "strict Home DNS TCP frame is too large";

ServiceError home_dns_cancelled_error();
ServiceError home_dns_resolver_timeout();

namespace detail {

template <class T>
platform::runtime::Task<std::expected<T, ServiceError>> first_of_cancel(
    const platform::runtime::CancellationToken& cancel, platform::runtime::Task<std::expected<T, ServiceError>> work) {
    auto cancelled = cancel.cancelled();
    auto woke = co_await platform::runtime::select(std::move(cancelled), std::move(work));
    if (woke.index() == 0) co_return std::unexpected(home_dns_cancelled_error());
    co_return std::move(std::get<1>(woke));
}

template <class Source>
platform::runtime::Task<std::expected<void, ServiceError>> first_of_cancel_source(
    const platform::runtime::CancellationToken& cancel, Source source) {
    auto waiting = platform::runtime::first_of(cancel.cancelled_source(), std::move(source));
    const std::size_t woke = co_await std::move(waiting);
    if (woke == 0) co_return std::unexpected(home_dns_cancelled_error());
    co_return std::expected<void, ServiceError>{};
}

template <class T>
platform::runtime::Task<std::expected<T, ServiceError>> bounded_operation(
    platform::runtime::Clock& clock, platform::runtime::Instant at,
    platform::runtime::Task<std::expected<T, IoError>> operation) {
    auto bounded = platform::runtime::deadline(clock, at, std::move(operation));
    platform::runtime::TimeoutResult<std::expected<T, IoError>> done = co_await std::move(bounded);
    if (!done) co_return std::unexpected(home_dns_resolver_timeout());
    if (!*done) co_return std::unexpected(ServiceError{ServiceError::Io{std::move(done->error())}});
    if constexpr (std::is_void_v<T>)
        co_return std::expected<void, ServiceError>{};
    else
        co_return std::move(**done);
}

}  // namespace detail

// `work` under the authorization, the token looked at first.
template <class T>
platform::runtime::Task<std::expected<T, ServiceError>> run_home_dns_wait(
    const HomeAuthorization& authorization, const platform::runtime::CancellationToken& cancel,
    platform::runtime::Task<std::expected<T, ServiceError>> work) {
    auto guarded = detail::first_of_cancel<T>(cancel, std::move(work));
    co_return co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(guarded));
}

// `source` (a `first_of` source) under the authorization, the token looked
// at first: none when the source won, else the cancellation. The wait
// parks on both directly, so it spawns no task and keeps no value of the
// source in its frame (the source leaves what it won where it was told).
template <class Source>
platform::runtime::Task<std::expected<void, ServiceError>> wait_home_dns_source(
    const HomeAuthorization& authorization, const platform::runtime::CancellationToken& cancel, Source source) {
    auto waiting = detail::first_of_cancel_source(cancel, std::move(source));
    co_return co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(waiting));
}

// `item` onto a bounded queue without waiting, after the wait's first look
// (the token, then the authorization): none when it would wait (the item
// is left as it was), else the outcome; a closed queue is `State`
// `closed_text` and the item then goes, with whatever it holds.
template <class T>
std::optional<std::expected<void, ServiceError>> try_send_home_dns_item(
    const HomeAuthorization& authorization, const platform::runtime::CancellationToken& cancel,
    platform::runtime::mpsc::Sender<T>& queue, T& item, std::string_view closed_text) {
    namespace rt = platform::runtime;
    if (cancel.is_cancelled() || !admission::home_authorization::check_home_authorization_current(authorization))
        return std::nullopt;
    std::expected<rt::mpsc::Permit<T>, rt::TrySendError<std::monostate>> slot = queue.try_reserve();
    if (!slot && slot.error().kind != rt::TrySendError<std::monostate>::Kind::closed) return std::nullopt;
    if (slot && std::move(*slot).send(std::move(item))) return std::expected<void, ServiceError>{};
    T gone = std::move(item);
    return std::unexpected(ServiceError{ServiceError::State{std::string(closed_text)}});
}

// The same under the authorization, waiting when it must: the wait for a
// slot is a `first_of` source beside the token, so no task acquires it.
template <class T>
platform::runtime::Task<std::expected<void, ServiceError>> send_home_dns_item(
    const HomeAuthorization& authorization, const platform::runtime::CancellationToken& cancel,
    platform::runtime::mpsc::Sender<T>& queue, T item, std::string_view closed_text) {
    if (auto at_once = try_send_home_dns_item(authorization, cancel, queue, item, closed_text))
        co_return std::move(*at_once);
    typename platform::runtime::mpsc::Sender<T>::Reserved reserved;
    auto waiting = wait_home_dns_source(authorization, cancel, queue.reserve_source(&reserved));
    std::expected<void, ServiceError> waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    if (!reserved || !*reserved || !std::move(**reserved).send(std::move(item)))
        co_return std::unexpected(ServiceError{ServiceError::State{std::string(closed_text)}});
    co_return std::expected<void, ServiceError>{};
}

// One forwarding step; its deadline is `limit` from now on the
// authorization's clock.
template <class T>
platform::runtime::Task<std::expected<T, ServiceError>> run_home_dns_query(
    const HomeAuthorization& authorization, const platform::runtime::CancellationToken& cancel,
    platform::runtime::Task<std::expected<T, IoError>> operation,
    platform::runtime::Duration limit = kHomeDnsStepLimit) {
    platform::runtime::Clock& clock = authorization.shared()->clock();
    auto bounded = detail::bounded_operation<T>(clock, clock.now() + limit, std::move(operation));
    co_return co_await run_home_dns_wait<T>(authorization, cancel, std::move(bounded));
}

platform::runtime::Task<std::expected<void, ServiceError>> write_strict_home_dns_tcp_frame(
    HomeDnsReadBuffer& writer, std::span<const std::uint8_t> message, const HomeAuthorization& authorization,
    const platform::runtime::CancellationToken& cancel);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
