// The set-up slot of one outgoing peer-session set-up (`AuthenticationFlight`):
// a fresh 32-byte request id that the peer echoes in its answers, the one
// answer of the peer the set-up waits for next (its challenge, then its
// confirmation), the hand-over of that answer from the receive path to the
// waiting set-up, and the watch on which the set-up's final outcome appears.
// The peer-session manager keeps the slot of each set-up in progress, by
// peer, and every task taking part holds it by shared pointer; the set-up's
// own task publishes the outcome when it finishes (transport's
// `finish_session_setup`).
//
// An answer is taken only when its request id is this slot's, the slot
// waits for an answer of its kind, and nobody took it before; anything else
// is refused with UnexpectedControl and leaves the slot as it was. The
// slot's lock is held only for those checks, never across a wait.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::relay::session {

// What the set-up waits for; the values are the control phases' answer
// kinds.
enum class FlightAnswer : std::uint8_t { challenge = 0, confirmation = 1, none = 2 };

using FlightAnswerBytes = std::array<std::uint8_t, 32>;
// How a set-up ended: the established session, or why it failed.
using FlightOutcome = std::expected<std::shared_ptr<AuthenticatedSession>, PeerSessionError>;

inline constexpr std::size_t kFlightPermits = 64;

struct AuthenticationFlight {
    // None until the set-up has ended; it changes once.
    platform::runtime::watch::Sender<std::optional<FlightOutcome>> outcome;
    // For the tasks that join the set-up.
    platform::runtime::Semaphore permits{kFlightPermits};
    const std::array<std::uint8_t, 32> request_id;

    struct State {
        std::mutex lock;
        // Present while an answer is awaited.
        std::optional<platform::runtime::oneshot::Sender<FlightAnswerBytes>> answer;
        FlightAnswer expected = FlightAnswer::none;
    } state;

    AuthenticationFlight(platform::runtime::watch::Sender<std::optional<FlightOutcome>> outcome,
                         const std::array<std::uint8_t, 32>& request_id)
        : outcome(std::move(outcome)), request_id(request_id) {}
};

// A slot with a request id from the secure random source, no outcome and
// no answer awaited.
std::shared_ptr<AuthenticationFlight> new_flight_challenge();

// Awaits the peer's next answer of `kind` (challenge or confirmation): the
// receiving end of the hand-over. UnexpectedControl while another answer is
// awaited, or for `none`.
std::expected<platform::runtime::oneshot::Receiver<FlightAnswerBytes>, PeerSessionError> begin_authentication_flight(
    AuthenticationFlight& flight, FlightAnswer kind);

// Hands the peer's answer to the waiting set-up; the slot then awaits
// nothing. UnexpectedControl for another slot's request id, a kind not
// awaited or an answer already taken; Cancelled when the set-up stopped
// waiting (the answer is taken all the same).
std::expected<void, PeerSessionError> complete_authentication_flight(AuthenticationFlight& flight,
                                                                     const std::array<std::uint8_t, 32>& request_id,
                                                                     FlightAnswer kind,
                                                                     const FlightAnswerBytes& answer);

// Publishes `outcome` on the slot unless it already carries one; whether it
// did.
bool publish_flight_outcome(AuthenticationFlight& flight, FlightOutcome outcome);

}  // namespace korvane::relay::session
