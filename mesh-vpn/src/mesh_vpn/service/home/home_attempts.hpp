// The attempts of a Home client's exchange with its host, shared by the
// admission request and the probe of a Home host: at most four attempts,
// each with an answer deadline 20 s after it starts; the request is
// delivered at once and again 5 s after each delivery that went through,
// while the host's answers are read from the engine's control queue. An
// attempt ends at its deadline (whether waiting or delivering), when a
// delivery fails, or when the exchange asks for the next attempt; the peer
// session with the host is dropped at the end of every attempt but one that
// the exchange ended itself.
//
// Every wake-up looks at the sources in one fixed order: cancellation, the
// Home access watch (when the exchange watches it), the deadline, the
// control queue, the re-delivery time. A message taken from the queue while
// something earlier in that order became due too is kept in the inbox's
// pending slot, so it is read later rather than lost. While a delivery runs
// the queue is not read.
//
// `HomeAdmissionLink` is what the exchange needs of the relay side toward
// its host; `engine_admission_link` provides it over a running mesh engine.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/home/home_session.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::service::home {

inline constexpr unsigned kHomeExchangeAttempts = 4;
inline constexpr platform::runtime::Duration kHomeAnswerDeadline = std::chrono::seconds(20);
inline constexpr platform::runtime::Duration kHomeRedeliveryDelay = std::chrono::seconds(5);

// The relay side of an exchange with one Home host.
class HomeAdmissionLink {
public:
    virtual ~HomeAdmissionLink() = default;
    // The request over relay circuits, the pending attempt noted with
    // `ledger` (`deliver_admission_request`); the receipt is not kept.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> deliver(std::vector<std::uint8_t> request,
                                                                               bool ledger) = 0;
    // Drops the peer session between the local identity and the host: Mesh
    // with the relay client's text for a transport failure, Security with
    // the displayed error otherwise.
    virtual std::expected<void, ServiceError> invalidate_host_session() = 0;
    // Success while `endpoint` is still the host's live authenticated
    // session.
    virtual std::expected<void, ServiceError> check_live_endpoint(const HomeEndpointRecordBytes& endpoint) = 0;
    // Settles the host's pending admission attempt.
    virtual void record_answer() = 0;
    // Where authorizations made from an answer take their instants.
    virtual std::shared_ptr<platform::runtime::Clock> clock() const = 0;
};

// The link over `engine` toward the host whose identity text is `host`.
std::shared_ptr<HomeAdmissionLink> engine_admission_link(std::shared_ptr<mesh::MeshEngine> engine, std::string host,
                                                         std::shared_ptr<platform::runtime::Clock> clock);

enum class HomeAttemptStep : std::uint8_t {
    Wait,         // go on waiting in the same attempt
    NextAttempt,  // end the attempt now, without dropping the peer session
    Done,         // the exchange has its result
};

// One exchange's own part: its request, its reading of the host's
// messages and its events.
class HomeAttemptExchange {
public:
    virtual ~HomeAttemptExchange() = default;
    // Readies the encoded request of attempt `attempt` (1 to 4).
    virtual std::expected<void, ServiceError> begin_attempt(unsigned attempt) = 0;
    // The encoded request of the current attempt.
    virtual std::span<const std::uint8_t> request() const = 0;
    virtual std::expected<HomeAttemptStep, ServiceError> on_message(mesh::EngineMessage message) = 0;
    // The deadline passed while the attempt waited for an answer.
    virtual void on_answer_timeout(unsigned /*attempt*/) {}
    // The Home access watch ends the exchange.
    virtual void on_access_revoked() {}
    // The attempt is over; its request is no longer needed.
    virtual void end_attempt() {}
};

struct HomeAttemptWaits {
    platform::runtime::CancellationToken cancellation;
    // State with this text when `cancellation` fires.
    std::string_view cancelled_text;
    // Mesh with this text when the control queue is closed.
    std::string_view closed_text;
    // The Home access watch (true: the relays revoked this device); none
    // for an exchange that does not watch it.
    std::optional<platform::runtime::watch::Receiver<bool>> access;
    // Whether a delivery in progress also gives way to the cancellation
    // and the access watch (otherwise only to the deadline).
    bool delivery_sees_cancellation = true;
};

// True once the exchange is done, false when four attempts ended without
// its result; the errors of the exchange, of the link's invalidation and
// of the waits otherwise.
platform::runtime::Task<std::expected<bool, ServiceError>> run_home_attempts(HomeAttemptExchange& exchange,
                                                                             HomeAdmissionLink& link,
                                                                             mesh::EngineInbox& inbox,
                                                                             HomeAttemptWaits waits,
                                                                             platform::runtime::Clock& clock);

}  // namespace korvane::mesh_vpn::service::home
