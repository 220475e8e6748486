#include "mesh_vpn/home_runtime/home_endpoint.hpp"

#include <gtest/gtest.h>

#include "home_runtime/home_endpoint_fixture.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

using namespace std::chrono_literals;
using test::binding_of;
namespace authz = admission::home_authorization;
using test::HomeEndpointTest;

constexpr const char* kNoEndpoint =
    "security validation failed: Home payload has no matching live authenticated endpoint";

std::string error_text(const std::expected<void, ServiceError>& result) {
    return result ? "" : errors::to_string(result.error());
}

TEST_F(HomeEndpointTest, BindsToTheClientsLiveSessionEitherWay) {
    for (const bool client_opened : {true, false}) {
        SCOPED_TRACE(client_opened ? "client opened" : "host opened");
        const auto session = client_opened ? client_opens() : host_opens();
        const HomeEndpointHandles handles = bound(session);
        ASSERT_TRUE(handles.record);
        EXPECT_EQ(handles.record->peer_identity(), client_key_);
        EXPECT_EQ(handles.record->recorded().session, session);
        EXPECT_EQ(handles.authorization.endpoint(), handles.record->endpoint());
        EXPECT_EQ(error_text(authorize_home_payload(handles)), "");
        EXPECT_EQ(error_text(handles.authorization.check_current()), "");
        EXPECT_EQ(error_text(resolve_live_home_endpoint(*context_, *handles.record)), "");
    }
}

TEST_F(HomeEndpointTest, RefusesWhatIsNotTheExpectedLiveSession) {
    const auto session = client_opens();
    const auto binding = binding_of(*session);
    struct Row {
        const char* what;
        authz::PeerSessionBinding expected;
        std::string client;
    };
    auto key_byte = binding;
    key_byte.session_key[17] ^= 0x01;
    auto expiry = binding;
    expiry.session_expiry += 1ns;
    const Row rows[] = {
        {"a session key that differs in one byte", key_byte, client_key_},
        {"another expiry", expiry, client_key_},
        {"another client identity", binding, test::seeded_identity(3)->text()},
        {"a client identity that is no key", binding, "not-a-key"},
    };
    for (const Row& row : rows) {
        // The authorization names the same binding the caller expects, so
        // only the relay client's answer decides.
        const auto bound = bind_home_endpoint(active_authorization(row.expected), context_, row.client, row.expected);
        ASSERT_FALSE(bound) << row.what;
        EXPECT_EQ(errors::to_string(bound.error()),
                  "security validation failed: Home payload has no matching live authenticated endpoint")
            << row.what;
    }

    // The session is live but the authorization names another binding: the
    // authorization's own answer.
    const auto other = bind_home_endpoint(active_authorization(key_byte), context_, client_key_, binding);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is<ServiceError::HomeReadmissionRequired>());
    // An authorization that has ended.
    const auto ended = active_authorization(binding);
    authz::cancel_home_authorization(ended);
    EXPECT_TRUE(
        bind_home_endpoint(ended, context_, client_key_, binding).error().is<ServiceError::HomeReadmissionRequired>());
    // A context whose token fired, or an expired session.
    auto cancelled = std::make_shared<HomeSecureSessionContext>(*context_);
    cancelled->cancel = {};
    cancelled->cancel.cancel();
    EXPECT_EQ(
        errors::to_string(bind_home_endpoint(active_authorization(binding), cancelled, client_key_, binding).error()),
        kNoEndpoint);
    clock_->advance(601s);
    EXPECT_EQ(
        errors::to_string(bind_home_endpoint(active_authorization(binding), context_, client_key_, binding).error()),
        kNoEndpoint);
}

TEST_F(HomeEndpointTest, HandlesStopAuthorizingOnceTheSessionOrContextEnds) {
    {
        // Replaced by another session with the client.
        const HomeEndpointHandles handles = bound(host_opens(0x61));
        host_opens(0x62);
        EXPECT_EQ(error_text(authorize_home_payload(handles)), kNoEndpoint);
        EXPECT_EQ(error_text(handles.authorization.check_current()), kNoEndpoint);
    }
    {
        // The client's session is dropped from the registry.
        const auto session = client_opens(0x52);
        const HomeEndpointHandles handles = bound(session);
        host_sessions()->registry->sessions.remove(session->session_id());
        EXPECT_EQ(error_text(authorize_home_payload(handles)), kNoEndpoint);
    }
    {
        // The host identity registered again: a new registration.
        const HomeEndpointHandles handles = bound(client_opens(0x53));
        corvat::network::register_local_identity(*manager_, host_, std::make_shared<test::SilentListener>());
        EXPECT_EQ(error_text(authorize_home_payload(handles)), kNoEndpoint);
    }
    {
        // The context's token fires, then the context goes.
        const HomeEndpointHandles handles = bound(client_opens(0x54));
        ASSERT_EQ(error_text(authorize_home_payload(handles)), "");
        context_->cancel.cancel();
        EXPECT_EQ(error_text(authorize_home_payload(handles)), kNoEndpoint);
        const std::weak_ptr<const HomeSecureSessionContext> weak = context_;
        context_.reset();
        EXPECT_TRUE(weak.expired());  // the record does not keep it alive
        EXPECT_EQ(error_text(authorize_home_payload(handles)), kNoEndpoint);
    }
}

TEST_F(HomeEndpointTest, TheSessionsExpiryEndsTheHandles) {
    const auto session = client_opens();
    const HomeEndpointHandles handles = bound(session);
    // Renewed every 50 s, the authorization outlives the session.
    while (clock_->now() + 50s < session->expiry()) {
        clock_->advance(50s);
        ASSERT_TRUE(authz::renew_home_authorization(handles.authorization));
    }
    clock_->advance(session->expiry() - clock_->now() - 1ns);
    EXPECT_EQ(error_text(authorize_home_payload(handles)), "");
    clock_->advance(1ns);
    EXPECT_EQ(error_text(authorize_home_payload(handles)), kNoEndpoint);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
