#include "relay/session/session_peer_control.hpp"

#include <gtest/gtest.h>

#include "relay/schema/generated/peer_session_control_generated.h"

namespace korvane::relay::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes32 filled(std::uint8_t n) {
    Bytes32 out{};
    out.fill(n);
    return out;
}

// A control buffer with arbitrary fields, for what the writer never makes.
struct RawControl {
    std::uint16_t version = 1;
    std::optional<Bytes> network_version = Bytes{0, 1, 0xA8};
    std::uint8_t phase = 0;
    std::optional<Bytes> request_id = Bytes(32, 7);
    std::optional<Bytes> challenge, establishment, confirmation;
    const char* identifier = "RLPS";

    Bytes build() const {
        flatbuffers::FlatBufferBuilder b;
        auto vec = [&](const std::optional<Bytes>& v) { return v ? b.CreateVector(*v) : 0; };
        const auto nv = vec(network_version), id = vec(request_id), ch = vec(challenge), es = vec(establishment),
                   cf = vec(confirmation);
        // Written field by field: the generated builder insists on the
        // required fields, and some cases leave them out.
        using T = schema::PeerSessionControl;
        const auto start = b.StartTable();
        if (!cf.IsNull()) b.AddOffset(T::VT_CONFIRMATION, cf);
        if (!es.IsNull()) b.AddOffset(T::VT_ESTABLISHMENT, es);
        if (!ch.IsNull()) b.AddOffset(T::VT_CHALLENGE, ch);
        if (!id.IsNull()) b.AddOffset(T::VT_REQUEST_ID, id);
        if (!nv.IsNull()) b.AddOffset(T::VT_NETWORK_VERSION, nv);
        b.AddElement<std::uint16_t>(T::VT_VERSION, version, 0);
        b.AddElement<std::uint8_t>(T::VT_PHASE, phase, 0);
        b.Finish(flatbuffers::Offset<T>(b.EndTable(start)), identifier);
        return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
    }
};

TEST(PeerSessionControl, EveryStepRoundTrips) {
    const Bytes establishment(2048, 0xE5);
    const std::vector<PeerSessionControlStep> steps = {PeerSessionRequest{}, PeerSessionChallenge{filled(1)},
                                                       PeerSessionEstablishment{establishment},
                                                       PeerSessionConfirmation{filled(2)}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes encoded = encode_peer_session_control(filled(9), steps[i]);
        EXPECT_EQ(std::string(encoded.begin() + 4, encoded.begin() + 8), "RLPS");
        const auto read = read_peer_session_control(encoded);
        ASSERT_TRUE(read) << to_string(read.error());
        EXPECT_EQ(read->request_id, filled(9));
        ASSERT_EQ(read->step.index(), i);
        if (const auto* c = std::get_if<PeerSessionChallenge>(&read->step)) {
            EXPECT_EQ(c->challenge, filled(1));
        } else if (const auto* e = std::get_if<PeerSessionEstablishment>(&read->step)) {
            EXPECT_EQ(Bytes(e->establishment.begin(), e->establishment.end()), establishment);
        } else if (const auto* c = std::get_if<PeerSessionConfirmation>(&read->step)) {
            EXPECT_EQ(c->confirmation, filled(2));
        }
    }
}

TEST(PeerSessionControl, RequestCarriesOnlyItsThreeFields) {
    const Bytes encoded = encode_peer_session_control(filled(3), PeerSessionRequest{});
    const auto* root = flatbuffers::GetRoot<schema::PeerSessionControl>(encoded.data());
    EXPECT_EQ(root->version(), 1);
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(root)->CheckField(schema::PeerSessionControl::VT_PHASE));
    EXPECT_EQ(root->challenge(), nullptr);
    EXPECT_EQ(root->establishment(), nullptr);
    EXPECT_EQ(root->confirmation(), nullptr);
}

TEST(PeerSessionControl, SizeBoundary) {
    RawControl raw;
    raw.phase = 2;
    raw.establishment = Bytes(2000, 1);
    Bytes at_limit = raw.build();
    at_limit.resize(kMaxPeerSessionControlSize, 0);  // trailing bytes are no part of the table
    EXPECT_TRUE(read_peer_session_control(at_limit));
    Bytes over(kMaxPeerSessionControlSize + 1, 0);
    EXPECT_EQ(to_string(read_peer_session_control(over).error()), "Peer session control exceeds its size limit");
}

TEST(PeerSessionControl, Refusals) {
    struct Case {
        const char* name;
        std::function<void(RawControl&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"version 7", [](auto& r) { r.version = 7; }, true},
        {"network version 0.1.169",
         [](auto& r) {
             r.network_version = Bytes{0, 1, 0xA9};
         },
         true},
        {"no network version", [](auto& r) { r.network_version.reset(); }, false},
        {"other identifier", [](auto& r) { r.identifier = "RLPT"; }, false},
        {"31-byte request id", [](auto& r) { r.request_id = Bytes(31, 1); }, false},
        {"33-byte challenge",
         [](auto& r) {
             r.phase = 1;
             r.challenge = Bytes(33, 1);
         },
         false},
        {"empty establishment",
         [](auto& r) {
             r.phase = 2;
             r.establishment = Bytes{};
         },
         false},
        {"2,049-byte establishment",
         [](auto& r) {
             r.phase = 2;
             r.establishment = Bytes(2049, 1);
         },
         false},
        {"phase 4", [](auto& r) { r.phase = 4; }, false},
        {"request with a confirmation", [](auto& r) { r.confirmation = Bytes(32, 1); }, false},
        {"challenge without payload", [](auto& r) { r.phase = 1; }, false},
        {"confirmation with a challenge too",
         [](auto& r) {
             r.phase = 3;
             r.confirmation = Bytes(32, 1);
             r.challenge = Bytes(32, 1);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawControl raw;
        c.change(raw);
        const auto read = read_peer_session_control(raw.build());
        EXPECT_EQ(read.has_value(), c.accepted);
        if (!c.accepted && !read) {
            EXPECT_EQ(to_string(read.error()), "Malformed peer session control");
        }
    }
    EXPECT_TRUE(read_peer_session_control(Bytes{1, 2, 3}).error().is<PeerSessionError::MalformedControl>());
}

}  // namespace
}  // namespace korvane::relay::session
