#include "relay/session/authenticated_session.hpp"

namespace korvane::relay::session {

AuthenticatedSession::AuthenticatedSession(EstablishedSession session)
    : session_(std::move(session)),
      counter_(std::get_if<EstablishedSession>(&session_)->next_sequence),
      replay_(std::make_shared<ReplayWindow>()) {}

AuthenticatedSession::AuthenticatedSession(AcceptedSession session) : session_(std::move(session)), counter_(0) {
    auto& replay = std::get_if<AcceptedSession>(&session_)->replay;
    if (!replay) replay = std::make_shared<ReplayWindow>();
    replay_ = replay;
}

const SessionRecord& AuthenticatedSession::record() const {
    if (const auto* established = std::get_if<EstablishedSession>(&session_)) return established->record;
    return std::get_if<AcceptedSession>(&session_)->record;
}

std::expected<std::uint64_t, SessionEstablishmentError> AuthenticatedSession::take_counter() {
    std::uint64_t current = counter_.load(std::memory_order_acquire);
    do {
        if (current >= kSessionSequenceLimit)
            return std::unexpected(SessionEstablishmentError::Kind::SequenceExhausted);
    } while (!counter_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    return current;
}

bool AuthenticatedSession::usable_at(SessionInstant now) const {
    return now < expiry() && counter() < kSessionSequenceLimit;
}

}  // namespace korvane::relay::session
