#include "relay/session/authentication_flight.hpp"

#include <utility>

#include "relay/crypto/secure_random.hpp"

namespace korvane::relay::session {

namespace {

namespace rt = platform::runtime;

std::unexpected<PeerSessionError> unexpected_control() {
    return std::unexpected(PeerSessionError{PeerSessionError::UnexpectedControl{}});
}

}  // namespace

std::shared_ptr<AuthenticationFlight> new_flight_challenge() {
    std::array<std::uint8_t, 32> request_id{};
    crypto::fill_secure_random(request_id);
    // Nobody listens yet: waiters subscribe to the sender.
    auto [outcome, unused] = rt::watch::channel<std::optional<FlightOutcome>>(std::nullopt);
    return std::make_shared<AuthenticationFlight>(std::move(outcome), request_id);
}

std::expected<rt::oneshot::Receiver<FlightAnswerBytes>, PeerSessionError> begin_authentication_flight(
    AuthenticationFlight& flight, FlightAnswer kind) {
    if (kind == FlightAnswer::none) return unexpected_control();
    const std::lock_guard guard(flight.state.lock);
    if (flight.state.expected != FlightAnswer::none) return unexpected_control();
    auto [sender, receiver] = rt::oneshot::channel<FlightAnswerBytes>();
    flight.state.answer.emplace(std::move(sender));
    flight.state.expected = kind;
    return std::move(receiver);
}

std::expected<void, PeerSessionError> complete_authentication_flight(AuthenticationFlight& flight,
                                                                     const std::array<std::uint8_t, 32>& request_id,
                                                                     FlightAnswer kind,
                                                                     const FlightAnswerBytes& answer) {
    if (request_id != flight.request_id) return unexpected_control();
    std::optional<rt::oneshot::Sender<FlightAnswerBytes>> waiter;
    {
        const std::lock_guard guard(flight.state.lock);
        if (flight.state.expected == FlightAnswer::none || flight.state.expected != kind) return unexpected_control();
        flight.state.expected = FlightAnswer::none;
        waiter = std::exchange(flight.state.answer, std::nullopt);
    }
    if (!waiter || !std::move(*waiter).send(answer)) {
        return std::unexpected(PeerSessionError{PeerSessionError::Cancelled{}});
    }
    return {};
}

bool publish_flight_outcome(AuthenticationFlight& flight, FlightOutcome outcome) {
    // The watch's own lock is held while the value is looked at and set, so
    // two publishers cannot both find it empty.
    return flight.outcome.send_if_modified([&](std::optional<FlightOutcome>& current) {
        if (current) return false;
        current.emplace(std::move(outcome));
        return true;
    });
}

}  // namespace korvane::relay::session
