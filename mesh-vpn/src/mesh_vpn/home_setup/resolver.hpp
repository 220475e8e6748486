// The Home resolver probe: one fixed A query for example.com sent to the
// Home host policy's strict resolver over UDP and over TCP at once, each
// answer held strictly against the query. Every network problem becomes a
// per-transport outcome; only a configuration fault (a loopback resolver
// without consent, a zero time-out) is an error. The network preflight runs
// the probe and decides what the outcomes mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "mesh_vpn/home_setup/inventory.hpp"
#include "mesh_vpn/home_setup/inventory_error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_setup {

inline constexpr std::size_t kResolverProbeQueryBytes = 29;
using ResolverProbeQuery = std::array<std::uint8_t, kResolverProbeQueryBytes>;

// The probe query: `id` big-endian, flags 0x0100 (recursion desired), one
// question and no records; the question example.com, type A, class IN.
ResolverProbeQuery build_resolver_probe_query(std::uint16_t id);

// Why one exchange with the resolver failed. The outcome drops it; it is
// kept for what tests and fuzzing check.
struct ResolverExchangeError {
    enum class Kind : std::uint8_t {
        Os,             // the system's error, `code` set
        InvalidData,    // the answer broke a rule
        UnexpectedEof,  // the stream ended inside the answer
        WriteZero,      // the stream took no bytes
    };
    Kind kind = Kind::Os;
    int code = 0;
    std::string text;
};

using ResolverExchangeResult = std::expected<void, ResolverExchangeError>;

// The answer held against the query it answers: at least 12 bytes and at
// least as long as the query, the query's identifier, QR set and RCODE 0,
// one question, and the query's question echoed byte for byte. Opcode, AA,
// TC, RD, RA and the reserved bits are not looked at; neither is anything
// after the question. A refusal is InvalidData "invalid DNS response".
ResolverExchangeResult check_resolver_probe_response(std::span<const std::uint8_t> query,
                                                     std::span<const std::uint8_t> response);

// A TCP answer's two-byte length prefix: under 12 is InvalidData "invalid
// DNS response length".
ResolverExchangeResult check_resolver_probe_response_length(std::uint16_t length);

// One datagram from an unspecified local address of the resolver's family
// (port 0), connected to the resolver; one datagram back (up to 65,535
// bytes), checked against the query.
platform::runtime::Task<ResolverExchangeResult> resolver_udp_exchange(platform::records::SocketAddress resolver,
                                                                      ResolverProbeQuery query);

// The query with its two-byte length prefix over a fresh TCP connection; the
// answer's prefix, then exactly that many bytes, checked against the query;
// the connection shut down.
platform::runtime::Task<ResolverExchangeResult> resolver_tcp_exchange(platform::records::SocketAddress resolver,
                                                                      ResolverProbeQuery query);

// One transport's verdict.
enum class ProbeOutcome : std::uint8_t {
    Answered = 0,
    TimedOut = 1,
    Failed = 2,
};

// Runs one exchange under `limit` on `clock`: Answered, TimedOut when the
// limit passed first (the exchange is cancelled), Failed with its error
// dropped.
platform::runtime::Task<ProbeOutcome> probe_with_timeout(platform::runtime::Clock& clock,
                                                         platform::runtime::Duration limit,
                                                         platform::runtime::Task<ResolverExchangeResult> exchange);

struct ResolverProbeRequest {
    platform::records::SocketAddress resolver;
    bool loopback_resolver_explicitly_accepted = false;
    platform::runtime::Duration transport_timeout{};
    platform::runtime::Duration overall_bound{};
};

struct ResolverProbeOutcomes {
    ProbeOutcome udp = ProbeOutcome::Failed;
    ProbeOutcome tcp = ProbeOutcome::Failed;
    friend bool operator==(const ResolverProbeOutcomes&, const ResolverProbeOutcomes&) = default;
};

// Nothing when the overall bound passed before both transports had an
// outcome.
using ResolverProbeResult = std::expected<std::optional<ResolverProbeOutcomes>, HomeInventoryError>;

// A zero transport time-out is ZeroProbeTimeout; a loopback resolver
// (127.0.0.0/8 or ::1) without consent is LoopbackResolverConsentRequired;
// both before anything is sent. Otherwise draws the identifier from the
// kernel's random source and runs both exchanges concurrently, each under
// the transport time-out, the pair under the overall bound. `clock` must
// outlive the probe.
platform::runtime::Task<ResolverProbeResult> probe_home_resolver(platform::runtime::Clock& clock,
                                                                 ResolverProbeRequest request);

}  // namespace korvane::mesh_vpn::home_setup
