// The two parts of the exchange with the home network's resolver that run
// under the client's Home authorization.
//
// `run_home_dns_upstream_reader` is the task that reads one upstream
// connection's answers: for each permit the resolver puts on
// `read_admission` it reads one frame (a 2-byte big-endian length N > 0,
// then N bytes) and puts one reply with the connection's `generation` on
// `replies`, then waits for `continue_signal` before it takes the next
// permit. Waiting for the frame's first bytes is bounded by 10 s, each read
// of the frame by 5 s ("connection to Home DNS resolver timed out"). An
// error or the end of the stream is the reader's last reply; a failed
// admission, delivery or continue wait ends it without one. It never
// writes, retries or reconnects.
//
// `send_home_dns_tcp_answer` gives one answer record to a client
// connection's answer queue, waiting for its slot (`send_home_dns_item`).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_tcp_records.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::chrono::seconds kHomeDnsUpstreamSilenceLimit{10};
inline constexpr std::string_view kHomeDnsPrefixIncompleteText = "strict Home DNS TCP length prefix is incomplete";
inline constexpr std::string_view kHomeDnsFrameLengthInvalidText = "strict Home DNS TCP frame length is invalid";
inline constexpr std::string_view kHomeDnsResponseConsumerClosedText = "Home DNS response consumer closed";

// The upstream closed before a frame started.
struct HomeDnsUpstreamEnd {
    friend bool operator==(const HomeDnsUpstreamEnd&, const HomeDnsUpstreamEnd&) = default;
};

struct HomeDnsUpstreamReply {
    std::uint64_t generation = 0;
    std::variant<std::vector<std::uint8_t>, HomeDnsUpstreamEnd, errors::ServiceError> result;
};

// `reader` holds the read half of the upstream connection; the resolver
// writes through the same stream. Everything the reader reports goes on
// `replies`.
platform::runtime::Task<void> run_home_dns_upstream_reader(
    admission::home_authorization::HomeAuthorization authorization, std::uint64_t generation, HomeDnsReadBuffer reader,
    platform::runtime::CancellationToken cancel, std::shared_ptr<platform::runtime::Semaphore> read_admission,
    platform::runtime::mpsc::Sender<HomeDnsUpstreamReply> replies,
    std::shared_ptr<platform::runtime::Notify> continue_signal);

// A closed answer queue is `State` "Home DNS response consumer closed"; the
// record goes with its reservation.
platform::runtime::Task<std::expected<void, errors::ServiceError>> send_home_dns_tcp_answer(
    const admission::home_authorization::HomeAuthorization& authorization,
    const platform::runtime::CancellationToken& cancel, platform::runtime::mpsc::Sender<HomeDnsTcpAnswer>& answers,
    HomeDnsTcpAnswer record);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
