/*
 * Builds one fixed DNS query, carries it over UDP and TCP, and turns what comes back into an
 * outcome for each transport. probe_home_resolver checks the request, draws one identifier and
 * gives the same query to both exchanges. An exchange returns a ResolverExchangeResult, which
 * probe_with_timeout folds into a ProbeOutcome; a further time-out bounds the pair. Cancellation
 * takes another way: it leaves an exchange as an exception, so it cannot pass for a network
 * failure.
 */
#include "mesh_vpn/home_setup/resolver.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace korvane::mesh_vpn::home_setup {

namespace {

// Size of the fixed DNS header; the question starts at this offset in both query and answer.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kLongestDatagram = 65535;
// example.com, type A, class IN.
constexpr std::array<std::uint8_t, 17> kQuestion = {7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 3,
                                                    'c', 'o', 'm', 0,   0,   1,   0,   1};
// 12 + 17 = 29: nothing follows the question, so a name of another length needs a new
// kResolverProbeQueryBytes.
static_assert(kHeaderBytes + kQuestion.size() == kResolverProbeQueryBytes);

ResolverExchangeError invalid_data(std::string text) {
    return {ResolverExchangeError::Kind::InvalidData, 0, std::move(text)};
}

ResolverExchangeResult os_failure(const asio::error_code& error) {
    return std::unexpected(ResolverExchangeError{ResolverExchangeError::Kind::Os, error.value(), error.message()});
}

// An exchange cut short by the time-out or the caller ends as cancelled,
// never as an outcome.
void rethrow_if_aborted(const asio::error_code& error) {
    // Has to run after each awaited operation and before the general error check, which would
    // otherwise report the abort as an Os failure.
    if (error == asio::error::operation_aborted) throw std::system_error(error);
}

// Network byte order: the bytes 0x01, 0x2c give 1 * 256 + 44 = 300. The caller makes sure that `at
// + 1` lies inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The kernel's random source; it blocks only before the pool is first
// seeded, and a failure here is a broken system.
std::uint16_t random_query_id() {
    std::uint16_t id = 0;
    for (;;) {
        const ssize_t got = ::getrandom(&id, sizeof id, 0);
        if (got == static_cast<ssize_t>(sizeof id)) return id;
        // An interrupted call goes round again, and so does a short one, whose bytes are
        // overwritten by the next draw.
        if (got < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "getrandom");
    }
}

template <class Endpoint>
Endpoint endpoint_of(const platform::records::SocketAddress& address) {
    return Endpoint(address.address, address.port);
}

}  // namespace

ResolverProbeQuery build_resolver_probe_query(std::uint16_t id) {
    // Zeroed first, so the bytes not set below are already right: the remaining flags and the
    // three record counts stay 0.
    ResolverProbeQuery query{};
    query[0] = static_cast<std::uint8_t>(id >> 8);
    query[1] = static_cast<std::uint8_t>(id);
    query[2] = 0x01;  // RD
    query[5] = 1;     // one question
    std::memcpy(query.data() + kHeaderBytes, kQuestion.data(), kQuestion.size());
    return query;
}

ResolverExchangeResult check_resolver_probe_response(std::span<const std::uint8_t> query,
                                                     std::span<const std::uint8_t> response) {
    const auto refuse = [] { return std::unexpected(invalid_data("invalid DNS response")); };
    // These checks precede every read: they cover the header offsets used below and keep the
    // question comparison inside the response. With the 29-byte query, a 28-byte answer is refused
    // here.
    if (query.size() < kHeaderBytes || response.size() < kHeaderBytes || response.size() < query.size()) {
        return refuse();
    }
    if (read_u16(response, 0) != read_u16(query, 0)) return refuse();
    const std::uint16_t flags = read_u16(response, 2);
    const bool is_response = (flags & 0x8000) != 0;
    // The top bit marks a response and the low four bits hold the result code: 0x8180 passes,
    // while 0x8183 (no such name) and 0x0100 (a query) are refused.
    if (!is_response || (flags & 0x000f) != 0) return refuse();
    if (read_u16(response, 4) != 1) return refuse();
    // Compares raw bytes, so a name echoed in another letter case is refused.
    if (!std::equal(query.begin() + kHeaderBytes, query.end(), response.begin() + kHeaderBytes)) return refuse();
    return {};
}

