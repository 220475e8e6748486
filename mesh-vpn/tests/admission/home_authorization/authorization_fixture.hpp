// What the Home authorization tests share: a manual clock, peer-session
// bindings, a scripted relay link and endpoints on it, and a current-thread
// runtime to drive the asynchronous operations by hand.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::admission::home_authorization::testing {

namespace rt = platform::runtime;

inline constexpr const char* kReadmission = "Home authorization needs to be renewed";
inline constexpr const char* kNoLiveEndpoint =
    "security validation failed: Home payload has no matching live authenticated endpoint";

// The display text of a result: "ok" on success.
template <class T>
std::string outcome_text(const std::expected<T, ServiceError>& result) {
    return result ? std::string("ok") : errors::to_string(result.error());
}

// A relay link whose live session the test switches off.
class ScriptedPeerLink final : public HomePeerLink {
public:
    const std::string& peer_identity() const override { return identity_; }
    std::expected<void, ServiceError> check_live_endpoint(const HomeEndpointBinding&) const override {
        if (live.load()) return {};
        return std::unexpected(
            ServiceError{ServiceError::Security{"Home payload has no matching live authenticated endpoint"}});
    }
    std::atomic<bool> live{true};

private:
    std::string identity_ = "home-peer";
};

class AuthorizationFixture {
public:
    // A binding `expiry_after` from now with `key_byte` in every key byte.
    PeerSessionBinding binding(rt::Duration expiry_after = std::chrono::hours(1), std::uint8_t key_byte = 7) const {
        PeerSessionBinding b;
        b.session_expiry = clock->now() + expiry_after;
        b.session_key.fill(key_byte);
        return b;
    }

    HomeAuthorization host_side(const PeerSessionBinding& session) const {
        return create_home_authorization(clock, HomeLeaseRecord{}, session);
    }
    HomeAuthorization client_side(const PeerSessionBinding& session) const {
        return create_active_home_authorization(clock, HomeLeaseRecord{}, session);
    }

    // `authorization` with an endpoint on `session` over the scripted link.
    HomeAuthorization with_endpoint(const HomeAuthorization& authorization, const PeerSessionBinding& session) const {
        auto endpoint = std::make_shared<const HomeEndpointBinding>(HomeEndpointBinding{
            session, corvat::network::peer_sessions::LivePeerSessionHandle{session_live_.second, nullptr}, link});
        return authorization.with_endpoint(std::move(endpoint));
    }

    // Ends the endpoints' peer session as the relay client does.
    void end_session() {
        link->live = false;
        session_live_.first.send_replace(false);
    }

    void advance(rt::Duration d) {
        clock->advance(d);
        runtime.run_until_idle();
    }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<ScriptedPeerLink> link = std::make_shared<ScriptedPeerLink>();
    rt::Runtime runtime{rt::Runtime::current_thread("authz-test")};

private:
    std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> session_live_ = rt::watch::channel(true);
};

}  // namespace korvane::mesh_vpn::admission::home_authorization::testing
