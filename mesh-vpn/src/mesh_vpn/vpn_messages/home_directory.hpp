// Home directory frames ("RLHD") between a Home host and its clients: the
// host sends the member directory and the results of introduction requests,
// a client asks to be introduced to one member. The frame verifier, the
// decoders of each direction and the three encoders. Identities travel as
// 32 raw Ed25519 public key bytes and are compared by their text form.
// Pure functions, safe on any thread.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mesh_vpn/vpn_messages/home_directory_error.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "relay/crypto/identity_key.hpp"
#include "wire/buffer_verifier.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace schema {
struct HomeDirectoryFrame;
}

inline constexpr std::string_view kHomeDirectoryIdentifier = "RLHD";
inline constexpr std::uint16_t kHomeDirectoryVersion = 1;
inline constexpr std::size_t kMaxDirectoryFrameBytes = 65'536;
inline constexpr std::size_t kMaxDirectoryMembers = 128;
inline constexpr std::size_t kMaxMemberDisplayNameBytes = 256;
// Root, payload and 128 members.
inline constexpr wire::VerifyLimits kHomeDirectoryVerifyLimits{
    .max_depth = 4, .max_tables = 130, .max_apparent_size = kMaxDirectoryFrameBytes};

// Wire values of `payload_type`.
enum class DirectoryPayloadType : std::uint8_t { Directory = 1, IntroductionRequest = 2, IntroductionResult = 3 };

// Whether the Home offers file sharing to this client (`sharing` - 1).
// The host's names: sharing switched off on the host, or not offered to
// this recipient (a client admitted with the access password).
enum class HomeSharingState : std::uint8_t {
    Available = 0,
    Disabled = 1,
    Hidden = 2,
    SwitchedOff = Disabled,
    NotOffered = Hidden,
};
// A member's role in the Home (`role` - 1).
// The host writes the first two: whether the member's binding has the
// directory capability.
enum class HomeMemberRole : std::uint8_t {
    Owner = 0,
    Administrator = 1,
    Member = 2,
    DirectoryCapable = Owner,
    WithoutDirectory = Administrator,
};
// Why an introduction is refused (`refusal` - 1).
// The host's name for the last: the introduction tables are full.
enum class IntroductionRefusal : std::uint8_t {
    SharingDisabled = 0,
    TargetUnavailable = 1,
    NotMember = 2,
    Error = 3,
    Capacity = Error,
};

using IntroductionRequestId = std::array<std::uint8_t, 16>;

struct HomeDirectoryMember {
    std::string identity;  // text form
    std::string display_name;
    HomeMemberRole role = HomeMemberRole::Member;
    friend bool operator==(const HomeDirectoryMember&, const HomeDirectoryMember&) = default;
};

struct HomeDirectory {
    std::uint64_t revision = 0;
    HomeSharingState sharing = HomeSharingState::Available;
    std::vector<HomeDirectoryMember> members;  // in frame order
    friend bool operator==(const HomeDirectory&, const HomeDirectory&) = default;
};

struct HomeIntroductionResult {
    IntroductionRequestId request_id{};
    std::optional<IntroductionRefusal> refusal;  // none: granted
    friend bool operator==(const HomeIntroductionResult&, const HomeIntroductionResult&) = default;
};

struct HomeIntroductionRequest {
    IntroductionRequestId request_id{};
    relay::crypto::ParsedPublicKey target;
    std::string target_text;
};

using HomeDirectoryForClient = std::variant<HomeDirectory, HomeIntroductionResult>;
using VerifiedHomeDirectoryFrame = wire::VerifiedBuffer<schema::HomeDirectoryFrame>;

std::expected<VerifiedHomeDirectoryFrame, HomeDirectoryError> verify_home_directory_frame(ByteView payload);

// The host's decoder: an introduction request from the client `sender`.
std::expected<HomeIntroductionRequest, HomeDirectoryError> decode_home_directory_for_host(ByteView payload,
                                                                                          std::string_view sender);

// The client's decoder: a directory or an introduction result, with the
// client's own identity and its Home host's identity (neither may be listed).
std::expected<HomeDirectoryForClient, HomeDirectoryError> decode_home_directory_for_client(
    ByteView payload, std::string_view own_identity, std::string_view host_identity);

// The directory frame; the builder is reset first.
std::expected<Bytes, HomeDirectoryError> encode_home_directory(flatbuffers::FlatBufferBuilder& builder,
                                                               std::uint64_t revision, HomeSharingState sharing,
                                                               std::span<const HomeDirectoryMember> members);
std::expected<Bytes, HomeDirectoryError> encode_introduction_result(const IntroductionRequestId& request_id,
                                                                    std::optional<IntroductionRefusal> refusal);
std::expected<Bytes, HomeDirectoryError> encode_introduction_request(const IntroductionRequestId& request_id,
                                                                     std::string_view target);

// Writes the root around `payload` (a table of `type` already in `builder`),
// finishes with "RLHD" and copies the frame out.
std::expected<Bytes, HomeDirectoryError> finish_home_directory_frame(flatbuffers::FlatBufferBuilder& builder,
                                                                     flatbuffers::Offset<void> payload,
                                                                     DirectoryPayloadType type);

// Whether a directory frame lists `candidate`: never the `excluded`
// identity (byte for byte); otherwise every member when `known` is empty,
// else exactly those not in `known`.
bool directory_member_kept(std::string_view excluded, const std::unordered_set<std::string>& known,
                           std::string_view candidate);

}  // namespace korvane::mesh_vpn::vpn_messages
