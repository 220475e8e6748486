// The device side of pairing with a Home host, for the window's add-home
// flow: one attempt per pairing code the user entered. `run_pairing_client`
// brings up a short-lived relay client of its own that hears the host
// alone, runs the message exchange (`run_pairing_exchange`) and stops the
// relay client again before it posts the outcome.
//
// The exchange sends begin and resends its one pending message every 3 s
// until an answer replaces it; checks the host's challenge against the
// invitation and the transcript both sides compute; posts the comparison
// the user checks against the code the host shows; carries the user's
// approval or refusal to the host; and ends on the host's final status, a
// deadline (300 s, earlier when the host says so; 45 s without any answer),
// a relay block, the caller's cancellation or the first protocol fault.
// Each wake-up looks at its inputs in one fixed order: cancellation, the
// pairing deadline, the no-answer deadline, the relay block, a decision,
// the resend time, an incoming message.
//
// The window reads events from a queue of 8 and decides through another
// of 8; the exchange never waits on either (a full event queue ends the
// attempt), only the final outcome waits for room. A cancelled attempt
// posts nothing. Nothing is stored here: the window saves the Home when it
// sees Paired. Events: target `mesh_vpn::pairing::client`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/pairing/pairing_comparison.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::pairing::client {

using errors::ServiceError;

inline constexpr std::string_view kPairingClientLogTarget = "mesh_vpn::pairing::client";
inline constexpr std::size_t kPairingQueueCapacity = 8;
inline constexpr platform::runtime::Duration kPairingResendDelay = std::chrono::seconds(3);
inline constexpr platform::runtime::Duration kPairingCancelSendLimit = std::chrono::seconds(3);
inline constexpr platform::runtime::Duration kPairingDeadline = std::chrono::seconds(300);
inline constexpr platform::runtime::Duration kPairingNoAnswerDeadline = std::chrono::seconds(45);
inline constexpr std::uint64_t kMaxChallengeRemainingMillis = 300'000;

// Reasons of `PairingUpdate::Failed` besides the host's failure codes 0..6.
inline constexpr std::uint8_t kPairingHostUnreachable = 9;
inline constexpr std::uint8_t kPairingRelaysBlock = 10;
inline constexpr std::uint8_t kPairingNotVerified = 11;

inline constexpr std::string_view kSessionBusyText = "pairing session unavailable or busy";
inline constexpr std::string_view kCodeNotReadyText = "verification code is not ready";
inline constexpr std::string_view kDecisionMismatchText = "pairing decision does not match displayed code";
inline constexpr std::string_view kRequestMissingText = "pairing request missing";
inline constexpr std::string_view kTransportClosedText = "pairing transport closed";
inline constexpr std::string_view kUnauthenticatedText = "pairing response is unauthenticated";
inline constexpr std::string_view kChallengeInvalidText = "pairing challenge is invalid";
inline constexpr std::string_view kTranscriptMismatchText = "pairing transcript does not match invitation";
inline constexpr std::string_view kChallengeChangedText = "pairing challenge changed";
inline constexpr std::string_view kStatusChangedText = "pairing status changed identity";
inline constexpr std::string_view kConsentMissingText = "pairing completed without matching consent";
inline constexpr std::string_view kUnexpectedResponseText = "unexpected pairing response";
inline constexpr std::string_view kConsumerUnavailableText = "pairing event consumer unavailable";

