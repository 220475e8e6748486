#include "mesh_vpn/management/receiver/management_answer.hpp"

#include "mesh_vpn/management/record_fields.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::mesh_vpn::management {

namespace runtime = platform::runtime;
using Kind = ManagementTransportError::Kind;

namespace {

bool is_answer(const ManagementPayloadRecord& payload) {
    return std::holds_alternative<payload::HostInfo>(payload) || std::holds_alternative<payload::UpdateAck>(payload) ||
           std::holds_alternative<payload::Reject>(payload);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ManagementTransportError> encode_signed_answer(
    const ManagementAnswerBody& body, const relay::crypto::IdentityKey& host_key) {
    if (!is_answer(body.payload)) return refuse(Kind::InvalidPayload);
    const ManagementRequestRecord record{.host_identity = body.host_identity,
                                         .transport_identity = body.host_identity,
                                         .request_id = body.request_id,
                                         .payload = body.payload,
                                         .request_sequence = body.request_sequence,
                                         .boot_nonce = body.boot_nonce,
                                         .domain = ManagementDomain::SignedCommand};
    auto signed_record = sign_management_request(record, host_key);
    if (!signed_record) return std::unexpected(signed_record.error());
    return std::move(signed_record->record_bytes);
}

std::expected<std::vector<std::uint8_t>, ManagementTransportError> sign_management_response(
    const ManagementHostState& host, const ManagementRequestRecord& request, ManagementPayloadRecord answer,
    const Bytes32& boot_nonce) {
    auto identity = management_identity_from_bytes(host.settings.host_identity);
    if (!identity) return std::unexpected(identity.error());
    return encode_signed_answer(ManagementAnswerBody{.host_identity = identity->bytes(),
                                                     .request_id = request.request_id,
                                                     .request_sequence = request.request_sequence,
                                                     .boot_nonce = boot_nonce,
                                                     .payload = std::move(answer)},
                                host.device_identity);
}

std::expected<void, ManagementTransportError> check_answer_addressing(const Bytes32& host_identity,
                                                                      const AcceptedManagementRequest& request,
                                                                      const Bytes32& boot_nonce,
                                                                      std::span<const std::uint8_t> answer) {
    auto record = read_signed_management_record(answer);
    if (!record) return std::unexpected(record.error());
    const auto& body = record->request;
    if (body.domain != ManagementDomain::SignedCommand) return refuse(Kind::InvalidDomain);
    if (!is_answer(body.payload)) return refuse(Kind::InvalidPayload);
    if (body.host_identity != host_identity || body.transport_identity != host_identity ||
        record->signer_identity != host_identity)
        return refuse(Kind::WrongTarget);
    const auto& asked = request.record.request;
    if (asked.transport_identity != request.sender || body.request_id != asked.request_id ||
        body.request_sequence != asked.request_sequence || !body.boot_nonce ||
        !relay::crypto::constant_time_equal(*body.boot_nonce, boot_nonce))
        return refuse(Kind::UnauthorizedTransport);
    return {};
}

runtime::Task<std::expected<void, std::string>> send_management_response(ManagementAnswerTransport& transport,
                                                                         const Bytes32& host_identity,
                                                                         const AcceptedManagementRequest& request,
                                                                         const Bytes32& boot_nonce,
                                                                         std::vector<std::uint8_t> answer) {
    if (auto checked = check_answer_addressing(host_identity, request, boot_nonce, answer); !checked)
        co_return std::unexpected(to_string(checked.error()));
    auto sent = transport.send_answer(relay::crypto::identity_text(request.sender), std::move(answer));
    co_return co_await std::move(sent);
}

}  // namespace korvane::mesh_vpn::management
