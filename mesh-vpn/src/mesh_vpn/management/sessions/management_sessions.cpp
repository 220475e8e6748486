/*
 * Decides for each verified request whether it is new, an exact repeat or a replay, using one
 * table entry per transport identity. check_management_session records the accepted sequence and
 * body digest first; the caller then handles the request and passes its answer to
 * store_session_answer, or drops it with forget_session_answer. Both find their request again by
 * sequence and digest, so an answer that comes after a newer request was accepted leaves the
 * session unchanged.
 */
#include "mesh_vpn/management/sessions/management_sessions.hpp"

#include "mesh_vpn/management/record_fields.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/secret_bytes.hpp"
#include "relay/crypto/secure_random.hpp"

namespace korvane::mesh_vpn::management {

using Kind = ManagementTransportError::Kind;

namespace {

bool same(const Bytes32& a, const Bytes32& b) {
    return relay::crypto::constant_time_equal(a, b);
}

ManagementSession opened(const Bytes32& request_id, const Bytes32& nonce, const Bytes32& digest) {
    return ManagementSession{request_id, nonce, 0, digest, std::nullopt};
}

// No cached answer means the first copy is still being handled or its answer was dropped; Busy
// keeps the request from running twice.
std::expected<SessionDecision, ManagementTransportError> repeat_of_last(const ManagementSession& session) {
    if (session.cached_answer) return SessionResend{*session.cached_answer};
    return refuse(Kind::Busy);
}

}  // namespace

Bytes32 random_nonce_32() {
    Bytes32 nonce{};
    relay::crypto::fill_secure_random(nonce);
    return nonce;
}

const ManagementSession* ManagementSessionTable::find(const Bytes32& transport_identity) const {
    const auto it = sessions_.find(transport_identity);
    return it == sessions_.end() ? nullptr : &it->second;
}

std::expected<SessionDecision, ManagementTransportError> check_management_session(
    ManagementSessionTable& table, const VerifiedManagementRecord& record) {
    const auto& request = record.request;
    const Bytes32 digest = relay::crypto::blake3_hash(record.body_bytes);
    const auto it = table.sessions_.find(request.transport_identity);

    // A host-information request that carries a nonce or a non-zero sequence takes the ordinary
    // path below.
    const bool opening = std::holds_alternative<payload::InfoRequest>(request.payload) && !request.boot_nonce &&
                         request.request_sequence == 0;
    if (opening) {
        if (it != table.sessions_.end()) {
            auto& session = it->second;
            if (session.request_id == request.request_id) {
                // An opening can be repeated only while it is still the last accepted request;
                // once sequence 1 or later was accepted, or if the body differs under the same id,
                // it is a replay.
                if (!same(digest, session.last_digest) || session.last_sequence != 0)
                    return refuse(Kind::ReplayRejected);
                return repeat_of_last(session);
            }
            // A new request id replaces the session in place, with a fresh nonce, so requests
            // carrying the old one become stale. The table does not grow, so the limit is not
            // consulted.
            session = opened(request.request_id, table.nonces_(), digest);
            return SessionAccept{session.boot_nonce};
        }
        if (table.sessions_.size() >= kMaxManagementSessions) return refuse(Kind::Busy);
        const auto& session =
            table.sessions_.emplace(request.transport_identity, opened(request.request_id, table.nonces_(), digest))
                .first->second;
        return SessionAccept{session.boot_nonce};
    }

    if (it == table.sessions_.end()) return refuse(Kind::StaleBoot);
    auto& session = it->second;
    if (!request.boot_nonce || !same(*request.boot_nonce, session.boot_nonce)) return refuse(Kind::StaleBoot);
    // Gaps are allowed: after sequence 2, sequence 5 is accepted, and a later 3 or 4 is refused as
    // a replay.
    if (request.request_sequence > session.last_sequence) {
        session.last_sequence = request.request_sequence;
        session.last_digest = digest;
        // The old answer belongs to the previous request; left in place, a repeat of this one
        // would be answered with it.
        session.cached_answer.reset();
        return SessionAccept{session.boot_nonce};
    }
    if (request.request_sequence == session.last_sequence && same(digest, session.last_digest))
        return repeat_of_last(session);
    return refuse(Kind::ReplayRejected);
}

std::optional<Bytes32> session_boot_nonce(const ManagementSessionTable& table, const Bytes32& transport_identity) {
    const auto* session = table.find(transport_identity);
    if (session == nullptr) return std::nullopt;
    return session->boot_nonce;
}

std::expected<void, ManagementTransportError> store_session_answer(ManagementSessionTable& table,
                                                                   const VerifiedManagementRecord& record,
                                                                   std::vector<std::uint8_t> answer) {
    const auto it = table.sessions_.find(record.request.transport_identity);
    if (it == table.sessions_.end()) return refuse(Kind::ReplayRejected);
    auto& session = it->second;
    const Bytes32 digest = relay::crypto::blake3_hash(record.body_bytes);
    if (session.last_sequence != record.request.request_sequence || !same(session.last_digest, digest))
        return refuse(Kind::ReplayRejected);
    session.cached_answer = std::move(answer);
    return {};
}

void forget_session_answer(ManagementSessionTable& table, const VerifiedManagementRecord& record) {
    const auto it = table.sessions_.find(record.request.transport_identity);
    if (it == table.sessions_.end()) return;
    auto& session = it->second;
    const Bytes32 digest = relay::crypto::blake3_hash(record.body_bytes);
    if (session.last_sequence == record.request.request_sequence && same(session.last_digest, digest))
        session.cached_answer.reset();
}

}  // namespace korvane::mesh_vpn::management