ResolverExchangeResult check_resolver_probe_response_length(std::uint16_t length) {
    // A length from 12 to 28 passes here and is refused by check_resolver_probe_response once the
    // body has been read.
    if (length < kHeaderBytes) return std::unexpected(invalid_data("invalid DNS response length"));
    return {};
}

// The arguments are taken by value because the coroutine's frame outlives the call that created
// it; a reference to a caller's temporary could dangle.
platform::runtime::Task<ResolverExchangeResult> resolver_udp_exchange(platform::records::SocketAddress resolver,
                                                                      ResolverProbeQuery query) {
    using asio::ip::udp;
    const auto executor = co_await asio::this_coro::executor;
    const udp::endpoint remote = endpoint_of<udp::endpoint>(resolver);
    udp::socket socket(executor);
    asio::error_code error;
    socket.open(remote.protocol(), error);
    if (!error) socket.bind(udp::endpoint(remote.protocol(), 0), error);
    // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other senders
    // are not delivered, and a port-unreachable reply can surface as an error on a later
    // operation.
    if (!error) socket.connect(remote, error);
    if (error) co_return os_failure(error);
    co_await socket.async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, error));
    rethrow_if_aborted(error);
    if (error) co_return os_failure(error);
    std::vector<std::uint8_t> answer(kLongestDatagram);
    // A single receive decides: a datagram that fails the check ends the exchange instead of being
    // skipped in favour of a later one.
    const std::size_t got =
        co_await socket.async_receive(asio::buffer(answer), asio::redirect_error(asio::use_awaitable, error));
    rethrow_if_aborted(error);
    if (error) co_return os_failure(error);
    co_return check_resolver_probe_response(query, std::span(answer.data(), got));
}

