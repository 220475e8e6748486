// One authenticated session as the relay client keeps it once the exchange is
// done, shared by reference count between its table and the sends in flight:
// the session record of either end (the initiator's `EstablishedSession` or
// the recipient's `AcceptedSession`), the counter that numbers outgoing
// records and the replay window of incoming ones. A circuit's hop sessions
// and the end-to-end peer sessions are this type.
//
// The counter is atomic, so many sends may number their records at once; a
// session is usable while its counter is below 2^22 and its expiry lies
// ahead. The end-to-end sender seals its payloads and proves its blocks to
// the peer with the two functions below the type; the receiver opens a
// payload once its proof held and commits its number once it is delivered,
// with the two after them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "relay/crypto/sealed_payload.hpp"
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
    // The initiator's identity key, and its identity text, made once.
    const crypto::PublicKeyBytes& owner() const { return binding().owner; }
    const std::string& owner_text() const { return owner_text_; }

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
    // Whether its replay window was retired: the session's table dropped it.
    bool retired() const { return replay_->retirement().is_cancelled(); }

    ReplayWindow& replay_window() const { return *replay_; }
    const std::shared_ptr<ReplayWindow>& shared_replay_window() const { return replay_; }

private:
    std::variant<EstablishedSession, AcceptedSession> session_;
    std::string owner_text_;
    std::atomic<std::uint64_t> counter_;
    std::shared_ptr<ReplayWindow> replay_;
};

struct SealedSessionPayload {
    std::vector<std::uint8_t> sealed;
    std::uint64_t sequence = 0;
};

// Refuses once `now` reaches the session's expiry (Expired), then takes the
// next outgoing number (SequenceExhausted once none below 2^22 is left) and
// seals `payload` under the session's cipher. A number taken stays taken.
std::expected<SealedSessionPayload, SessionEstablishmentError> seal_session_payload(
    AuthenticatedSession& session, std::span<const std::uint8_t> payload, SessionInstant now);

// The proof, numbered `sequence`, that the session's owner sent the routed
// block whose BLAKE3 digest is `block_digest`: the kind-0 tag over the
// digest alone, as the end-to-end peer checks it.
std::expected<SessionProofFields, SessionEstablishmentError> session_endpoint_proof(const AuthenticatedSession& session,
                                                                                    std::uint64_t sequence,
                                                                                    const Bytes32& block_digest);

// The largest payload of one end-to-end session packet, and the largest
// sealed payload a receiver opens (60 bytes more).
inline constexpr std::size_t kMaxSessionPayload = 524'288;
inline constexpr std::size_t kMaxSealedSessionPayload = kMaxSessionPayload + crypto::kSealedOverhead;

// A payload opened under the session whose proof it passed, with the number
// that proof carried: what delivery commits.
struct OpenedSessionPayload {
    std::vector<std::uint8_t> plaintext;
    std::shared_ptr<AuthenticatedSession> session;
    std::uint64_t sequence = 0;
};

// Opens a sealed payload under the session's cipher; a Cipher error
// (PayloadTooLarge) beyond 524,348 bytes, before any decryption.
std::expected<std::vector<std::uint8_t>, SessionEstablishmentError> open_session_payload(
    const AuthenticatedSession& session, std::span<const std::uint8_t> sealed);

// Refuses once `now` reaches the session's expiry (Expired), then records
// `sequence` in the session's replay window: Replay when a copy was
// committed first, Retired once the session's table dropped it.
std::expected<void, SessionEstablishmentError> commit_session_packet(AuthenticatedSession& session,
                                                                     std::uint64_t sequence, SessionInstant now);

}  // namespace korvane::relay::session
