// The pieces of one host report that need no network: the JSON report
// document, the signed identity proof that travels as its bearer token, the
// bounded reading of the account service's answer body and the
// classification of the answer by its status code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::mesh::host_reporting {

using errors::ServiceError;

inline constexpr std::size_t kMaxReportedClients = 128;
inline constexpr std::size_t kMaxAnswerBodyBytes = 65536;
inline constexpr std::uint64_t kIdentityProofLifetimeSeconds = 60;
inline constexpr std::string_view kHostReportScope = "home:metadata";

// One element of "approved_clients".
struct ReportedClient {
    std::string identity;  // 43-character identity text
    std::string name;
};

// The compact report body: {"display_name":...,"approved_clients":[...]}.
// State "Korvane approved client report exceeds its limit" above 128
// clients; State "cannot encode Korvane host report" when a text is not
// valid UTF-8.
std::expected<std::string, ServiceError> encode_host_report(std::string_view display_name,
                                                            std::span<const ReportedClient> clients);

// What the identity proof is built from.
struct IdentityProofInput {
    std::string_view issuer;
    std::string_view audience;  // the account service's base address
    std::string_view scope;
    std::string_view receipt;     // lower-case hex SHA-256 of the body
    std::uint64_t issued_at = 0;  // Unix seconds
    std::string_view token_id;    // random version-4 UUID text
};

// A compact JWS (EdDSA) over the header {"alg":"EdDSA","typ":"JWT"} and the
// claims iss, sub, aud, iat, exp (iat + 60), jti, scope, receipt_sha256 in
// that order. State "system clock is invalid" when exp does not fit in 64
// bits, "cannot encode Korvane identity proof" when a text does not encode.
std::expected<std::string, ServiceError> build_identity_proof(const relay::crypto::IdentityKey& key,
                                                              const IdentityProofInput& input);

// A Content-Length value as the reader weighs it: visible ASCII or tabs
// only, an unsigned decimal with an optional leading "+". None when it is
// not such a number (the header is then ignored); a number too large for 64
// bits reads as the largest value.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Reads one answer body within 65,536 bytes, frame by frame as the HTTP
// client hands them over. A Content-Length of 65,537 or more fails before
// any byte is read; a body that grows past the bound fails as the frame
// that would cross it arrives. Both: Security "Korvane host policy response
// is too large". A broken transfer: State "Korvane host policy response
// failed".
class HostReportResponseReader {
public:
    HostReportResponseReader() { body_.reserve(kMaxAnswerBodyBytes); }

    // False (and the reader failed) when the announced length is too large.
    bool start(std::optional<std::string_view> content_length);
    // False (and the reader failed) when the frame would cross the bound.
    bool append(std::span<const std::uint8_t> frame);
    void transfer_failed();
    // The bytes, or the failure.
    std::expected<std::string, ServiceError> finish() &&;

private:
    std::string body_;
    std::optional<ServiceError> failure_;
};

enum class HostReportRejection : std::uint8_t { IdentityOwnership, InvalidMetadata, UnknownHost, Other };
std::string_view to_string(HostReportRejection rejection);

// Whether the body of an answer with this status is read at all.
bool host_report_status_reads_body(long status);

// What the account service said in an accepted answer. Each member is
// optional in the answer object: "allowed_clients" (identity texts) narrows
// the devices it accepts to those listed, "pending_relays" (bool) and
// "password_access" (bool) are passed on.
struct AcceptedHostReport {
    std::optional<std::vector<std::string>> allowed_clients;
    std::optional<bool> pending_relays;
    bool password_access = false;
};

struct RefusedHostReport {
    ServiceError error;
    std::optional<HostReportRejection> rejection;
};

using HostReportVerdict = std::expected<AcceptedHostReport, RefusedHostReport>;

// Classifies an answer: 200 with a JSON object is accepted; 404, 409 and
// 422 are refusals with their rejections; any other status fails with
// "Korvane host report returned HTTP <code>". `body` is the reading's
// result for the statuses that read it and is ignored for the others.
HostReportVerdict classify_host_report_answer(long status, const std::expected<std::string, ServiceError>& body);

}  // namespace korvane::mesh_vpn::mesh::host_reporting