platform::runtime::Task<ResolverExchangeResult> resolver_tcp_exchange(platform::records::SocketAddress resolver,
                                                                      ResolverProbeQuery query) {
    using asio::ip::tcp;
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::error_code error;
    co_await socket.async_connect(endpoint_of<tcp::endpoint>(resolver),
                                  asio::redirect_error(asio::use_awaitable, error));
    rethrow_if_aborted(error);
    if (error) co_return os_failure(error);

    // Big-endian length, here 0x00, 0x1d for 29 bytes. The constant high byte is right only while
    // the query stays under 256 bytes.
    const std::array<std::uint8_t, 2> prefix = {0, static_cast<std::uint8_t>(query.size())};
    const std::array<asio::const_buffer, 2> request = {asio::buffer(prefix), asio::buffer(query)};
    const std::size_t written =
        co_await asio::async_write(socket, request, asio::redirect_error(asio::use_awaitable, error));
    rethrow_if_aborted(error);
    if (error) co_return os_failure(error);
    if (written != prefix.size() + query.size()) {
        co_return std::unexpected(
            ResolverExchangeError{ResolverExchangeError::Kind::WriteZero, 0, "failed to write whole buffer"});
    }

    // Returns the read without waiting for it, so the memory behind `into` must live until the
    // await ends. Both reads report through the one `error`, which must be examined before the
    // next read starts.
    const auto read_exactly = [&socket, &error](std::span<std::uint8_t> into) {
        return asio::async_read(socket, asio::buffer(into.data(), into.size()),
                                asio::redirect_error(asio::use_awaitable, error));
    };
    // Must be called while `error` still holds the failed read's code; an early close by the peer
    // is told apart from the system's errors.
    const auto read_failure = [&error]() -> ResolverExchangeResult {
        if (error == asio::error::eof) {
            return std::unexpected(
                ResolverExchangeError{ResolverExchangeError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"});
        }
        return os_failure(error);
    };

    std::array<std::uint8_t, 2> length_bytes{};
    auto read_length = read_exactly(length_bytes);
    co_await std::move(read_length);
    rethrow_if_aborted(error);
    if (error) co_return read_failure();
    const std::uint16_t length = read_u16(length_bytes, 0);
    if (auto checked = check_resolver_probe_response_length(length); !checked) co_return checked;

    // The 16-bit prefix limits this allocation to 65535 bytes.
    std::vector<std::uint8_t> answer(length);
    auto read_answer = read_exactly(answer);
    co_await std::move(read_answer);
    rethrow_if_aborted(error);
    if (error) co_return read_failure();
    auto checked = check_resolver_probe_response(query, answer);
    // The verdict is already held in `checked`, so a failing shutdown cannot change it.
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return checked;
}

platform::runtime::Task<ProbeOutcome> probe_with_timeout(platform::runtime::Clock& clock,
                                                         platform::runtime::Duration limit,
                                                         platform::runtime::Task<ResolverExchangeResult> exchange) {
    auto bounded = platform::runtime::timeout(clock, limit, std::move(exchange));
    auto result = co_await std::move(bounded);
    if (!result) co_return ProbeOutcome::TimedOut;
    // Two results are nested: the outer one, tested above, says whether the limit passed, and the
    // inner one says whether the exchange succeeded.
    co_return *result ? ProbeOutcome::Answered : ProbeOutcome::Failed;
}

namespace {

platform::runtime::Task<ResolverProbeOutcomes> probe_both(platform::runtime::Clock& clock,
                                                          platform::records::SocketAddress resolver,
                                                          platform::runtime::Duration limit, ResolverProbeQuery query) {
    using namespace asio::experimental::awaitable_operators;
    auto udp_exchange = resolver_udp_exchange(resolver, query);
    auto tcp_exchange = resolver_tcp_exchange(resolver, query);
    auto udp = probe_with_timeout(clock, limit, std::move(udp_exchange));
    auto tcp = probe_with_timeout(clock, limit, std::move(tcp_exchange));
    // Runs both sides concurrently and waits for both. Time-outs and failures are plain values by
    // now, so one transport's failure does not cancel the other; an exception would.
    auto both = std::move(udp) && std::move(tcp);
    const auto [udp_outcome, tcp_outcome] = co_await std::move(both);
    co_return ResolverProbeOutcomes{udp_outcome, tcp_outcome};
}

}  // namespace

platform::runtime::Task<ResolverProbeResult> probe_home_resolver(platform::runtime::Clock& clock,
                                                                 ResolverProbeRequest request) {
    // Negative limits are refused together with zero.
    if (request.transport_timeout <= platform::runtime::Duration::zero()) {
        co_return std::unexpected(HomeInventoryError{HomeInventoryError::Kind::ZeroProbeTimeout, {}});
    }
    // A resolver on this host (systemd-resolved's 127.0.0.53, a local
    // cache) would answer for the host's own configuration, not the home
    // network's; it is used only with the policy's explicit consent.
    if (request.resolver.address.is_loopback() && !request.loopback_resolver_explicitly_accepted) {
        co_return std::unexpected(HomeInventoryError{HomeInventoryError::Kind::LoopbackResolverConsentRequired, {}});
    }
    const ResolverProbeQuery query = build_resolver_probe_query(random_query_id());
    auto both = probe_both(clock, request.resolver, request.transport_timeout, query);
    // With a 2 s transport time-out and a 1 s overall bound, two silent transports give an empty
    // optional, not two TimedOut outcomes. An outcome that one transport had already reached is
    // dropped as well.
    auto bounded = platform::runtime::timeout(clock, request.overall_bound, std::move(both));
    auto result = co_await std::move(bounded);
    if (!result) co_return std::optional<ResolverProbeOutcomes>{};
    co_return std::optional<ResolverProbeOutcomes>{*result};
}

}  // namespace korvane::mesh_vpn::home_setup
