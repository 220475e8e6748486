// Pairing test values: fixed identities and identifiers, one valid message
// of every kind and state, and a frame builder that writes any mix of the
// eighteen fields (explicit zeros included), for frames our encoder never
// writes.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "mesh_vpn/pairing/schema/generated/pairing_frame_generated.h"
#include "support/test_identities.hpp"

namespace korvane::test_support {

using mesh_vpn::pairing::PairingId;
using mesh_vpn::pairing::PairingInvitation;
using mesh_vpn::pairing::PairingKey;
using mesh_vpn::pairing::PairingMessage;
using mesh_vpn::pairing::PairingStatus;

// Counts upward from the first byte, so 0x10 gives 0x10, 0x11 and so on up to 0x1f. The values
// wrap past 0xff. Even a start of 0 gives an identifier that is not all zeros, which the codec
// would refuse.
inline PairingId filled_id(std::uint8_t first) {
    PairingId id;
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// Keys with different starts differ at every position, so two swapped key fields cannot compare
// equal by accident.
inline PairingKey filled_key(std::uint8_t first) {
    PairingKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// The text is built once, on first use, and the reference stays valid until the program ends its
// statics.
inline const std::string& host_identity() {
    static const std::string text = identity_text_of_seed(0x41);
    return text;
}

// Uses another seed than the host, so a frame that mixes up the two identities does not compare
// equal.
inline const std::string& client_identity() {
    static const std::string text = identity_text_of_seed(0x42);
    return text;
}

// Carries no remaining time, unlike the first entry of sample_messages(), because a pairing code
// refuses an invitation that has some.
inline PairingInvitation sample_invitation() {
    return {host_identity(), filled_id(0x10), filled_key(0x20), 0};
}

// One message of every kind and state, named as the activity log names it.
inline std::vector<PairingMessage> sample_messages() {
    // Tests pick entries by position, such as 2 for the challenge, 8 for comparing, 9 for paired
    // and 12 for failed, and a table of names runs in parallel. Add new entries only together with
    // those uses.
    return {
        {PairingInvitation{host_identity(), filled_id(0x10), filled_key(0x20), 120'000}},
        {PairingMessage::Begin{host_identity(), filled_id(0x10), filled_key(0x20), filled_key(0x30), "Laptop"}},
        {PairingMessage::Challenge{filled_id(0x10), filled_id(0x40), filled_key(0x50), filled_key(0x60), 299'000}},
        {PairingMessage::Approve{filled_id(0x40), filled_key(0x60)}},
        {PairingMessage::Reject{filled_id(0x40)}},
        {PairingMessage::Cancel{filled_id(0x10)}},
        {PairingStatus{PairingStatus::Idle{}}},
        {PairingStatus{PairingStatus::Inviting{filled_id(0x10), 60'000}}},
        {PairingStatus{PairingStatus::Comparing{"00420042", filled_id(0x10), filled_id(0x40), client_identity(),
                                                "Laptop", filled_key(0x60), true, false, 30'000}}},
        {PairingStatus{PairingStatus::Paired{"Home by the lake", filled_id(0x40), client_identity()}}},
        {PairingStatus{PairingStatus::Rejected{}}},
        {PairingStatus{PairingStatus::Expired{}}},
        {PairingStatus{PairingStatus::Failed{3}}},
    };
}

// Any mix of fields; a scalar that is set is written even when it is zero.
struct RawPairingFrame {
    // The only field set by default, so an otherwise empty frame still passes the version check.
    // Resetting it gives a frame without a version.
    std::optional<std::uint16_t> version = 2;
    std::optional<std::uint8_t> kind;
    std::optional<std::uint8_t> state;
    // Plain vectors and not fixed arrays, so that a test can give a field the wrong length.
    std::optional<std::vector<std::uint8_t>> invitation_id, pair_id, secret, client_nonce, host_nonce, digest;
    std::optional<std::string> host_identity, client_identity, code;
    std::optional<bool> host_approved, client_approved;
    std::optional<std::uint64_t> remaining_millis;
    std::optional<std::string> client_name;
    std::optional<std::uint8_t> failure;
    std::optional<std::string> host_name;
    // FlatBuffers expects exactly four characters here and stores them right after the four-byte
    // root offset.
    std::string identifier = "RLPA";

    std::vector<std::uint8_t> build() const {
        flatbuffers::FlatBufferBuilder b(2048);
        b.ForceDefaults(true);
        const auto str = [&](const std::optional<std::string>& s) {
            return s ? b.CreateString(*s) : flatbuffers::Offset<flatbuffers::String>();
        };
        const auto vec = [&](const std::optional<std::vector<std::uint8_t>>& v) {
            return v ? b.CreateVector(*v) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
        };
        // All strings and vectors are written before StartTable, because FlatBuffers does not
        // allow another object to be built while a table is open. A string that is set but empty
        // still becomes an object, so its field counts as present.
        const auto hi = str(host_identity), ci = str(client_identity), co = str(code), cn = str(client_name),
                   hn = str(host_name);
        const auto ii = vec(invitation_id), pi = vec(pair_id), se = vec(secret), cno = vec(client_nonce),
                   hno = vec(host_nonce), di = vec(digest);
        namespace s = mesh_vpn::pairing::schema;
        const auto start = b.StartTable();
        // The fields go in from the widest to the narrowest, eight bytes down to one, which keeps
        // padding low. Readers find fields through the vtable, so this order does not change the
        // meaning.
        if (remaining_millis) b.AddElement<std::uint64_t>(s::PairingFrame::VT_REMAINING_MILLIS, *remaining_millis);
        if (host_name) b.AddOffset(s::PairingFrame::VT_HOST_NAME, hn);
        if (client_name) b.AddOffset(s::PairingFrame::VT_CLIENT_NAME, cn);
        if (code) b.AddOffset(s::PairingFrame::VT_CODE, co);
        if (client_identity) b.AddOffset(s::PairingFrame::VT_CLIENT_IDENTITY, ci);
        if (host_identity) b.AddOffset(s::PairingFrame::VT_HOST_IDENTITY, hi);
        if (digest) b.AddOffset(s::PairingFrame::VT_DIGEST, di);
        if (host_nonce) b.AddOffset(s::PairingFrame::VT_HOST_NONCE, hno);
        if (client_nonce) b.AddOffset(s::PairingFrame::VT_CLIENT_NONCE, cno);
        if (secret) b.AddOffset(s::PairingFrame::VT_SECRET, se);
        if (pair_id) b.AddOffset(s::PairingFrame::VT_PAIR_ID, pi);
        if (invitation_id) b.AddOffset(s::PairingFrame::VT_INVITATION_ID, ii);
        if (version) b.AddElement<std::uint16_t>(s::PairingFrame::VT_VERSION, *version);
        if (failure) b.AddElement<std::uint8_t>(s::PairingFrame::VT_FAILURE, *failure);
        if (client_approved) b.AddElement<std::uint8_t>(s::PairingFrame::VT_CLIENT_APPROVED, *client_approved);
        if (host_approved) b.AddElement<std::uint8_t>(s::PairingFrame::VT_HOST_APPROVED, *host_approved);
        if (state) b.AddElement<std::uint8_t>(s::PairingFrame::VT_STATE, *state);
        if (kind) b.AddElement<std::uint8_t>(s::PairingFrame::VT_KIND, *kind);
        b.Finish(flatbuffers::Offset<s::PairingFrame>(b.EndTable(start)), identifier.c_str());
        // Copies the bytes out, since the builder owns the buffer and is destroyed on return.
        return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
    }
};

inline std::vector<std::uint8_t> bytes_of(const PairingId& id) {
    return {id.begin(), id.end()};
}

inline std::vector<std::uint8_t> bytes_of(const PairingKey& key) {
    return {key.begin(), key.end()};
}

// An invitation, a begin and a comparing status as raw frames, for the
// tests to break one field of.
inline RawPairingFrame raw_invitation() {
    RawPairingFrame f;
    f.kind = 1;
    f.host_identity = host_identity();
    f.invitation_id = bytes_of(filled_id(0x10));
    f.secret = bytes_of(filled_key(0x20));
    return f;
}

// Shares the identity, invitation id and secret with the invitation, so a change to those values
// there reaches this frame too.
inline RawPairingFrame raw_begin() {
    RawPairingFrame f = raw_invitation();
    f.kind = 2;
    f.client_nonce = bytes_of(filled_key(0x30));
    f.client_name = "Laptop";
    return f;
}

// Approvals and remaining time stay unset and read as false and zero.
inline RawPairingFrame raw_comparing() {
    RawPairingFrame f;
    f.kind = 7;
    f.state = 3;
    f.code = "12345678";
    f.invitation_id = bytes_of(filled_id(0x10));
    f.pair_id = bytes_of(filled_id(0x40));
    f.client_identity = client_identity();
    f.client_name = "Laptop";
    f.digest = bytes_of(filled_key(0x60));
    return f;
}

}  // namespace korvane::test_support

namespace korvane::test_support {

// 43 characters of canonical Base64 whose 32 bytes are no Ed25519 point.
inline std::string non_point_identity_text() {
    // Tries keys whose first byte runs from 2 upward with the other 31 bytes zero, and stops at
    // the first one the key parser refuses. First bytes 0 and 1 are left out because those
    // encodings are real curve points.
    std::array<std::uint8_t, 32> bytes{};
    for (int first = 2; first < 256; ++first) {
        bytes[0] = static_cast<std::uint8_t>(first);
        if (!relay::crypto::parse_public_key_bytes(bytes)) break;
    }
    return relay::crypto::identity_text(bytes);
}

// The same key with one unused bit of the last character set: a second,
// noncanonical spelling of a canonical identity.
inline std::string with_trailing_bit(std::string identity) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 43 characters carry 258 bits for a 256-bit key, so the last one has two spare low bits, both
    // zero in canonical text. An ending of E, value 4, becomes F, value 5. The text must be
    // canonical and not empty, as a bit already set would leave it unchanged.
    identity.back() = alphabet[alphabet.find(identity.back()) | 1];
    return identity;
}

}  // namespace korvane::test_support
