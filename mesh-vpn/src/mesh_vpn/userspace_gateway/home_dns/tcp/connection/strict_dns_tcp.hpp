// Strict Home DNS over TCP: one client connection to the virtual DNS
// endpoint, served by two halves side by side in the calling task (two
// coroutines on its strand):
//
// - the local side (`run_home_dns_tcp_local_io`) reads the client's frames,
//   admits each query into the Home budget, puts it on the query queue
//   (16 slots) and writes every answer from the answer queue (1 slot) back;
// - the resolver side (`run_home_dns_tcp_upstream`) resolves each query
//   towards the home network's resolver and answers it exactly once.
//
// Both run under the client's Home authorization and a child token of the
// forwarder's token. A half that fails cancels that token, so the other
// half ends promptly; its own result is dropped and the connection ends
// with the first failure. A half that ends well waits for the other, whose
// result is the connection's. When the client's DNS traffic is observed,
// one observation runs for the connection, shared by both halves, and is
// finished once both have ended.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <functional>
#include <memory>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_tcp_records.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver_loop.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

// The resolver side as `serve_home_dns_tcp` starts it: the loop's context,
// the receiving end of the query queue, the sending end of the answer
// queue.
using HomeDnsTcpUpstreamHalf = std::function<platform::runtime::Task<std::expected<void, errors::ServiceError>>(
    HomeDnsResolverContext, platform::runtime::mpsc::Receiver<HomeDnsTcpQuery>,
    platform::runtime::mpsc::Sender<HomeDnsTcpAnswer>)>;

// What a client's connections are served with besides the stream.
struct HomeDnsTcpContext {
    std::shared_ptr<const HomeDnsResolverSet> resolvers;
    // The client's Home DNS observation store; none: the client's DNS is
    // not observed (no observer is started, nothing is recorded).
    std::shared_ptr<HomeDnsObservationStore> observations;
    // The selected interface's addresses for ".local" questions; none reads
    // the kernel's.
    std::shared_ptr<mdns::HomeMdnsAddressReader> mdns_addresses;
    // The Home budget each query (and the observer) is admitted into.
    std::shared_ptr<home_budget::HomeBudget> budget;
    std::shared_ptr<home_budget::HomeDeviceShare> device;
};

// Serves one connection in the calling task until both halves have ended;
// `forwarder_token` is the Home forwarder's.
platform::runtime::Task<std::expected<void, errors::ServiceError>> serve_home_dns_tcp(
    tcpip::tcp::StackTcpStream stream, admission::home_authorization::HomeAuthorization authorization,
    HomeDnsTcpContext context, platform::runtime::CancellationToken forwarder_token);

// The same over any client stream, with the resolver side given.
platform::runtime::Task<std::expected<void, errors::ServiceError>> serve_home_dns_tcp_with(
    HomeDnsReadBuffer client, admission::home_authorization::HomeAuthorization authorization, HomeDnsTcpContext context,
    platform::runtime::CancellationToken forwarder_token, HomeDnsTcpUpstreamHalf upstream);

// The two halves of one connection joined as above; `halves_token` is the
// token both were given.
platform::runtime::Task<std::expected<void, errors::ServiceError>> join_home_dns_tcp_halves(
    platform::runtime::CancellationToken halves_token,
    platform::runtime::Task<std::expected<void, errors::ServiceError>> local,
    platform::runtime::Task<std::expected<void, errors::ServiceError>> upstream);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