// What the window hears of one attempt, in this order of alternatives.
struct PairingUpdate {
    struct Comparison {
        PairingComparison comparison;
        friend bool operator==(const Comparison&, const Comparison&) = default;
    };
    // The user approved here; the approval is on its way to the host.
    struct ApprovalSent {
        friend bool operator==(const ApprovalSent&, const ApprovalSent&) = default;
    };
    struct Paired {
        std::string host_identity;
        std::optional<std::string> host_name;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct Declined {
        friend bool operator==(const Declined&, const Declined&) = default;
    };
    struct Expired {
        friend bool operator==(const Expired&, const Expired&) = default;
    };
    // 0..6: the host's failure code; 9 unreachable; 10 blocked by the
    // relays; 11 not verified.
    struct Failed {
        std::uint8_t reason = 0;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using Value = std::variant<Comparison, ApprovalSent, Paired, Declined, Expired, Failed>;
    Value value;
    friend bool operator==(const PairingUpdate&, const PairingUpdate&) = default;
};

// The user's answer to the comparison on screen; `pair_id` and `digest`
// are copied from it.
struct PairingDecision {
    // Lowest bit set: decline; clear: approve.
    std::uint8_t decline = 0;
    PairingId pair_id{};
    PairingKey digest{};
};

// The relay side of one attempt, toward the invitation's host.
class PairingRelay {
public:
    virtual ~PairingRelay() = default;
    // One frame to the host over relay circuits; the exchange may abandon
    // it at any wait.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send(Bytes frame) = 0;
    // Success while `session` is still the live authenticated session
    // with `sender`.
    virtual std::expected<void, ServiceError> check_live_session(
        std::string_view sender, const corvat::events::PreparedPeerSession& session) = 0;
    // What arrives for this device; closed when the relay client stops.
    virtual platform::runtime::mpsc::Receiver<mesh::EngineMessage>& incoming() = 0;
    // Stops the relay client and waits until it has.
    virtual platform::runtime::Task<void> shutdown() = 0;
};

// How one attempt's relay client is brought up.
struct PairingRelayRequest {
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::vector<std::string> seed_relays;
    std::string host_identity;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    // The relay client's own token, a child of the caller's.
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<platform::runtime::Clock> clock;
};
using PairingRelayStart =
    std::function<platform::runtime::Task<std::expected<std::unique_ptr<PairingRelay>, ServiceError>>(
        PairingRelayRequest)>;

// The exchange's end: none when cancelled, else one of Paired, Declined,
// Expired, Failed; or the protocol fault that ended it.
using PairingExchangeResult = std::expected<std::optional<PairingUpdate>, ServiceError>;

struct PairingExchangeInputs {
    PairingRelay& relay;
    // true: the relays revoked this device's access.
    platform::runtime::watch::Receiver<bool> relay_access;
    platform::runtime::mpsc::Receiver<PairingDecision>& decisions;
    platform::runtime::mpsc::Sender<PairingUpdate>& events;
    platform::runtime::CancellationToken cancellation;
    PairingInvitation invitation;
    std::string client_identity;
    std::string client_name;
    platform::runtime::Clock& clock;
    // The client nonce's source; the operating system's when none.
    std::function<std::expected<PairingKey, ServiceError>()> random = nullptr;
};

platform::runtime::Task<PairingExchangeResult> run_pairing_exchange(PairingExchangeInputs inputs);

// Completes once `relay_access` reads true; never when its sender is gone.
platform::runtime::Task<void> wait_for_relay_block(platform::runtime::watch::Receiver<bool>& relay_access);

struct PairingClientInputs {
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::string client_name;
    PairingInvitation invitation;
    std::vector<std::string> seed_relays;
    platform::runtime::mpsc::Sender<PairingUpdate> events;
    platform::runtime::mpsc::Receiver<PairingDecision> decisions;
    platform::runtime::CancellationToken cancellation;
    // The system clock when none.
    std::shared_ptr<platform::runtime::Clock> clock = nullptr;
    // `mesh_pairing_relay_start()` when none.
    PairingRelayStart start_relay = nullptr;
    std::function<std::expected<PairingKey, ServiceError>()> random = nullptr;
};

// One attempt: relay client up, the exchange, relay client down, the
// outcome posted (waiting for room; a closed queue drops it).
platform::runtime::Task<void> run_pairing_client(PairingClientInputs inputs);

// What the window's pairing session holds of a running attempt.
class PairingClientHandle {
public:
    PairingClientHandle(platform::runtime::mpsc::Receiver<PairingUpdate> events,
                        platform::runtime::mpsc::Sender<PairingDecision> decisions,
                        platform::runtime::CancellationToken cancellation)
        : events_(std::move(events)), decisions_(std::move(decisions)), cancellation_(std::move(cancellation)) {}

    platform::runtime::mpsc::Receiver<PairingUpdate>& events() { return events_; }
    // Never waits: "pairing session unavailable or busy" when the queue is
    // full or the attempt has ended.
    std::expected<void, ServiceError> decide(PairingDecision decision);
    void cancel() const { cancellation_.cancel(); }

private:
    platform::runtime::mpsc::Receiver<PairingUpdate> events_;
    platform::runtime::mpsc::Sender<PairingDecision> decisions_;
    platform::runtime::CancellationToken cancellation_;
};

// The queues and the token of a new attempt, with `run_pairing_client`
// spawned on `runtime` (the window's service runtime), detached.
PairingClientHandle start_pairing_client(const platform::runtime::Handle& runtime, PairingInvitation invitation,
                                         std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                         std::string client_name, std::vector<std::string> seed_relays);

}  // namespace korvane::mesh_vpn::pairing::client
