/*
 * Turns each connection accepted from the stack into a flow task that ends in a refusal, a DNS
 * service call or a relayed host connection. The worker loop waits on two tokens, the listener and
 * its own task set together, so finished flows are collected while new ones arrive. A flow's
 * stream and host socket stay in the frame of its outermost coroutine, and the phases below it
 * borrow them by reference. Each phase must therefore have stopped using them before it returns.
 * Errors travel upward as values and are logged in one place, where the flow's resources are also
 * released.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp/home_tcp_forwarding.hpp"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_copy.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/connection/strict_dns_tcp.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::tcp {

namespace {

namespace rt = platform::runtime;
using admission::home_authorization::run_home_flow_authorized;
using gateway::egress::TcpEgressStream;
using platform::logging::field;
using rt::Task;

const Ipv4Address kGatewayIpv4(10, 77, 0, 1);
const Ipv6Address kGatewayIpv6(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 1);
constexpr std::uint16_t kDnsPort = 53;

ServiceError security(std::string_view text) {
    return ServiceError{ServiceError::Security{std::string(text)}};
}

// The address bytes are copied in the order they are held, without swapping, because Asio's
// bytes_type is in network order. The family has to be chosen first: the array filled is 4 bytes
// for IPv4 and 16 for IPv6.
asio::ip::tcp::endpoint host_endpoint(const IpEndpoint& endpoint) {
    const auto bytes = endpoint.address.bytes();
    if (endpoint.address.is_ipv4()) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        return {asio::ip::address_v4(v4), endpoint.port};
    }
    asio::ip::address_v6::bytes_type v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return {asio::ip::address_v6(v6), endpoint.port};
}

bool is_gateway_address(const IpAddress& address) {
    return address == IpAddress(kGatewayIpv4) || address == IpAddress(kGatewayIpv6);
}

// Only the address is compared, so the client may use whatever source port it likes. The source's
// own family picks which tunnel address it must equal.
bool from_client(const IpEndpoint& source, Ipv4Address client_ipv4, Ipv6Address client_ipv6) {
    return source.address.is_ipv4() ? source.address == IpAddress(client_ipv4)
                                    : source.address == IpAddress(client_ipv6);
}

// The host's DNS policy as the resolver side uses it: the inline resolver,
// or the plan's resolvers in order.
std::shared_ptr<const home_dns::tcp::HomeDnsResolverSet> home_dns_resolvers(const HomeHostDnsPolicy& policy) {
    auto set = std::make_shared<home_dns::tcp::HomeDnsResolverSet>();
    // An inline resolver wins over a plan when both are set. With neither, the caller still gets a
    // set, one with no addresses, and not a null pointer.
    if (policy.resolver)
        set->addresses.push_back(*policy.resolver);
    else if (policy.plan)
        set->addresses = *policy.plan;
    return set;
}

class StrictHomeDnsTcp final : public HomeDnsTcpService {
public:
    Task<std::expected<void, ServiceError>> serve_home_dns_tcp(HomeDnsTcpRequest request) override {
        home_dns::tcp::HomeDnsTcpContext context;
        context.resolvers = home_dns_resolvers(request.host_dns);
        context.observations = home_dns::home_runtime_dns_observation_store(request.authorization);
        context.budget = std::move(request.budget.budget);
        context.device = std::move(request.budget.device);
        // The stream and budget handles are moved out of the request, while the authorization is
        // still read from it here. The request lives in this coroutine's frame, so it outlasts the
        // awaited call.
        auto served = home_dns::tcp::serve_home_dns_tcp(std::move(request.stream), request.authorization,
                                                        std::move(context), request.token);
        co_return co_await std::move(served);
    }
};

// The connect phase: the token looked at first, then the connection under
// the 15-second limit, which runs from the phase's start.
Task<std::expected<TcpEgressStream, ServiceError>> connect_phase(IpEndpoint destination, rt::CancellationToken token,
                                                                 std::shared_ptr<rt::Clock> clock) {
    using R = std::expected<TcpEgressStream, ServiceError>;
    if (token.is_cancelled()) co_return R(std::unexpected(err_home_forwarder_cancelled()));
    auto connect = gateway::egress::connect_tcp_egress(host_endpoint(destination));
    auto limited = rt::timeout(*clock, kHomeTcpConnectLimit, std::move(connect));
    auto cancelled = token.cancelled();
    auto woke = co_await rt::select(std::move(cancelled), std::move(limited));
    if (woke.index() == 0) co_return R(std::unexpected(err_home_forwarder_cancelled()));
    // Two results are nested here: the outer one is empty when the time limit passed, the inner
    // one holds the connection or its I/O error. The outer must be tested before the inner is
    // read.
    auto& outcome = std::get<1>(woke);
    if (!outcome)
        co_return R(std::unexpected(
            ServiceError{ServiceError::ConnectionTimeout{tcpip::ip_wire::to_bracketed_string(destination)}}));
    if (!*outcome) co_return R(std::unexpected(ServiceError{ServiceError::Io{std::move(outcome->error())}}));
    co_return R(std::move(**outcome));
}

// The copy phase: both directions until both are done, one fails or the
// token fires (looked at first).
Task<std::expected<void, ServiceError>> copy_phase(tcpip::tcp::StackTcpStream& stream, asio::ip::tcp::socket& socket,
                                                   rt::CancellationToken token, std::shared_ptr<rt::Clock> clock) {
    using R = std::expected<void, ServiceError>;
    if (token.is_cancelled()) co_return R(std::unexpected(err_home_forwarder_cancelled()));
    gateway::tcp::TcpTwoWayCopy copy;
    copy.start(co_await asio::this_coro::executor, stream, socket, *clock);
    auto cancelled = token.cancelled();
    auto finished = copy.finished();
    auto woke = co_await rt::select(std::move(cancelled), std::move(finished));
    // The copy is stopped and awaited on every way out of the wait, cancellation included. It
    // works on a stream and socket that belong to the caller, which closes both soon after this
    // phase returns. The wait's result is already held in woke, so stopping does not change what
    // is reported.
    auto stopped = copy.stop();
    co_await std::move(stopped);
    if (woke.index() == 0) co_return R(std::unexpected(err_home_forwarder_cancelled()));
    const gateway::tcp::TcpCopyResult& result = std::get<1>(woke);
    if (!result) co_return R(std::unexpected(ServiceError{ServiceError::Io{errors::IoError::invalid(result.error())}}));
    co_return R{};
}

// The host connection is stored in the caller's optional, not in a local, so the caller can close
// it whichever way this coroutine ends. It stays empty for refusals, for DNS and for a failed
// connect.
Task<std::expected<void, ServiceError>> run_flow(HomeTcpFlow& flow, std::optional<TcpEgressStream>& egress) {
    using R = std::expected<void, ServiceError>;
    if (auto current = admission::home_authorization::check_home_authorization_current(flow.authorization); !current)
        co_return R(std::unexpected(std::move(current.error())));
    const IpEndpoint& destination = flow.destination;
    if (is_gateway_address(destination.address)) {
        if (destination.port != kDnsPort) co_return R(std::unexpected(security(kGatewayAddressText)));
        const bool listed = std::find(flow.virtual_dns_endpoints.begin(), flow.virtual_dns_endpoints.end(),
                                      destination.address) != flow.virtual_dns_endpoints.end();
        if (!listed) co_return R(std::unexpected(security(kVirtualDnsNotPermittedText)));
        if (flow.host_dns.kind() == HomeDnsKind::CurrentNetwork)
            co_return R(std::unexpected(security(kCurrentNetworkDnsText)));
        // Only the stream is moved. The flow's endpoints must stay intact, since the caller logs
        // them if the service returns an error.
        HomeDnsTcpRequest request{std::move(flow.stream), flow.authorization, flow.budget, flow.host_dns, flow.token};
        auto served = flow.dns->serve_home_dns_tcp(std::move(request));
        co_return co_await std::move(served);
    }

    const auto clock = flow.authorization.shared()->shared_clock();
    auto connect = connect_phase(destination, flow.token, clock);
    auto connected = co_await run_home_flow_authorized<TcpEgressStream>(flow.authorization, std::move(connect));
    if (!connected) co_return R(std::unexpected(std::move(connected.error())));
    // The connection has to be in its final place before the copy phase is created, because that
    // phase keeps a reference to the socket inside it.
    egress.emplace(std::move(*connected));
    auto copy = copy_phase(flow.stream, **egress, flow.token, clock);
    auto copied = co_await run_home_flow_authorized<void>(flow.authorization, std::move(copy));
    co_return copied;
}

}  // namespace

std::shared_ptr<HomeDnsTcpService> strict_home_dns_tcp() {
    return std::make_shared<StrictHomeDnsTcp>();
}

// The flow is taken by value so that it lives in this frame, which run_flow refers to until it has
// been awaited to its end.
Task<std::expected<void, ServiceError>> forward_home_tcp_connection(HomeTcpFlow flow) {
    std::optional<TcpEgressStream> egress;
    auto run = run_flow(flow, egress);
    std::expected<void, ServiceError> outcome = co_await std::move(run);
    if (!outcome) {
        KLOG_DEBUG(kLogTarget, kForwardingEndedEvent, field("source", tcpip::ip_wire::to_bracketed_string(flow.source)),
                   field("destination", tcpip::ip_wire::to_bracketed_string(flow.destination)),
                   field("error", errors::to_string(outcome.error())));
    }
    // The first test asks whether a connection was ever stored, the second whether the stored
    // stream still holds a socket. A failing close is ignored, so it cannot replace the flow's
    // outcome.
    if (egress && *egress) {
        std::error_code ignored;
        (*egress)->close(ignored);
    }
    egress.reset();
    tcpip::tcp::close_tcp_stream_on_drop(std::move(flow.stream));
    co_return outcome;
}

Task<void> run_home_tcp_worker(HomeTcpWorkerInputs inputs) {
    const rt::CancellationToken authorization_token =
        admission::home_authorization::home_authorization_token(inputs.authorization);
    rt::TaskSet<std::expected<void, ServiceError>> flows;
    for (;;) {
        if (inputs.token.is_cancelled() || authorization_token.is_cancelled()) break;
        auto stopped = inputs.token.cancelled();
        auto revoked = authorization_token.cancelled();
        auto accepted = inputs.listener.accept();
        std::optional<tcpip::tcp::AcceptedTcpStream> connection;
        // Joining an empty set completes at once with nothing, as the drain loop at the end relies
        // on. Waiting on it here with no flows would wake the loop again and again, so that wait
        // is added only when a flow is running.
        if (flows.empty()) {
            auto first = co_await rt::select(std::move(stopped), std::move(revoked), std::move(accepted));
            if (first.index() != 2) break;
            connection = std::move(std::get<2>(first));
        } else {
            auto ended = flows.join_next();
            auto first =
                co_await rt::select(std::move(stopped), std::move(revoked), std::move(ended), std::move(accepted));
            if (first.index() == 0 || first.index() == 1) break;
            if (first.index() == 2) {
                const auto& finished = std::get<2>(first);
                // Only a crashed task is logged here. A flow that returned an error is a normal
                // completion at this level and has already logged itself.
                if (finished && !*finished && finished->error().is_panic())
                    KLOG_DEBUG(kLogTarget, kWorkerFailedEvent, field("error", finished->error().message()));
                continue;
            }
            connection = std::move(std::get<3>(first));
        }
        // An empty result from accept means the listener has ended, so no more connections will
        // come.
        if (!connection) break;
        if (!from_client(connection->source, inputs.client_ipv4, inputs.client_ipv6)) {
            tcpip::tcp::close_tcp_stream_on_drop(std::move(connection->stream));
            continue;
        }
        // The values follow the field order of HomeTcpFlow. Everything but the stream is copied,
        // since the inputs serve the next connection too.
        HomeTcpFlow flow{std::move(connection->stream),
                         connection->source,
                         connection->destination,
                         inputs.authorization,
                         inputs.host_dns,
                         inputs.virtual_dns_endpoints,
                         inputs.budget,
                         inputs.token,
                         inputs.dns};
        flows.spawn(forward_home_tcp_connection(std::move(flow)));
    }
    // Revocation or the listener's end leaves this token unfired, so it is cancelled before the
    // drain. Without that, the drain would wait for flows that might go on copying for as long as
    // their peers keep them open.
    inputs.token.cancel();
    for (;;) {
        auto next = flows.join_next();
        auto ended = co_await std::move(next);
        if (!ended) break;
    }
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::tcp
