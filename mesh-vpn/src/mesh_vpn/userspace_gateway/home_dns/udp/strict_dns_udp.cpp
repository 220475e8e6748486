#include "mesh_vpn/userspace_gateway/home_dns/udp/strict_dns_udp.hpp"

#include <string>
#include <utility>

#include "mesh_vpn/dns/multicast_answer.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::udp {

namespace {

namespace rt = platform::runtime;
using platform::logging::field;
using rt::Task;
using Bytes = std::vector<std::uint8_t>;

ServiceError protocol_error(std::string_view text) {
    return ServiceError{ServiceError::Protocol{std::string(text)}};
}

// The query checked, parsed and rewritten to advertise at most 4,096 bytes,
// the socket opened, then the exchange.
Task<HomeDnsUdpOutcome> resolve_at(const IpEndpoint& resolver, std::span<const std::uint8_t> query,
                                   const HomeAuthorization& authorization, const rt::CancellationToken& cancel) {
    if (auto valid = dns::validate_strict_home_dns_query(query); !valid) co_return std::unexpected(valid.error());
    const std::optional<dns::ParsedDnsMessage> parsed = dns::parse_dns_message(query);
    if (!parsed) co_return std::unexpected(protocol_error("strict Home DNS query is malformed"));
    const Bytes sent = dns::clamp_edns_udp_payload_size(query, 0, kHomeDnsUdpLimit);
    if (auto current = admission::home_authorization::check_home_authorization_current(authorization); !current)
        co_return std::unexpected(current.error());
    const asio::ip::tcp::endpoint host = gateway::tcp::to_host_endpoint(resolver);
    auto socket = gateway::egress::connect_udp_socket(asio::ip::udp::endpoint(host.address(), host.port()));
    if (!socket) co_return std::unexpected(ServiceError{ServiceError::Io{std::move(socket.error())}});
    auto exchange = run_strict_dns_udp_exchange(*socket, sent, *parsed, resolver, authorization, cancel);
    co_return co_await std::move(exchange);
}

Task<HomeDnsUdpOutcome> bounded_multicast(std::span<const std::uint8_t> query,
                                          const admission::home_authorization::HomeMdnsScope& scope,
                                          mdns::HomeMdnsAddressReader& addresses,
                                          const HomeAuthorization& authorization) {
    rt::Clock& clock = authorization.shared()->clock();
    auto exchange = mdns::run_home_mdns_exchange_authorized(query, scope, addresses, authorization);
    auto bounded = rt::deadline(clock, clock.now() + kHomeDnsMulticastLimit, std::move(exchange));
    auto done = co_await std::move(bounded);
    if (!done) co_return std::unexpected(tcp::home_dns_resolver_timeout());
    if (!*done) co_return std::unexpected(std::move(done->error()));
    co_return HomeDnsUdpOutcome(std::move(**done));
}

}  // namespace

StrictDnsUdpDatagram judge_strict_dns_udp_datagram(const dns::ParsedDnsMessage& query,
                                                   std::span<const std::uint8_t> datagram, std::size_t length) {
    if (length > kHomeDnsUdpLimit || length > datagram.size()) return StrictDnsUdpDatagram::TooLarge;
    const std::optional<dns::ParsedDnsMessage> answer = dns::parse_dns_message(datagram.first(length));
    if (answer && dns::answer_matches_query(query, *answer)) return StrictDnsUdpDatagram::Answer;
    return StrictDnsUdpDatagram::Skipped;
}

