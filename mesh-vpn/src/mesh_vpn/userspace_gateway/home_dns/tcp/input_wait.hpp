// The wait of the local side of a client's DNS-over-TCP connection: one
// pass looks, under the client's Home authorization, at its sources in a
// fixed order and reports the first that is ready:
//
//   1. the connection's token: `State` "Home DNS forwarding was cancelled";
//   2. the pass deadline (the frame's, or the idle one), when there is one;
//   3. the answer queue: an answer, or that the queue has closed;
//   4. the client's input, when the pass reads it: bytes buffered (already
//      there, or filled from the stream), the end of the stream, or the
//      read's error (`Io`). A stream with a readiness wait
//      (`HomeDnsStream::readable_source`) is waited on directly and read
//      without waiting once it is ready; any other is filled by a read
//      task.
//
// The authorization's own endings (secure session gone, authorization
// cancelled, withdrawn, replaced or lapsed) come first of all, as
// `run_home_flow_authorized` gives them. Bytes the fill takes stay in the
// read buffer whoever wins, so nothing is lost or read twice.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <optional>
#include <variant>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_tcp_records.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

struct HomeDnsTcpDeadlinePassed {};
struct HomeDnsTcpAnswersClosed {};
// The client's read buffer holds bytes.
struct HomeDnsTcpInputAvailable {};
// The client closed its side.
struct HomeDnsTcpInputEnded {};

using HomeDnsTcpInputEvent = std::variant<HomeDnsTcpDeadlinePassed, HomeDnsTcpAnswer, HomeDnsTcpAnswersClosed,
                                          HomeDnsTcpInputAvailable, HomeDnsTcpInputEnded>;

// What one pass waits on; the pointers outlive the pass.
struct HomeDnsTcpInputWait {
    const platform::runtime::CancellationToken* cancel = nullptr;
    std::optional<platform::runtime::Instant> deadline;
    platform::runtime::mpsc::Receiver<HomeDnsTcpAnswer>* answers = nullptr;
    // Null when this pass does not read input (paused, or input closed).
    HomeDnsReadBuffer* client = nullptr;
};

// The pass, waiting until a source is ready.
platform::runtime::Task<std::expected<HomeDnsTcpInputEvent, errors::ServiceError>> read_home_dns_tcp_input(
    const admission::home_authorization::HomeAuthorization& authorization, HomeDnsTcpInputWait wait);

// The pass as a step of a flow that already runs under the same
// authorization (the local side's): the run's first look, then the pass in
// place, the enclosing run guarding it, with no run of its own.
platform::runtime::Task<std::expected<HomeDnsTcpInputEvent, errors::ServiceError>> read_home_dns_tcp_input_step(
    const admission::home_authorization::HomeAuthorization& authorization, HomeDnsTcpInputWait wait);

// The same sources looked at once, without waiting: none when nothing is
// ready or the authorization is not current (the waiting pass then
// reports it).
std::optional<std::expected<HomeDnsTcpInputEvent, errors::ServiceError>> poll_home_dns_tcp_input(
    const admission::home_authorization::HomeAuthorization& authorization, const HomeDnsTcpInputWait& wait);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
