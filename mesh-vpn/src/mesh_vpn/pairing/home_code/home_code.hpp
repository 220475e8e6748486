// The one reader of the text a user gives to add a Home (typed, pasted,
// scanned by the camera or read from a dropped QR image): the Home host's
// identity itself, a connection code (an "RLHA" buffer in unpadded URL-safe
// Base64, for a Home reached by access password without pairing) or a
// pairing code. Every refusal is one `HomeCodeError`, whose text the window
// shows unchanged. Connection codes are only read here, never written, and
// this reader shares nothing with the account binding file's, which uses the
// same file identifier for another table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/pairing/pairing_frame.hpp"

namespace korvane::mesh_vpn::pairing::home_code {

inline constexpr std::string_view kConnectionCodeIdentifier = "RLHA";
inline constexpr std::size_t kMaxConnectionCodeBytes = 256;
inline constexpr std::size_t kMaxHomeCodeCharacters = 3'072;
inline constexpr std::uint16_t kConnectionCodeVersion = 1;
// The Home admits by access password.
inline constexpr std::uint8_t kConnectionCodePasswordAccess = 1;

enum class HomeCodeError : std::uint8_t {
    TooLong = 0,
    NotBase64 = 1,
    DamagedConnectionCode = 2,
    NotHomeCode = 3,
    ConnectionCodeVersion = 4,
    InvalidHostIdentity = 5,
    ConnectionCodeAccess = 6,
};

// The text the window shows for `error`.
std::string_view connection_code_error_text(HomeCodeError error);

struct HomeCodeInput {
    // The host identity a connection code names.
    struct ConnectionCode {
        std::string host_identity;
        friend bool operator==(const ConnectionCode&, const ConnectionCode&) = default;
    };
    // The 43-character identity as typed.
    struct HostIdentity {
        std::string identity;
        friend bool operator==(const HostIdentity&, const HostIdentity&) = default;
    };
    struct PairingCode {
        PairingInvitation invitation;
        friend bool operator==(const PairingCode&, const PairingCode&) = default;
    };
    using Value = std::variant<ConnectionCode, HostIdentity, PairingCode>;
    Value value;
    friend bool operator==(const HomeCodeInput&, const HomeCodeInput&) = default;
};

// Unicode white space at either end is ignored.
std::expected<HomeCodeInput, HomeCodeError> parse_home_code(std::string_view text);

// The host identity of a connection code buffer.
std::expected<std::string, HomeCodeError> parse_connection_code(ByteView bytes);

}  // namespace korvane::mesh_vpn::pairing::home_code
