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

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

// The two halves of one connection joined as above; `halves_token` is the
// token both were given.
platform::runtime::Task<std::expected<void, errors::ServiceError>> join_home_dns_tcp_halves(
    platform::runtime::CancellationToken halves_token,
    platform::runtime::Task<std::expected<void, errors::ServiceError>> local,
    platform::runtime::Task<std::expected<void, errors::ServiceError>> upstream);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
