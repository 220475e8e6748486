// The Home directory frame ("RLHD") as both ends read it: the client's
// decoder (a member directory or an introduction result, with the client's
// own and its host's identity) and the host's decoder (an introduction
// request from one client). What either decodes, encoded again, must decode
// to the same value. Seeds: every frame the three encoders write.
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "harness/round_trip.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "support/test_identities.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;
using korvane::fuzz::Input;
using korvane::test_support::identity_text_of_seed;

// The identity is derived once, on first use, and then shared by every input. Seeds 1, 2 and 3
// give the client, its host and the sender; the directory members use 10 to 12, so none of them
// clashes with the identities the checks exclude.
const std::string& own_identity() {
    static const std::string text = identity_text_of_seed(1);
    return text;
}

const std::string& host_identity() {
    static const std::string text = identity_text_of_seed(2);
    return text;
}

const std::string& sender_identity() {
    static const std::string text = identity_text_of_seed(3);
    return text;
}

std::optional<Input> written(std::expected<Bytes, HomeDirectoryError> encoded) {
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

std::optional<Input> write_for_client(const HomeDirectoryForClient& frame) {
    // A directory needs a builder and gets a new one on each call, so nothing carries over from an
    // earlier input. The other alternative is taken with std::get, which would throw if the
    // variant ever held a third type.
    if (const auto* directory = std::get_if<HomeDirectory>(&frame)) {
        flatbuffers::FlatBufferBuilder builder;
        return written(encode_home_directory(builder, directory->revision, directory->sharing, directory->members));
    }
    const auto& result = std::get<HomeIntroductionResult>(frame);
    return written(encode_introduction_result(result.request_id, result.refusal));
}

// The sender is not among the values written: the decoder is told it by its caller. A re-read must
// therefore pass the same sender_identity() as the first read.
std::optional<Input> write_for_host(const HomeIntroductionRequest& request) {
    return written(encode_introduction_request(request.request_id, request.target_text));
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    const auto add = [&](const std::expected<Bytes, HomeDirectoryError>& encoded) { out.push_back(seed_of(encoded)); };
    const std::vector<HomeDirectoryMember> members = {
        {identity_text_of_seed(10), "Laptop", HomeMemberRole::Owner},
        {identity_text_of_seed(11), "Phone", HomeMemberRole::Administrator},
        {identity_text_of_seed(12), "Tablet in the hall", HomeMemberRole::Member},
    };
    flatbuffers::FlatBufferBuilder builder;
    add(encode_home_directory(builder, 9, HomeSharingState::Available, members));
    // Hidden and disabled sharing are seeded with an empty member list, beside the available
    // directory of three.
    add(encode_home_directory(builder, 10, HomeSharingState::Hidden, {}));
    add(encode_home_directory(builder, 11, HomeSharingState::Disabled, {}));
    IntroductionRequestId id{};
    id[0] = 7;
    // No refusal stands for a successful introduction; the next seed is the refused form with the
    // same request id.
    add(encode_introduction_result(id, std::nullopt));
    add(encode_introduction_result(id, IntroductionRefusal::TargetUnavailable));
    // The target is the identity of seed 10, not 3, because a request aimed at its own sender must
    // not decode.
    add(encode_introduction_request(id, identity_text_of_seed(10)));
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const auto for_client = decode_home_directory_for_client(bytes, own_identity(), host_identity());
    if (for_client) {
        if (const auto* directory = std::get_if<HomeDirectory>(&*for_client)) {
            korvane::fuzz::require(directory->members.size() <= kMaxDirectoryMembers);
            // The decoder's promise to the client: a directory lists neither the client itself nor
            // its host, whatever the bytes say.
            for (const auto& member : directory->members)
                korvane::fuzz::require(member.identity != own_identity() && member.identity != host_identity());
        }
        // The re-read uses the same two identities, since they decide which members are
        // acceptable.
        korvane::fuzz::require_stable(*for_client, write_for_client, [](const Input& again) {
            return decode_home_directory_for_client(again, own_identity(), host_identity());
        });
    }
    const auto for_host = decode_home_directory_for_host(bytes, sender_identity());
    if (for_host) {
        // The two directions must not overlap: bytes the client's decoder took as a directory or
        // result may not also pass as a request to the host.
        korvane::fuzz::require(!for_client && for_host->target_text != sender_identity());
        korvane::fuzz::require_stable(*for_host, write_for_host, [](const Input& again) {
            return decode_home_directory_for_host(again, sender_identity());
        });
    }
    return 0;
}