std::optional<Bytes> build_home_dns_refusal(std::span<const std::uint8_t> query) {
    if (auto refusal = dns::build_dns_server_failure(query)) return std::move(*refusal);
    constexpr std::size_t kHeader = 12;
    if (query.size() < kHeader || (query[2] & 0x80) != 0) return std::nullopt;
    Bytes header(kHeader, 0);
    header[0] = query[0];
    header[1] = query[1];
    header[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
    header[3] = 0x82;
    return header;
}

std::optional<Bytes> home_dns_udp_reply(std::span<const std::uint8_t> query, const std::optional<Bytes>& answer) {
    if (answer && dns::validate_dns_response_for_query(query, *answer)) return *answer;
    return build_home_dns_refusal(query);
}

Task<HomeDnsUdpOutcome> ask_home_multicast_dns(std::span<const std::uint8_t> query,
                                               const HomeAuthorization& authorization,
                                               const rt::CancellationToken& cancel,
                                               mdns::HomeMdnsAddressReader& addresses) {
    auto scope = admission::home_authorization::home_mdns_scope(authorization);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto asked = bounded_multicast(query, scope->get(), addresses, authorization);
    auto guarded = tcp::detail::first_of_cancel<std::optional<Bytes>>(cancel, std::move(asked));
    co_return co_await std::move(guarded);
}

Task<HomeDnsUdpOutcome> run_strict_dns_udp_exchange(asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                                                    const dns::ParsedDnsMessage& query, const IpEndpoint& resolver,
                                                    const HomeAuthorization& authorization,
                                                    const rt::CancellationToken& cancel) {
    {
        auto send = gateway::egress::send_connected_datagram(socket, bytes);
        auto step = tcp::run_home_dns_query<void>(authorization, cancel, std::move(send));
        auto sent = co_await std::move(step);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    rt::Clock& clock = authorization.shared()->clock();
    const rt::Instant until = clock.now() + tcp::kHomeDnsStepLimit;
    Bytes buffer(kHomeDnsUdpReceiveBuffer, 0);
    for (;;) {
        auto receive = gateway::egress::receive_connected_datagram_length(socket, buffer);
        auto bounded = tcp::detail::bounded_operation<std::size_t>(clock, until, std::move(receive));
        auto step = tcp::run_home_dns_wait<std::size_t>(authorization, cancel, std::move(bounded));
        auto got = co_await std::move(step);
        if (!got) {
            if (got.error().is<ServiceError::ConnectionTimeout>()) co_return std::nullopt;
            co_return std::unexpected(std::move(got.error()));
        }
        const StrictDnsUdpDatagram judged = judge_strict_dns_udp_datagram(query, buffer, *got);
        if (judged == StrictDnsUdpDatagram::TooLarge) co_return std::unexpected(protocol_error(kResponseTooLargeText));
        if (judged == StrictDnsUdpDatagram::Answer) {
            buffer.resize(*got);
            co_return std::move(buffer);
        }
        KLOG_DEBUG(kLogTarget, kIgnoredResponseEvent, field("resolver", tcpip::ip_wire::to_bracketed_string(resolver)));
    }
}

Task<HomeDnsUdpOutcome> forward_home_dns_udp_query(IpEndpoint resolver, std::span<const std::uint8_t> query,
                                                   const HomeAuthorization& authorization,
                                                   const rt::CancellationToken& cancel) {
    auto resolved = resolve_at(resolver, query, authorization, cancel);
    co_return co_await std::move(resolved);
}

Task<HomeDnsUdpExchange> exchange_strict_dns_udp(std::shared_ptr<const Bytes> query, std::optional<IpEndpoint> resolver,
                                                 HomeAuthorization authorization, rt::CancellationToken cancel,
                                                 HomeDnsPendingQuery pending,
                                                 std::shared_ptr<mdns::HomeMdnsAddressReader> addresses) {
    if (dns::is_multicast_question(*query)) {
        if (!addresses) addresses = std::make_shared<mdns::CurrentInterfaceAddressReader>();
        auto asked = ask_home_multicast_dns(*query, authorization, cancel, *addresses);
        HomeDnsUdpOutcome outcome = co_await std::move(asked);
        co_return HomeDnsUdpExchange{pending, std::move(outcome)};
    }
    if (!resolver)
        co_return HomeDnsUdpExchange{pending,
                                     std::unexpected(ServiceError{ServiceError::State{std::string(kNoResolverText)}})};
    const Bytes rewritten = dns::clamp_edns_udp_payload_size(*query, kHomeDnsUdpLimit, kHomeDnsUdpLimit);
    auto resolved = resolve_at(*resolver, rewritten, authorization, cancel);
    HomeDnsUdpOutcome outcome = co_await std::move(resolved);
    co_return HomeDnsUdpExchange{pending, std::move(outcome)};
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::udp
