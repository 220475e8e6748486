#include "mesh_vpn/mesh/host_reporting/host_report.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "relay/crypto/base64_text.hpp"

namespace korvane::mesh_vpn::mesh::host_reporting {

namespace {

using Json = nlohmann::ordered_json;

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}
ServiceError security_error(std::string_view text) {
    return ServiceError{ServiceError::Security{std::string(text)}};
}

constexpr std::string_view kTooLarge = "Korvane host policy response is too large";

std::string base64url(std::string_view text) {
    return relay::crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                        relay::crypto::Base64Alphabet::UrlSafe);
}

// The body of a refusal: an object whose only member is a string "detail".
std::optional<std::string> refusal_detail(const std::expected<std::string, ServiceError>& body) {
    if (!body) return std::nullopt;
    const auto json = Json::parse(*body, nullptr, false);
    if (!json.is_object() || json.size() != 1 || !json.contains("detail") || !json["detail"].is_string())
        return std::nullopt;
    return json["detail"].get<std::string>();
}

std::optional<AcceptedHostReport> accepted_answer(const std::string& body) {
    const auto json = Json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    AcceptedHostReport accepted;
    if (const auto at = json.find("allowed_clients"); at != json.end()) {
        if (!at->is_array()) return std::nullopt;
        std::vector<std::string> identities;
        for (const auto& item : *at) {
            if (!item.is_string()) return std::nullopt;
            identities.push_back(item.get<std::string>());
        }
        accepted.allowed_clients = std::move(identities);
    }
    if (const auto at = json.find("pending_relays"); at != json.end()) {
        if (!at->is_boolean()) return std::nullopt;
        accepted.pending_relays = at->get<bool>();
    }
    if (const auto at = json.find("password_access"); at != json.end()) {
        if (!at->is_boolean()) return std::nullopt;
        accepted.password_access = at->get<bool>();
    }
    return accepted;
}

ServiceError returned_status(long status) {
    return state_error("Korvane host report returned HTTP " + std::to_string(status));
}

}  // namespace

std::expected<std::string, ServiceError> encode_host_report(std::string_view display_name,
                                                            std::span<const ReportedClient> clients) {
    if (clients.size() > kMaxReportedClients)
        return std::unexpected(state_error("Korvane approved client report exceeds its limit"));
    try {
        Json document = Json::object();
        document["display_name"] = std::string(display_name);
        Json approved = Json::array();
        for (const auto& client : clients) {
            Json element = Json::object();
            element["identity"] = client.identity;
            element["name"] = client.name;
            approved.push_back(std::move(element));
        }
        document["approved_clients"] = std::move(approved);
        return document.dump();
    } catch (const Json::exception&) {
        return std::unexpected(state_error("cannot encode Korvane host report"));
    }
}

std::expected<std::string, ServiceError> build_identity_proof(const relay::crypto::IdentityKey& key,
                                                              const IdentityProofInput& input) {
    if (input.issued_at > std::numeric_limits<std::uint64_t>::max() - kIdentityProofLifetimeSeconds)
        return std::unexpected(state_error("system clock is invalid"));
    std::string signing_input;
    try {
        Json header = Json::object();
        header["alg"] = "EdDSA";
        header["typ"] = "JWT";
        Json claims = Json::object();
        claims["iss"] = std::string(input.issuer);
        claims["sub"] = std::string(input.issuer);
        claims["aud"] = std::string(input.audience);
        claims["iat"] = input.issued_at;
        claims["exp"] = input.issued_at + kIdentityProofLifetimeSeconds;
        claims["jti"] = std::string(input.token_id);
        claims["scope"] = std::string(input.scope);
        claims["receipt_sha256"] = std::string(input.receipt);
        signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
    } catch (const Json::exception&) {
        return std::unexpected(state_error("cannot encode Korvane identity proof"));
    }
    const auto signature =
        key.sign(std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
    return signing_input + "." + relay::crypto::base64_encode(signature, relay::crypto::Base64Alphabet::UrlSafe);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
    }
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            number = std::numeric_limits<std::uint64_t>::max();
        else
            number = number * 10 + digit;
    }
    return number;
}

bool HostReportResponseReader::start(std::optional<std::string_view> content_length) {
    if (!content_length) return true;
    const auto length = parse_content_length(*content_length);
    if (length && *length > kMaxAnswerBodyBytes) {
        failure_ = security_error(kTooLarge);
        return false;
    }
    return true;
}

bool HostReportResponseReader::append(std::span<const std::uint8_t> frame) {
    if (failure_) return false;
    if (frame.size() > kMaxAnswerBodyBytes - body_.size()) {
        failure_ = security_error(kTooLarge);
        return false;
    }
    body_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    return true;
}

void HostReportResponseReader::transfer_failed() {
    if (!failure_) failure_ = state_error("Korvane host policy response failed");
}

std::expected<std::string, ServiceError> HostReportResponseReader::finish() && {
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(body_);
}

std::string_view to_string(HostReportRejection rejection) {
    switch (rejection) {
        case HostReportRejection::IdentityOwnership: return "IdentityOwnership";
        case HostReportRejection::InvalidMetadata: return "InvalidMetadata";
        case HostReportRejection::UnknownHost: return "UnknownHost";
        case HostReportRejection::Other: return "Other";
    }
    return "Other";
}

bool host_report_status_reads_body(long status) {
    return status == 200 || status == 404 || status == 409;
}

HostReportVerdict classify_host_report_answer(long status, const std::expected<std::string, ServiceError>& body) {
    switch (status) {
        case 200: {
            if (!body) return std::unexpected(RefusedHostReport{body.error(), std::nullopt});
            auto accepted = accepted_answer(*body);
            if (!accepted)
                return std::unexpected(
                    RefusedHostReport{security_error("Korvane host policy is invalid"), std::nullopt});
            return std::move(*accepted);
        }
        case 404: {
            if (refusal_detail(body) == "host not found") {
                return std::unexpected(RefusedHostReport{state_error("Korvane does not recognise this host"),
                                                         HostReportRejection::UnknownHost});
            }
            return std::unexpected(RefusedHostReport{returned_status(status), std::nullopt});
        }
        case 409: {
            if (!body) return std::unexpected(RefusedHostReport{body.error(), HostReportRejection::Other});
            const auto detail = refusal_detail(body);
            auto rejection = HostReportRejection::Other;
            if (detail == "identity is already assigned to another host or account")
                rejection = HostReportRejection::IdentityOwnership;
            else if (detail == "approved device identities must be unique")
                rejection = HostReportRejection::InvalidMetadata;
            return std::unexpected(
                RefusedHostReport{state_error("Korvane device registration was rejected"), rejection});
        }
        case 422:
            return std::unexpected(RefusedHostReport{state_error("Korvane host metadata was rejected"),
                                                     HostReportRejection::InvalidMetadata});
        default: return std::unexpected(RefusedHostReport{returned_status(status), std::nullopt});
    }
}

}  // namespace korvane::mesh_vpn::mesh::host_reporting
