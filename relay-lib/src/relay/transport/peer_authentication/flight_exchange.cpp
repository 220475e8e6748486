#include "relay/transport/peer_authentication/flight_exchange.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/select.hpp"
#include "relay/session/session_peer_control.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using session::FlightAnswerBytes;
using session::FlightOutcome;
using session::PeerSessionError;
using AnswerWaiter = rt::oneshot::Receiver<FlightAnswerBytes>;
using Answer = std::expected<FlightAnswerBytes, PeerSessionError>;

// Sends after the first one; each waits twice as long as the one before.
constexpr int kRequestRetries = 3;
constexpr rt::Duration kFirstReplyWait = std::chrono::milliseconds(500);

PeerSessionError cancelled() {
    return PeerSessionError{PeerSessionError::Cancelled{}};
}

// The answer a waiter received, Cancelled when its slot closed unanswered.
Answer answer_of(const std::expected<FlightAnswerBytes, rt::RecvError>& received) {
    if (!received) return std::unexpected(cancelled());
    return *received;
}

rt::Duration doubled(rt::Duration wait) {
    return wait > rt::Duration::max() / 2 ? rt::Duration::max() : wait * 2;
}

// The peer's challenge: the request is sent, and sent again while no answer
// comes, racing each send and each wait against the answer, which wins a
// tie. A request's earlier sends stay answerable.
rt::Task<Answer> request_challenge(rt::Clock& clock, AnswerWaiter& waiter, const session::Bytes32& request_id,
                                   PeerControlSender& sender) {
    const session::PeerSessionControlStep step = session::PeerSessionRequest{};
    const std::vector<std::uint8_t> request = session::encode_peer_session_control(request_id, step);
    int retries = kRequestRetries;
    rt::Duration wait = kFirstReplyWait;
    for (;;) {
        auto answer = waiter.receive();
        auto send = sender.send_control(request);
        auto sent = co_await rt::select(std::move(answer), std::move(send));
        if (sent.index() == 0) co_return answer_of(std::get<0>(sent));
        if (auto& outcome = std::get<1>(sent); !outcome) co_return std::unexpected(std::move(outcome.error()));
        if (retries == 0) co_return answer_of(co_await waiter.receive());

        auto reply = waiter.receive();
        auto timer = clock.sleep(wait);
        auto waited = co_await rt::select(std::move(reply), std::move(timer));
        if (waited.index() == 0) co_return answer_of(std::get<0>(waited));
        --retries;
        wait = doubled(wait);
    }
}

}  // namespace

rt::Task<FlightOutcome> handle_peer_authentication_flight(std::shared_ptr<circuit::PeerSessionManager> manager,
                                                          std::shared_ptr<session::AuthenticationFlight> flight,
                                                          crypto::ParsedPublicKey peer, session::Bytes32 context,
                                                          std::shared_ptr<PeerControlSender> sender) {
    rt::Clock& clock = *manager->clock;
    auto challenge_waiter = session::begin_authentication_flight(*flight, session::FlightAnswer::challenge);
    if (!challenge_waiter) co_return std::unexpected(std::move(challenge_waiter.error()));
    const Answer challenge = co_await request_challenge(clock, *challenge_waiter, flight->request_id, *sender);
    if (!challenge) co_return std::unexpected(challenge.error());

    const session::SessionBindingParameters binding{.role = 0, .context = context};
    auto initiated = session::build_session_establishment(*manager->identity, peer, binding, *challenge,
                                                          manager->outgoing_session_lifetime, clock.now());
    if (!initiated) co_return std::unexpected(circuit::box_peer_session_error(std::move(initiated.error())));

    auto confirmation_waiter = session::begin_authentication_flight(*flight, session::FlightAnswer::confirmation);
    if (!confirmation_waiter) co_return std::unexpected(std::move(confirmation_waiter.error()));
    // Sent once: a lost establishment ends in the caller's time-out.
    const session::PeerSessionControlStep step = session::PeerSessionEstablishment{initiated->certificate};
    std::vector<std::uint8_t> establishment = session::encode_peer_session_control(flight->request_id, step);
    if (auto sent = co_await sender->send_control(std::move(establishment)); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    const Answer confirmation = answer_of(co_await confirmation_waiter->receive());
    if (!confirmation) co_return std::unexpected(confirmation.error());

    auto established = session::verify_session_confirmation_tag(std::move(*initiated), *confirmation, clock.now());
    if (!established) co_return std::unexpected(circuit::box_peer_session_error(std::move(established.error())));
    co_return std::make_shared<session::AuthenticatedSession>(std::move(*established));
}

}  // namespace korvane::relay::transport
