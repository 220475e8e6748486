/*
 * Sorts the text a user enters into a host identity, a connection code or a pairing code, with one
 * error value for each kind of refusal. The text is trimmed, then judged by its length, then
 * decoded from Base64 and judged by its file identifier; only what carries no connection code
 * identifier reaches the pairing code parser. A connection code buffer is verified as a whole
 * before its fields are read.
 */
#include "mesh_vpn/pairing/home_code/home_code.hpp"

#include "mesh_vpn/pairing/home_code/schema/generated/connection_code_bfbs_generated.h"
#include "mesh_vpn/pairing/home_code/schema/generated/connection_code_generated.h"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "relay/crypto/base64_text.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::pairing::home_code {

namespace {

// One table with one string.
constexpr wire::VerifyLimits kConnectionCodeVerifyLimits{
    .max_depth = 2, .max_tables = 1, .max_apparent_size = kMaxConnectionCodeBytes};

const wire::BufferFormat& connection_code_format() {
    // Built on the first call and shared by later ones; the language makes that first
    // initialization happen once even with several threads.
    static const auto format = wire::BufferFormat::embedded<schema::HomeConnectionCodeBinarySchema>(
        "korvane.mesh_vpn.pairing.home_code.schema.HomeConnectionCode");
    return format;
}

std::unexpected<HomeCodeError> refuse(HomeCodeError error) {
    return std::unexpected(error);
}

}  // namespace

std::string_view connection_code_error_text(HomeCodeError error) {
    // The two cases that break, and a value outside the enumeration, share the general text after
    // the switch.
    switch (error) {
        case HomeCodeError::TooLong: return "This code is too long for a Korvane pairing code or connection code.";
        case HomeCodeError::DamagedConnectionCode:
            return "This Korvane connection code is damaged. Copy or scan it again.";
        case HomeCodeError::ConnectionCodeVersion:
        case HomeCodeError::ConnectionCodeAccess: return "This home connection code needs a newer app.";
        case HomeCodeError::InvalidHostIdentity: return "The home identity in this code is invalid.";
        case HomeCodeError::NotBase64:
        case HomeCodeError::NotHomeCode: break;
    }
    return "This is not a Korvane pairing code or connection code.";
}

std::expected<std::string, HomeCodeError> parse_connection_code(ByteView bytes) {
    if (bytes.size() > kMaxConnectionCodeBytes) return refuse(HomeCodeError::TooLong);
    if (!vpn_messages::has_file_identifier(bytes, kConnectionCodeIdentifier)) return refuse(HomeCodeError::NotHomeCode);
    // Nothing in the table is wider than 2 bytes.
    const auto verified = wire::verify_root_at<schema::HomeConnectionCode>(
        connection_code_format(), bytes, wire::kVerifyBaseAlignment, kConnectionCodeVerifyLimits);
    if (!verified) return refuse(HomeCodeError::DamagedConnectionCode);
    const auto& code = verified->root();
    // The version is judged before the other fields, so a code of another version is reported as
    // needing a newer app even if its identity would not pass.
    if (code.version() != kConnectionCodeVersion) return refuse(HomeCodeError::ConnectionCodeVersion);
    const auto* identity = code.host_identity();
    if (identity == nullptr || !validate_pairing_identity(identity->string_view())) {
        return refuse(HomeCodeError::InvalidHostIdentity);
    }
    if (code.access() != kConnectionCodePasswordAccess) return refuse(HomeCodeError::ConnectionCodeAccess);
    return identity->str();
}

std::expected<HomeCodeInput, HomeCodeError> parse_home_code(std::string_view text) {
    const std::string_view trimmed = text::trim_white_space(text);
    // Text that cannot be counted as Unicode scalars is measured in bytes instead, so the length
    // limits below still apply to it.
    const std::size_t characters = text::scalar_count(trimmed).value_or(trimmed.size());
    // The length alone decides here: a 43-character text is an identity or an error, and is never
    // tried as Base64 of another code.
    if (characters == relay::crypto::kIdentityTextLength) {
        if (!validate_pairing_identity(trimmed)) return refuse(HomeCodeError::InvalidHostIdentity);
        return HomeCodeInput{HomeCodeInput::HostIdentity{std::string(trimmed)}};
    }
    if (characters > kMaxHomeCodeCharacters) return refuse(HomeCodeError::TooLong);
    const auto bytes = relay::crypto::base64_decode(trimmed, relay::crypto::Base64Alphabet::UrlSafe);
    if (!bytes) return refuse(HomeCodeError::NotBase64);
    if (vpn_messages::has_file_identifier(*bytes, kConnectionCodeIdentifier)) {
        // From here the connection code's own error is passed on, such as a damaged buffer or a
        // wrong version.
        auto identity = parse_connection_code(*bytes);
        if (!identity) return std::unexpected(identity.error());
        return HomeCodeInput{HomeCodeInput::ConnectionCode{std::move(*identity)}};
    }
    auto invitation = parse_pairing_code(trimmed);
    // The pairing code parser's own error is dropped.
    if (!invitation) return refuse(HomeCodeError::NotHomeCode);
    return HomeCodeInput{HomeCodeInput::PairingCode{std::move(*invitation)}};
}

}  // namespace korvane::mesh_vpn::pairing::home_code
