// Pairing frames ("RLPA"): every message between a device and its Home host
// while they pair (invitation, begin, challenge, approve, reject, cancel and
// the host's status), read and written only here. A frame decodes only when
// it holds exactly the fields of its kind under the value rules and nothing
// else: the decoder writes the message again and refuses any frame that
// differs from that in one of its eighteen fields. Also the checks of the
// identities, names and identifiers a frame carries, and constant-time
// comparison of its secret values. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "wire/buffer_verifier.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::pairing {

namespace schema {
struct PairingFrame;
}

using vpn_messages::Bytes;
using vpn_messages::ByteView;

inline constexpr std::string_view kPairingFrameIdentifier = "RLPA";
inline constexpr std::uint16_t kPairingVersion = 2;
inline constexpr std::size_t kMinPairingFrameBytes = 8;
inline constexpr std::size_t kMaxPairingFrameBytes = 2'048;
// One table, its vectors and strings.
inline constexpr wire::VerifyLimits kPairingFrameVerifyLimits{
    .max_depth = 2, .max_tables = 1, .max_apparent_size = kMaxPairingFrameBytes};
// The kind of the transcript, never accepted as a message.
inline constexpr std::uint8_t kPairingTranscriptKind = 8;
inline constexpr std::size_t kPairingCodeDigits = 8;
inline constexpr std::uint8_t kMaxPairingFailure = 6;

// Invitation and pair identifiers.
using PairingId = std::array<std::uint8_t, 16>;
// Secrets, nonces and transcript digests.
using PairingKey = std::array<std::uint8_t, 32>;

// The host's pairing state as its status frames carry it (wire values).
enum class PairingState : std::uint8_t {
    Idle = 1,
    Inviting = 2,
    Comparing = 3,
    Paired = 4,
    Rejected = 5,
    Expired = 6,
    Failed = 7,
};

// "idle", "inviting", "comparing", ...: also the activity log's names.
std::string_view pairing_state_name(PairingState state);

// What a pairing code carries. `remaining_millis` is 0 in a code.
struct PairingInvitation {
    std::string host_identity;
    PairingId invitation_id{};
    PairingKey secret{};
    std::uint64_t remaining_millis = 0;
    friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

// The host's status, one alternative per state, in wire order.
struct PairingStatus {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Inviting {
        PairingId invitation_id{};
        std::uint64_t remaining_millis = 0;
        friend bool operator==(const Inviting&, const Inviting&) = default;
    };
    struct Comparing {
        std::string code;  // 8 decimal digits
        PairingId invitation_id{};
        PairingId pair_id{};
        std::string client_identity;
        std::string client_name;
        PairingKey digest{};
        bool host_approved = false;
        bool client_approved = false;
        std::uint64_t remaining_millis = 0;
        friend bool operator==(const Comparing&, const Comparing&) = default;
    };
    struct Paired {
        std::optional<std::string> host_name;
        PairingId pair_id{};
        std::string client_identity;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct Rejected {
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Expired {
        friend bool operator==(const Expired&, const Expired&) = default;
    };
    struct Failed {
        std::uint8_t failure = 0;  // 0..6, the enrollment's code
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using Value = std::variant<Idle, Inviting, Comparing, Paired, Rejected, Expired, Failed>;
    Value value;

    PairingState state() const { return static_cast<PairingState>(value.index() + 1); }
    friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

// One pairing message, one alternative per kind, in wire order (kind 1 is
// the invitation, kind 7 the status).
struct PairingMessage {
    struct Begin {
        std::string host_identity;
        PairingId invitation_id{};
        PairingKey secret{};
        PairingKey client_nonce{};
        std::string client_name;
        friend bool operator==(const Begin&, const Begin&) = default;
    };
    struct Challenge {
        PairingId invitation_id{};
        PairingId pair_id{};
        PairingKey host_nonce{};
        PairingKey digest{};
        std::uint64_t remaining_millis = 0;
        friend bool operator==(const Challenge&, const Challenge&) = default;
    };
    struct Approve {
        PairingId pair_id{};
        PairingKey digest{};
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Reject {
        PairingId pair_id{};
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    struct Cancel {
        PairingId invitation_id{};
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    using Value = std::variant<PairingInvitation, Begin, Challenge, Approve, Reject, Cancel, PairingStatus>;
    Value value;

    // The wire kind, 1..7.
    std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index() + 1); }
    friend bool operator==(const PairingMessage&, const PairingMessage&) = default;
};

// "invitation", "begin", ... for kinds 1..6; a status message is named by
// its state.
std::string_view pairing_message_name(const PairingMessage& message);

// The protocol error every frame refusal is: "VPN protocol error: <text>".
errors::ServiceError pairing_error_from_text(std::string_view text);

using VerifiedPairingFrame = wire::VerifiedBuffer<schema::PairingFrame>;

// Size (8..2,048 bytes), identifier and table structure only.
std::expected<VerifiedPairingFrame, errors::ServiceError> verify_pairing_frame(ByteView bytes);

std::expected<PairingMessage, errors::ServiceError> decode_pairing_frame(ByteView bytes);

// Refuses a message whose identities or names break their rules.
std::expected<Bytes, errors::ServiceError> encode_pairing_frame(const PairingMessage& message);

// Exactly 43 characters of unpadded URL-safe Base64 that decode to an
// Ed25519 public key and encode back to the same text.
std::expected<void, errors::ServiceError> validate_pairing_identity(std::string_view text);

// An identity field of a frame: a copy of the text, "missing pairing
// identity" when the field is absent, else the error of
// `validate_pairing_identity`.
std::expected<std::string, errors::ServiceError> require_pairing_identity(std::optional<std::string_view> text);

// The shared display-name rule; the configuration error "device name is
// invalid" otherwise.
std::expected<void, errors::ServiceError> validate_device_name(std::string_view name);

// The value back, or "pairing identifier is empty" when every byte is zero.
std::expected<PairingId, errors::ServiceError> check_pairing_id(const PairingId& id);
std::expected<PairingKey, errors::ServiceError> check_pairing_key(const PairingKey& key);

// Constant-time comparison for secrets, digests and comparison codes: the
// time taken depends on the lengths only.
bool pairing_values_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool pairing_values_equal(std::string_view a, std::string_view b);

}  // namespace korvane::mesh_vpn::pairing
