// The Home host's answers to its administrators: the answer body (host
// identity in both identity fields, the request's id and sequence echoed,
// the session's boot nonce, the answer payload) signed with the host's
// key, and the send over the relay transport, which re-reads the encoded
// answer and refuses one that is not addressed to the requesting
// administrator, for this host and this boot.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "mesh_vpn/management/host_state.hpp"
#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/receiver/management_intake.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "platform/runtime/task.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::management {

// What the relay side offers the management host for its answers: one
// record to one peer, named by its identity text. A failure is its display
// text.
class ManagementAnswerTransport {
public:
    virtual ~ManagementAnswerTransport() = default;
    virtual platform::runtime::Task<std::expected<void, std::string>> send_answer(std::string peer,
                                                                                  std::vector<std::uint8_t> record) = 0;
};

// An answer body before signing. The payload must be HostInfo, UpdateAck or
// Reject.
struct ManagementAnswerBody {
    Bytes32 host_identity{};
    Bytes32 request_id{};
    std::uint64_t request_sequence = 0;
    Bytes32 boot_nonce{};
    ManagementPayloadRecord payload;
};

// Encodes the body as a request-domain record whose identities are both the
// host's and signs it with `host_key`; the record bytes.
std::expected<std::vector<std::uint8_t>, ManagementTransportError> encode_signed_answer(
    const ManagementAnswerBody& body, const relay::crypto::IdentityKey& host_key);

// The answer to `request`: the settings' host identity must be a valid
// Ed25519 identity; this device's key signs.
std::expected<std::vector<std::uint8_t>, ManagementTransportError> sign_management_response(
    const ManagementHostState& host, const ManagementRequestRecord& request, ManagementPayloadRecord answer,
    const Bytes32& boot_nonce);

// The addressing check of an encoded answer against the request it
// answers: a readable record of the request domain with an answer payload
// (else "invalid domain" / "invalid payload"), for and by this host (else
// "targets another host"), echoing the request's id and sequence and
// carrying the session's boot nonce, for a request that came from its own
// transport identity (else "transport identity is not authorized").
std::expected<void, ManagementTransportError> check_answer_addressing(const Bytes32& host_identity,
                                                                      const AcceptedManagementRequest& request,
                                                                      const Bytes32& boot_nonce,
                                                                      std::span<const std::uint8_t> answer);

// Checks the answer's addressing, then sends it to the requester; the
// refusal or the send failure as its display text.
platform::runtime::Task<std::expected<void, std::string>> send_management_response(
    ManagementAnswerTransport& transport, const Bytes32& host_identity, const AcceptedManagementRequest& request,
    const Bytes32& boot_nonce, std::vector<std::uint8_t> answer);

}  // namespace korvane::mesh_vpn::management
