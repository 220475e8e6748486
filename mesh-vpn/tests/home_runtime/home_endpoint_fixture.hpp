// Test fixture: a Home host's relay client (a network manager on a
// single-threaded runtime and a manual clock) with the host identity
// registered, a client identity, peer sessions between the two set up in
// process, and a Home authorization for the client's session. Header only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "../../../bench/quiet_listener.hpp"
#include "../../../corvat-client-lib/tests/support/peer_session_ends.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::home_runtime::test {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;

// Takes no message and ignores every event.
using SilentListener = bench::QuietListener;

inline std::shared_ptr<const relay::crypto::IdentityKey> seeded_identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    seed[31] = 0xa7;
    return std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed));
}

inline authz::PeerSessionBinding binding_of(const relay::session::AuthenticatedSession& session) {
    return authz::PeerSessionBinding{session.expiry(), session.session_id()};
}

class HomeEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_key_ = corvat::network::register_local_identity(*manager_, host_, std::make_shared<SilentListener>());
        client_key_ = client_->text();
        context_ = std::make_shared<HomeSecureSessionContext>(HomeSecureSessionContext{manager_, host_key_, {}});
    }

    std::shared_ptr<relay::circuit::PeerSessionManager> host_sessions() {
        return corvat::network::identity_peer_sessions(*manager_, host_key_);
    }

    // A session the client opened with the host, in the host's registry.
    std::shared_ptr<relay::session::AuthenticatedSession> client_opens(std::uint8_t challenge = 0x51) {
        auto ends = corvat::test::open_peer_session(*client_, *host_, clock_->now(), challenge);
        host_sessions()->registry->sessions.insert(ends.peer_end->session_id(), ends.peer_end);
        return ends.peer_end;
    }

    // A session the host opened with the client.
    std::shared_ptr<relay::session::AuthenticatedSession> host_opens(std::uint8_t challenge = 0x61) {
        auto ends = corvat::test::open_peer_session(*host_, *client_, clock_->now(), challenge);
        host_sessions()->sessions.insert(client_key_, ends.owner_end);
        return ends.owner_end;
    }

    HomeAuthorization active_authorization(const authz::PeerSessionBinding& binding,
                                           authz::HomeLeaseRecord lease = {}) {
        return authz::create_active_home_authorization(clock_, lease, binding);
    }

    HomeEndpointHandles bound(const std::shared_ptr<relay::session::AuthenticatedSession>& session,
                              authz::HomeLeaseRecord lease = {}) {
        const auto binding = binding_of(*session);
        auto handles = bind_home_endpoint(active_authorization(binding, lease), context_, client_key_, binding);
        EXPECT_TRUE(handles) << (handles ? "" : errors::to_string(handles.error()));
        return std::move(handles.value());
    }

    rt::Runtime rt_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<corvat::network::NetworkManager> manager_ =
        corvat::network::create_network_manager(corvat::network::NetworkOptions{}, rt_.handle(), clock_);
    std::shared_ptr<const relay::crypto::IdentityKey> host_ = seeded_identity(1);
    std::shared_ptr<const relay::crypto::IdentityKey> client_ = seeded_identity(2);
    std::string host_key_;
    std::string client_key_;
    std::shared_ptr<HomeSecureSessionContext> context_;
};

}  // namespace korvane::mesh_vpn::home_runtime::test
