#include "relay/transport/quic_client/connect_race.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"
#include "relay/transport/quic_client/client_errors.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using asio::ip::udp;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return port;
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::error_code error;
    const auto address = asio::ip::make_address(std::string(host), error);
    if (error || address.is_v6() != bracketed) return std::nullopt;
    return udp::endpoint(address, *port);
}

std::expected<std::vector<udp::endpoint>, AnyError> lookup_host(const std::string& host) {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos) return std::unexpected(AnyError(HostLookupError{"invalid socket address"}));
    const std::string name = host.substr(0, colon);
    const std::string service = host.substr(colon + 1);
    if (!parse_port(service)) return std::unexpected(AnyError(HostLookupError{"invalid port value"}));
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    ::addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(AnyError(HostLookupError{::gai_strerror(rc)}));
    }
    std::vector<udp::endpoint> addresses;
    for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        udp::endpoint address;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

}  // namespace

std::expected<ConnectAttempt, AnyError> prepare_connect_attempt(const RelayQuicClient& client,
                                                                const udp::endpoint& remote) {
    auto endpoint = endpoint_for_address_family(*client.endpoint, remote, client.environment);
    if (!endpoint) return std::unexpected(endpoint.error());
    return ConnectAttempt{std::move(*endpoint), remote};
}

rt::Task<std::expected<void, AnyError>> connect_relay_addresses(RelayQuicClient& client,
                                                                std::vector<udp::endpoint> addresses,
                                                                std::shared_ptr<rt::Clock> clock) {
    // The endpoint's own family first; IPv4 when its address cannot be read.
    const auto local = client.endpoint->endpoint_local_address();
    const bool prefer_v6 = local && local->address().is_v6();
    std::stable_sort(addresses.begin(), addresses.end(), [prefer_v6](const udp::endpoint& a, const udp::endpoint& b) {
        return (a.address().is_v6() != prefer_v6) < (b.address().is_v6() != prefer_v6);
    });

    std::optional<AnyError> last_error;
    std::deque<ConnectAttempt> pending;
    for (const udp::endpoint& address : addresses) {
        auto attempt = prepare_connect_attempt(client, address);
        if (attempt) {
            pending.push_back(std::move(*attempt));
        } else {
            last_error = attempt.error();
        }
    }

    rt::TaskSet<AttemptOutcome> running;
    auto next_start = clock->now();
    const auto start_next = [&] {
        ConnectAttempt attempt = std::move(pending.front());
        pending.pop_front();
        // The next start counts from this one, read before the attempt can
        // run: read after it, the clock may already have moved on, and the
        // stagger would grow by however long the attempt ran first.
        next_start = clock->now() + kConnectAttemptStagger;
        spawn_connect_attempt(running, std::move(attempt.endpoint), attempt.remote);
    };
    // True once a winner is installed; a failure becomes the newest error.
    const auto settle = [&](std::optional<rt::JoinResult<AttemptOutcome>>& finished) {
        if (!finished) return false;  // the set was empty after all
        if (!*finished) {
            last_error = AnyError(AttemptTaskError{finished->error().message()});
            return false;
        }
        AttemptOutcome& outcome = **finished;
        if (!outcome) {
            last_error = std::move(outcome.error());
            return false;
        }
        running.abort_all();
        client.endpoint.reset();
        client.endpoint.emplace(std::move(*outcome->endpoint));
        install_relay_connection(client, std::move(*outcome->connection));
        return true;
    };

    for (;;) {
        if (running.empty()) {
            if (pending.empty()) break;
            start_next();
            continue;
        }
        if (pending.empty()) {
            auto finished = co_await running.join_next();
            if (settle(finished)) co_return std::expected<void, AnyError>{};
            continue;
        }
        auto woken = co_await rt::select(running.join_next(), clock->sleep_until(next_start));
        if (woken.index() == 1) {
            start_next();
            continue;
        }
        if (settle(std::get<0>(woken))) co_return std::expected<void, AnyError>{};
    }
    if (last_error) co_return std::unexpected(std::move(*last_error));
    co_return std::unexpected(AnyError(QuicClientError{QuicClientError::Kind::no_address, {}}));
}

rt::Task<std::expected<std::vector<udp::endpoint>, AnyError>> resolve_relay_host(std::string host) {
    if (auto literal = parse_socket_address(host)) co_return std::vector<udp::endpoint>{*literal};
    auto lookup = rt::spawn_blocking([host] { return lookup_host(host); });
    auto joined = co_await lookup.join();
    if (!joined) co_return std::unexpected(AnyError(AttemptTaskError{joined.error().message()}));
    co_return std::move(*joined);
}

rt::Task<std::expected<RelayQuicClient, AnyError>> connect_relay(config::QuicConfig settings, std::string host,
                                                                 ClientEnvironment environment,
                                                                 std::shared_ptr<rt::Clock> clock) {
    auto client = create_relay_quic_client(settings, std::move(environment));
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto addresses = co_await resolve_relay_host(host);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    if (addresses->empty()) {
        co_return std::unexpected(AnyError(QuicClientError{QuicClientError::Kind::no_address_for_host, host}));
    }
    auto connected = co_await connect_relay_addresses(*client, std::move(*addresses), std::move(clock));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::move(*client);
}

}  // namespace korvane::relay::transport
