// The local side of a client's DNS-over-TCP connection in a Home forwarder:
// the only reader and writer of the client's stream. It reads the client's
// frames, admitting each query into the Home budget before any of its bytes
// is taken, hands each complete query to the resolver side on the query
// queue, writes every answer record the resolver side produces back as one
// frame and only then lets the record (and with it the query's share of
// the budget) go.
//
// Each pass waits (`read_home_dns_tcp_input_step`, input_wait.hpp), under the
// client's Home authorization, for the first of: the connection's token
// ("Home DNS forwarding was cancelled"), the pass deadline, an answer,
// input; in that order when several are ready. The
// pass deadline is the frame's (5 s from its first byte) while a frame is
// under way, else the idle deadline (5 s, 10 s on an observed connection,
// renewed by every chunk of input and every answer) while no query is
// outstanding, else none. When the budget refuses a reservation while
// answers are outstanding, input pauses (one debug event per refusal) until
// an answer is delivered; with none outstanding the refusal ends the
// connection. A clean end of input drops the query queue's sender and the
// side drains: it returns success once every admitted query is answered.
//
// The side reads the client's stream up to 512 bytes ahead, so one read
// takes every query frame that is queued (a pipelining client's); a
// query's bytes are taken from that buffer only once the query is
// admitted. The whole side runs as one flow under the authorization, its
// waits and writes as steps of that run.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_tcp_records.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::string_view kLocalIoLogTarget = "mesh_vpn::userspace_gateway::home_dns::tcp::local_io";
inline constexpr std::string_view kLocalIoPausedMessage =
    "Home DNS input paused until admitted response delivery releases capacity";
inline constexpr std::string_view kHomeDnsClientSubject = "Home DNS client";
inline constexpr std::chrono::seconds kHomeDnsIdleLimit{5};
inline constexpr std::chrono::seconds kHomeDnsObservedIdleLimit{10};
inline constexpr std::size_t kHomeDnsClientReadAhead = 512;

// `client` is the client's stream in its 2-byte read buffer; `queries` the
// sending end of the query queue, `answers` the receiving end of the answer
// queue; `observed` selects the 10 s idle limit.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_home_dns_tcp_local_io(
    admission::home_authorization::HomeAuthorization authorization, std::shared_ptr<home_budget::HomeBudget> budget,
    std::shared_ptr<home_budget::HomeDeviceShare> device, platform::runtime::CancellationToken cancel,
    HomeDnsReadBuffer client, std::optional<platform::runtime::mpsc::Sender<HomeDnsTcpQuery>> queries,
    platform::runtime::mpsc::Receiver<HomeDnsTcpAnswer> answers, bool observed);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
