// The admission services over the mesh context and the sharing slot: how a
// failed peer-session drop is reported, the route cache reset only when the
// host route turns working, and the sharing flag published only to the
// transfer that holds the slot.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "mesh_vpn/service/admission/sharing_slot.hpp"

namespace korvane::mesh_vpn::service::admission {
namespace {

namespace rt = platform::runtime;
using relay::session::PeerSessionError;

class RecordingMesh final : public AdmissionMeshContext {
public:
    std::string_view relay_identity() const override { return "local-identity"; }
    std::expected<bool, PeerSessionError> invalidate_peer_session(std::string_view key,
                                                                  std::string_view peer) override {
        dropped.emplace_back(std::string(key) + "/" + std::string(peer));
        if (failure) return std::unexpected(*failure);
        return true;
    }
    void reset_network_route_cache() override { ++route_cache_resets; }
    void record_admission_evidence(std::string_view peer) override { evidence.emplace_back(peer); }
    rt::watch::Sender<bool>& host_route_ready() override { return route_ready; }

    std::optional<PeerSessionError> failure;
    std::vector<std::string> dropped;
    std::vector<std::string> evidence;
    int route_cache_resets = 0;
    rt::watch::Sender<bool> route_ready = rt::watch::channel(false).first;
};

TEST(HostPeerSession, DropsTheServiceIdentitysSessionAndMapsFailures) {
    struct Case {
        const char* name;
        std::optional<PeerSessionError> failure;
        std::optional<errors::ServiceError> expected;
    };
    const Case cases[] = {
        {"dropped", std::nullopt, std::nullopt},
        {"transport text", PeerSessionError{PeerSessionError::Transport{"relay connection lost"}},
         errors::ServiceError{errors::ServiceError::Mesh{"relay connection lost"}}},
        {"other failure", PeerSessionError{PeerSessionError::StateUnavailable{}},
         errors::ServiceError{errors::ServiceError::Security{
             relay::session::to_string(PeerSessionError{PeerSessionError::StateUnavailable{}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMesh mesh;
        mesh.failure = c.failure;
        const auto outcome = invalidate_host_peer_session(mesh, "host-identity");
        EXPECT_EQ(mesh.dropped, std::vector<std::string>{"local-identity/host-identity"});
        if (!c.expected) {
            EXPECT_TRUE(outcome);
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(errors::to_string(outcome.error()), errors::to_string(*c.expected));
        EXPECT_EQ(outcome.error().kind.index(), c.expected->kind.index());
    }
    EXPECT_EQ(errors::to_string(errors::ServiceError{errors::ServiceError::Mesh{"relay connection lost"}}),
              "mesh transport error: relay connection lost");
}

TEST(HostRouteState, ResetsTheRouteCacheOnlyWhenTheRouteTurnsWorking) {
    RecordingMesh mesh;
    auto watcher = mesh.route_ready.subscribe();
    EXPECT_TRUE(reset_host_route_state(mesh));
    EXPECT_FALSE(reset_host_route_state(mesh));
    EXPECT_EQ(mesh.route_cache_resets, 1);
    EXPECT_TRUE(watcher.borrow_and_update());
    // The renewal found the host silent again.
    mesh.route_ready.send_replace(false);
    watcher.mark_seen();
    EXPECT_TRUE(reset_host_route_state(mesh));
    EXPECT_EQ(mesh.route_cache_resets, 2);
    EXPECT_TRUE(*watcher.has_changed());

    record_service_admission_evidence(mesh, "host-identity");
    EXPECT_EQ(mesh.evidence, std::vector<std::string>{"host-identity"});
}

TEST(RecentHomeActivity, KeepsTheSixteenNewestNotes) {
    telemetry::RecentEventRing ring;
    for (int i = 0; i < 20; ++i)
        record_recent_home_activity(ring, "note " + std::to_string(i), static_cast<std::uint8_t>(i));
    const auto kept = telemetry::read_recent_events(ring);
    ASSERT_EQ(kept.size(), telemetry::kRecentEventCapacity);
    EXPECT_EQ(kept.front().text, "note 4");
    EXPECT_EQ(kept.front().kind, 4);
    EXPECT_EQ(kept.back().text, "note 19");
}

TEST(SharingSlot, PublishesOnlyToTheTransferHoldingTheSlot) {
    SharingSession session;
    auto [flag, receiver] = rt::watch::channel(false);
    auto shared_flag = std::make_shared<rt::watch::Sender<bool>>(std::move(flag));
    EXPECT_FALSE(sharing_slot_matches(session, 7, true));  // empty slot
    *session.slot.write() = SharingSlot{7, shared_flag};
    EXPECT_FALSE(sharing_slot_matches(session, 8, true));
    EXPECT_FALSE(*receiver.has_changed());
    EXPECT_TRUE(sharing_slot_matches(session, 7, true));
    EXPECT_TRUE(*receiver.has_changed());
    EXPECT_TRUE(receiver.borrow_and_update());
    // The same value again is still a new version for the transfer.
    EXPECT_TRUE(sharing_slot_matches(session, 7, true));
    EXPECT_TRUE(*receiver.has_changed());
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::admission
