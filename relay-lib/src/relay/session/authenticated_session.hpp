// One authenticated session as the relay client keeps it once the exchange is
// done, shared by reference count between its table and the sends in flight:
// the session record of either end (the initiator's `EstablishedSession` or
// the recipient's `AcceptedSession`), the counter that numbers outgoing
// records and the replay window of incoming ones. A circuit's hop sessions
// and the end-to-end peer sessions are this type.
//
// The counter is atomic, so many sends may number their records at once; a
// session is usable while its counter is below 2^22 and its expiry lies
// ahead.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "relay/session/replay_window.hpp"
#include "relay/session/session_authentication.hpp"
#include "relay/session/session_establishment_error.hpp"

namespace korvane::relay::session {

class AuthenticatedSession {
public:
    // The initiator's session; numbering goes on from its `next_sequence`,
    // and incoming records get a fresh replay window.
    explicit AuthenticatedSession(EstablishedSession session);
    // The recipient's session, numbered from 0, with the replay window it
    // shares with whoever retires it.
    explicit AuthenticatedSession(AcceptedSession session);

    AuthenticatedSession(const AuthenticatedSession&) = delete;
    AuthenticatedSession& operator=(const AuthenticatedSession&) = delete;

    const SessionRecord& record() const;
    const SessionBinding& binding() const { return record().binding; }
    SessionInstant expiry() const { return binding().expiry; }
    const Bytes32& session_id() const { return binding().session_id; }
    // The initiator's identity key.
    const crypto::PublicKeyBytes& owner() const { return binding().owner; }

    // The recipient's session, for checking incoming packet proofs; null at
    // the initiator's end.
    const AcceptedSession* accepted() const { return std::get_if<AcceptedSession>(&session_); }

    // The number the next outgoing record gets.
    std::uint64_t counter() const { return counter_.load(std::memory_order_acquire); }
    // Takes that number; SequenceExhausted once every number below 2^22 is
    // taken (the counter then stays where it is).
    std::expected<std::uint64_t, SessionEstablishmentError> take_counter();

    // Whether `now` is before the expiry and the counter is below 2^22.
    bool usable_at(SessionInstant now) const;

    ReplayWindow& replay_window() const { return *replay_; }
    const std::shared_ptr<ReplayWindow>& shared_replay_window() const { return replay_; }

private:
    std::variant<EstablishedSession, AcceptedSession> session_;
    std::atomic<std::uint64_t> counter_;
    std::shared_ptr<ReplayWindow> replay_;
};

}  // namespace korvane::relay::session
