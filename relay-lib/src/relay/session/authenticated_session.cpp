#include "relay/session/authenticated_session.hpp"

#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/session_cipher_record.hpp"

namespace korvane::relay::session {

AuthenticatedSession::AuthenticatedSession(EstablishedSession session)
    : session_(std::move(session)),
      owner_text_(crypto::identity_text(binding().owner)),
      counter_(std::get_if<EstablishedSession>(&session_)->next_sequence),
      replay_(std::make_shared<ReplayWindow>()) {}

AuthenticatedSession::AuthenticatedSession(AcceptedSession session)
    : session_(std::move(session)), owner_text_(crypto::identity_text(binding().owner)), counter_(0) {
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

std::expected<SealedSessionPayload, SessionEstablishmentError> seal_session_payload(
    AuthenticatedSession& session, std::span<const std::uint8_t> payload, SessionInstant now) {
    if (now >= session.expiry()) return std::unexpected(SessionEstablishmentError::Kind::Expired);
    const auto sequence = session.take_counter();
    if (!sequence) return std::unexpected(sequence.error());
    auto sealed = crypto::seal_with_session_cipher(session.record().cipher, payload);
    if (!sealed) return std::unexpected(SessionEstablishmentError(std::move(sealed.error())));
    return SealedSessionPayload{std::move(*sealed), *sequence};
}

std::expected<SessionProofFields, SessionEstablishmentError> session_endpoint_proof(const AuthenticatedSession& session,
                                                                                    std::uint64_t sequence,
                                                                                    const Bytes32& block_digest) {
    return authenticate_session_packet(session.record(), sequence, SessionPacketContext{block_digest});
}

std::expected<std::vector<std::uint8_t>, SessionEstablishmentError> open_session_payload(
    const AuthenticatedSession& session, std::span<const std::uint8_t> sealed) {
    if (sealed.size() > kMaxSealedSessionPayload) {
        return std::unexpected(
            SessionEstablishmentError(crypto::EncryptionError(crypto::EncryptionError::Kind::PayloadTooLarge)));
    }
    auto opened = crypto::open_with_session_cipher(session.record().cipher, sealed);
    if (!opened) return std::unexpected(SessionEstablishmentError(std::move(opened.error())));
    return std::move(*opened);
}

std::expected<void, SessionEstablishmentError> commit_session_packet(AuthenticatedSession& session,
                                                                     std::uint64_t sequence, SessionInstant now) {
    if (now >= session.expiry()) return std::unexpected(SessionEstablishmentError::Kind::Expired);
    return session.replay_window().accept_sequence(sequence);
}

}  // namespace korvane::relay::session
