#include "mesh_vpn/vpn_messages/home_directory.hpp"

#include <algorithm>
#include <set>

#include "mesh_vpn/vpn_messages/schema/generated/home_directory_bfbs_generated.h"
#include "mesh_vpn/vpn_messages/schema/generated/home_directory_generated.h"
#include "relay/api/display_name.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace {

namespace fb = flatbuffers;
using E = HomeDirectoryError;

template <class T>
using Result = std::expected<T, HomeDirectoryError>;

constexpr std::size_t kRequestBuilderBytes = 128;
constexpr std::size_t kIdentityBytes = 32;
constexpr std::size_t kRequestIdBytes = 16;

const wire::BufferFormat& directory_format() {
    static const auto format = wire::BufferFormat::embedded<schema::HomeDirectoryFrameBinarySchema>(
        "korvane.mesh_vpn.vpn_messages.schema.HomeDirectoryFrame");
    return format;
}

// 32 bytes that decompress to an Ed25519 point.
Result<relay::crypto::ParsedPublicKey> read_identity(const fb::Vector<std::uint8_t>* bytes) {
    if (bytes->size() != kIdentityBytes) return std::unexpected(E::InvalidMemberIdentity);
    auto key = relay::crypto::parse_public_key_bytes(std::span<const std::uint8_t, kIdentityBytes>(bytes->data(), 32));
    if (!key) return std::unexpected(E::InvalidMemberIdentity);
    return *key;
}

Result<IntroductionRequestId> read_request_id(const fb::Vector<std::uint8_t>* bytes) {
    if (bytes->size() != kRequestIdBytes) return std::unexpected(E::MalformedFrame);
    IntroductionRequestId id;
    std::ranges::copy(*bytes, id.begin());
    return id;
}

// The 32 key bytes of a canonical identity text: one that decodes to 32
// bytes and encodes back to the same text.
Result<relay::crypto::PublicKeyBytes> canonical_identity(std::string_view text) {
    auto bytes = relay::crypto::decode_key_text(text, true);
    if (!bytes || bytes->size() != kIdentityBytes) return std::unexpected(E::InvalidMemberIdentity);
    relay::crypto::PublicKeyBytes key;
    std::ranges::copy(*bytes, key.begin());
    if (relay::crypto::identity_text(key) != text) return std::unexpected(E::InvalidMemberIdentity);
    return key;
}

bool valid_display_name(std::string_view name) {
    return name.size() <= kMaxMemberDisplayNameBytes && relay::api::validate_display_name(name).has_value();
}

Result<HomeDirectory> read_directory(const schema::Directory& directory, std::string_view own_identity,
                                     std::string_view host_identity) {
    if (directory.revision() == 0) return std::unexpected(E::InvalidRevision);
    const auto sharing = directory.sharing();
    if (sharing < 1 || sharing > 3) return std::unexpected(E::MalformedFrame);
    const auto& members = *directory.members();
    if (members.size() > kMaxDirectoryMembers) return std::unexpected(E::TooManyMembers);
    if (sharing != 1 && members.size() != 0) return std::unexpected(E::SharingUnavailable);

    HomeDirectory out{directory.revision(), static_cast<HomeSharingState>(sharing - 1), {}};
    out.members.reserve(members.size());
    std::set<std::string, std::less<>> seen;
    for (const auto* member : members) {
        auto key = read_identity(member->identity());
        if (!key) return std::unexpected(key.error());
        std::string identity = key->text();
        if (identity == own_identity || identity == host_identity) return std::unexpected(E::ListsRecipientOrHost);
        const auto name = member->display_name()->string_view();
        if (!valid_display_name(name)) return std::unexpected(E::InvalidDisplayName);
        if (member->role() < 1 || member->role() > 3) return std::unexpected(E::MalformedFrame);
        if (!seen.insert(identity).second) return std::unexpected(E::DuplicateMember);
        out.members.push_back(
            {std::move(identity), std::string(name), static_cast<HomeMemberRole>(member->role() - 1)});
    }
    return out;
}

Result<HomeIntroductionResult> read_introduction_result(const schema::IntroductionResult& result) {
    auto id = read_request_id(result.request_id());
    if (!id) return std::unexpected(id.error());
    HomeIntroductionResult out{*id, std::nullopt};
    if (result.refusal() > 4) return std::unexpected(E::MalformedFrame);
    if (result.refusal() != 0) out.refusal = static_cast<IntroductionRefusal>(result.refusal() - 1);
    return out;
}

}  // namespace

std::expected<VerifiedHomeDirectoryFrame, HomeDirectoryError> verify_home_directory_frame(ByteView payload) {
    if (payload.size() > kMaxDirectoryFrameBytes) return std::unexpected(E::FrameTooLarge);
    if (!has_file_identifier(payload, kHomeDirectoryIdentifier)) return std::unexpected(E::NotDirectoryFrame);
    auto verified =
        wire::verify_root<schema::HomeDirectoryFrame>(directory_format(), payload, kHomeDirectoryVerifyLimits);
    if (!verified) return std::unexpected(E::MalformedFrame);
    if ((*verified)->version() != kHomeDirectoryVersion) return std::unexpected(E::UnsupportedVersion);
    return std::move(*verified);
}

