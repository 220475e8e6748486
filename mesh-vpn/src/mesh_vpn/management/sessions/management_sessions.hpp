// The management sessions of a Home host: one per administrator, keyed by
// the transport identity its records arrive from, at most 32. A
// host-information request opens (or replaces) a session and the host
// hands out the session's random boot nonce in its answer; every later
// request must carry that nonce and a strictly greater request sequence.
// An exact repeat of the last accepted request is answered from the cached
// answer instead of being handled twice. The table is in memory only: a
// host restart forgets every session, so old boot nonces turn stale.
// Records reach the table only after the intake accepted them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/transport_error.hpp"

namespace korvane::mesh_vpn::management {

inline constexpr std::size_t kMaxManagementSessions = 32;

// 32 bytes from the thread's cryptographically strong random generator.
Bytes32 random_nonce_32();

struct ManagementSession {
    Bytes32 request_id{};  // of the host-information request that opened it
    Bytes32 boot_nonce{};
    std::uint64_t last_sequence = 0;
    Bytes32 last_digest{};  // BLAKE3 of the last accepted request's body
    std::optional<std::vector<std::uint8_t>> cached_answer = std::nullopt;
};

// The request goes on to be handled; answers carry this boot nonce.
struct SessionAccept {
    Bytes32 boot_nonce{};
};
// An exact repeat: send this answer again.
struct SessionResend {
    std::vector<std::uint8_t> answer;
};
using SessionDecision = std::variant<SessionAccept, SessionResend>;

class ManagementSessionTable {
public:
    using NonceSource = std::function<Bytes32()>;
    explicit ManagementSessionTable(NonceSource nonces = random_nonce_32) : nonces_(std::move(nonces)) {}

    std::size_t size() const { return sessions_.size(); }
    const ManagementSession* find(const Bytes32& transport_identity) const;

private:
    friend std::expected<SessionDecision, ManagementTransportError> check_management_session(
        ManagementSessionTable& table, const VerifiedManagementRecord& record);
    friend std::expected<void, ManagementTransportError> store_session_answer(ManagementSessionTable& table,
                                                                              const VerifiedManagementRecord& record,
                                                                              std::vector<std::uint8_t> answer);
    friend void forget_session_answer(ManagementSessionTable& table, const VerifiedManagementRecord& record);

    NonceSource nonces_;
    // Ordered by key: administrators' keys choose the places, so no hash
    // of theirs decides the cost of a look-up.
    std::map<Bytes32, ManagementSession> sessions_;
};

// Accept (with the session's boot nonce), resend (with the cached answer)
// or refuse with "boot nonce is stale", "was replayed" or "host is busy".
std::expected<SessionDecision, ManagementTransportError> check_management_session(
    ManagementSessionTable& table, const VerifiedManagementRecord& record);

// The boot nonce of the sender's session, for a refusal answer.
std::optional<Bytes32> session_boot_nonce(const ManagementSessionTable& table, const Bytes32& transport_identity);

// Caches the answer of the request the session last accepted; "was
// replayed" when there is no session or it has moved on.
std::expected<void, ManagementTransportError> store_session_answer(ManagementSessionTable& table,
                                                                   const VerifiedManagementRecord& record,
                                                                   std::vector<std::uint8_t> answer);

// Drops the cached answer of the request the session last accepted (one
// that was never delivered), so an exact repeat of it is refused as busy
// rather than answered with it. Nothing happens when the session has moved
// on.
void forget_session_answer(ManagementSessionTable& table, const VerifiedManagementRecord& record);

}  // namespace korvane::mesh_vpn::management
