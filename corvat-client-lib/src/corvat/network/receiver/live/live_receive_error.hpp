// Why the live receive engine did not deliver a frame: the engine's own
// refusals with their fixed texts, and the errors of what it calls (the
// sender's peer session, the session receive admission, the check of the
// admitted message's session, the frame's signed timestamp), shown as those
// give them. Every refusal is logged once; nothing goes back to the sender.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "corvat/client/session/receive/session_receive_error.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::corvat::network::receiver::live {

enum class LiveRefusal : std::uint8_t {
    // Stop signals while a frame is admitted or delivered.
    Shutdown,          // "live receive shutdown"
    ConnectionClosed,  // "live receive connection closed"
    IdentityChanged,   // "live receive identity changed"
    LaneRetired,       // "live receive lane retired"
    EndpointRetired,   // "live receive endpoint retired"
    // The identity worker.
    IdentityChangedDuringAdmission,  // "live receive identity changed during rate admission"
    UnsupportedPayload,              // "unsupported live payload"
    InvalidPayload,                  // "invalid live payload"
    DeadlineExpired,                 // "live receive deadline expired"
    // The staging.
    EngineStopped,      // "live receive engine stopped"
    IdentityRemoved,    // "live receive identity removed"
    SequenceExhausted,  // "live receive sequence exhausted"
};

std::string_view to_string(LiveRefusal refusal);

struct LiveReceiveError {
    std::variant<LiveRefusal, relay::session::PeerSessionError, client::SessionReceiveError, PreparedPeerSessionRefusal,
                 relay::circuit::SignedTimingError>
        kind;

    LiveReceiveError(LiveRefusal refusal) : kind(refusal) {}  // NOLINT: a refusal is an error
    LiveReceiveError(relay::session::PeerSessionError error) : kind(std::move(error)) {}
    LiveReceiveError(client::SessionReceiveError error) : kind(std::move(error)) {}
    LiveReceiveError(PreparedPeerSessionRefusal refusal) : kind(std::move(refusal)) {}
    LiveReceiveError(relay::circuit::SignedTimingError error) : kind(error) {}

    bool is(LiveRefusal refusal) const {
        const auto* own = std::get_if<LiveRefusal>(&kind);
        return own && *own == refusal;
    }
};

std::string to_string(const LiveReceiveError& error);
std::ostream& operator<<(std::ostream& out, const LiveReceiveError& error);

// Why `stage_live_frame` could not hand a batch to the staging.
enum class StageLiveFrameError : std::uint8_t {
    DispatcherStopped,  // "live receive dispatcher stopped"
    CapacityInvariant,  // "live frame ownership capacity invariant failed"
};

std::string_view to_string(StageLiveFrameError error);
std::ostream& operator<<(std::ostream& out, StageLiveFrameError error);

}  // namespace korvane::corvat::network::receiver::live