std::expected<HomeIntroductionRequest, HomeDirectoryError> decode_home_directory_for_host(ByteView payload,
                                                                                          std::string_view sender) {
    auto verified = verify_home_directory_frame(payload);
    if (!verified) return std::unexpected(verified.error());
    const auto type = static_cast<std::uint8_t>((*verified)->payload_type());
    if (type == 1 || type == 3) return std::unexpected(E::WrongDirection);
    const auto* request = (*verified)->payload_as_IntroductionRequest();
    if (!request) return std::unexpected(E::MalformedFrame);
    auto target = read_identity(request->target());
    if (!target) return std::unexpected(target.error());
    std::string target_text = target->text();
    if (target_text == sender) return std::unexpected(E::SelfIntroduction);
    auto id = read_request_id(request->request_id());
    if (!id) return std::unexpected(id.error());
    return HomeIntroductionRequest{*id, *target, std::move(target_text)};
}

std::expected<HomeDirectoryForClient, HomeDirectoryError> decode_home_directory_for_client(
    ByteView payload, std::string_view own_identity, std::string_view host_identity) {
    auto verified = verify_home_directory_frame(payload);
    if (!verified) return std::unexpected(verified.error());
    if (const auto* directory = (*verified)->payload_as_Directory()) {
        return read_directory(*directory, own_identity, host_identity);
    }
    if (const auto* result = (*verified)->payload_as_IntroductionResult()) return read_introduction_result(*result);
    if ((*verified)->payload_type() == schema::DirectoryPayload::IntroductionRequest) {
        return std::unexpected(E::WrongDirection);
    }
    return std::unexpected(E::MalformedFrame);
}

std::expected<Bytes, HomeDirectoryError> encode_home_directory(fb::FlatBufferBuilder& builder, std::uint64_t revision,
                                                               HomeSharingState sharing,
                                                               std::span<const HomeDirectoryMember> members) {
    builder.Clear();
    // A revision of 0 is one no client accepts.
    if (revision == 0) return std::unexpected(E::InvalidRevision);
    std::vector<fb::Offset<schema::DirectoryMember>> tables;
    tables.reserve(std::min(members.size(), kMaxDirectoryMembers));
    std::set<std::string_view> seen;
    for (const auto& member : members) {
        if (tables.size() == kMaxDirectoryMembers) return std::unexpected(E::TooManyMembers);
        auto key = canonical_identity(member.identity);
        if (!key) return std::unexpected(key.error());
        if (!valid_display_name(member.display_name)) return std::unexpected(E::InvalidDisplayName);
        if (!seen.insert(member.identity).second) return std::unexpected(E::DuplicateMember);
        const auto identity = builder.CreateVector(key->data(), key->size());
        const auto name = builder.CreateString(member.display_name);
        tables.push_back(
            schema::CreateDirectoryMember(builder, identity, name, static_cast<std::uint8_t>(member.role) + 1));
    }
    if (sharing != HomeSharingState::Available && !tables.empty()) return std::unexpected(E::SharingUnavailable);
    const auto list = builder.CreateVector(tables);
    const auto directory =
        schema::CreateDirectory(builder, revision, static_cast<std::uint8_t>(sharing) + 1, list).Union();
    return finish_home_directory_frame(builder, directory, DirectoryPayloadType::Directory);
}

std::expected<Bytes, HomeDirectoryError> encode_introduction_result(const IntroductionRequestId& request_id,
                                                                    std::optional<IntroductionRefusal> refusal) {
    fb::FlatBufferBuilder builder(kRequestBuilderBytes);
    const auto id = builder.CreateVector(request_id.data(), request_id.size());
    const std::uint8_t code = refusal ? static_cast<std::uint8_t>(*refusal) + 1 : 0;
    const auto result = schema::CreateIntroductionResult(builder, id, code).Union();
    return finish_home_directory_frame(builder, result, DirectoryPayloadType::IntroductionResult);
}

std::expected<Bytes, HomeDirectoryError> encode_introduction_request(const IntroductionRequestId& request_id,
                                                                     std::string_view target) {
    auto key = canonical_identity(target);
    if (!key) return std::unexpected(key.error());
    fb::FlatBufferBuilder builder(kRequestBuilderBytes);
    const auto id = builder.CreateVector(request_id.data(), request_id.size());
    const auto target_bytes = builder.CreateVector(key->data(), key->size());
    const auto request = schema::CreateIntroductionRequest(builder, id, target_bytes).Union();
    return finish_home_directory_frame(builder, request, DirectoryPayloadType::IntroductionRequest);
}

std::expected<Bytes, HomeDirectoryError> finish_home_directory_frame(fb::FlatBufferBuilder& builder,
                                                                     fb::Offset<void> payload,
                                                                     DirectoryPayloadType type) {
    const auto root = schema::CreateHomeDirectoryFrame(builder, kHomeDirectoryVersion,
                                                       static_cast<schema::DirectoryPayload>(type), payload);
    builder.Finish(root, schema::HomeDirectoryFrameIdentifier());
    if (builder.GetSize() > kMaxDirectoryFrameBytes) return std::unexpected(E::FrameTooLarge);
    return copy_finished(builder);
}

bool directory_member_kept(std::string_view excluded, const std::unordered_set<std::string>& known,
                           std::string_view candidate) {
    if (candidate == excluded) return false;
    return known.empty() || !known.contains(std::string(candidate));
}

}  // namespace korvane::mesh_vpn::vpn_messages
