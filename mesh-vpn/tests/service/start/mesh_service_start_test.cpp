// The VPN service start: its failure table (each failure at its own step,
// with the status texts and identity line that step leaves), the gateway
// role with an admission host of the caller's and routes that would refuse
// the relay, and a failed Home admission step that stops the engine before
// its error reaches the caller. Relays are a korvane-test-relay process on
// loopback.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mesh_vpn/service/start/mesh_service_start.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/home_client_authorization.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service {
namespace {

namespace rt = platform::runtime;
using errors::ServiceError;

// The fixture tests build a request around a config, a temporary folder, a relay process and a
// status hub, alter what is under test, and run start_mesh_service to its end on the fixture's
// runtime. They judge the outcome by the returned error or prepared service, by the hub's status
// and by captured log events. Where the start gets as far as an engine, the test either shuts it
// down itself or checks that the failed step has already done so. Identities come from a seed of
// one repeated byte, so equal bytes give the same identity. The last test calls
// share_optional_bytes alone and needs no relay.
std::string identity_text_of(std::uint8_t byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(byte);
    return relay::crypto::IdentityKey::from_seed(seed).text();
}

// A parse error is recorded as a test failure but does not stop the caller, which goes on with a
// default config.
config::AppConfig parsed(const std::string& text) {
    auto config = config::parse_app_config(text);
    EXPECT_TRUE(config.has_value()) << config.error().text();
    return config.value_or(config::AppConfig{});
}

// The gateway identity in this text does not stand in for the request's own field: with that field
// left empty the start still reports the identity as missing. Tests that must get further
// therefore set it on the request too.
config::AppConfig client_config() {
    return parsed(
        fmt::format("mode = \"client\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\n"
                    "routes = [\"10.0.0.0/8\"]\ngateway_identity = \"{}\"\n[home_client]\n",
                    identity_text_of(1)));
}

// A Home host: the role management needs.
config::AppConfig home_host_config() {
    // The doubled braces around selected_interface are fmt escapes and come out as single ones,
    // giving a TOML inline table. There is no management section here; the case that needs one
    // adds it to the parsed config.
    return parsed(
        fmt::format("mode = \"gateway\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\n"
                    "routes = [\"10.0.0.0/8\"]\nwhitelist_enabled = true\nwhitelist = [\"{}\"]\n"
                    "[home_host]\ndisplay_name = \"Home\"\ngeneration = 1\napproved_networks = [\"192.168.1.0/24\"]\n"
                    "allow_home_internet = true\nstrict_resolver = \"192.168.1.1:53\"\n"
                    "selected_interface = {{ name = \"eth0\", hardware_address = [2, 0, 0, 0, 0, 1] }}\n",
                    identity_text_of(2)));
}

config::AppConfig gateway_config() {
    return parsed(
        fmt::format("mode = \"gateway\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\n"
                    "routes = [\"10.0.0.0/8\"]\nwhitelist_enabled = true\nwhitelist = [\"{}\"]\n",
                    identity_text_of(2)));
}

bool logged(const platform::logging::TestSink& sink, std::string_view message) {
    // The whole message must match, not a part of it. An event that the sink did not capture
    // counts as not logged.
    for (const auto& event : sink.events())
        if (event.message == message) return true;
    return false;
}

class MeshServiceStartTest : public ::testing::Test {
protected:
    // The role is passed apart from the config and is not derived from its mode, so callers must
    // keep the two in step. The hub is the one hub_ points to at this moment, so replacing hub_
    // later does not affect a request already built.
    MeshServiceRequest request(config::AppConfig config, bool gateway_role) {
        MeshServiceRequest request{
            .config = std::move(config),
            .identity_path = folder_.path() / "identity.key",
            .gateway_role = gateway_role,
            .admission_host = nullptr,
            .gateway_identity = std::nullopt,
            .requested_routes = {},
            .seed_relays = {},
            .underlay_hook = nullptr,
            .status_hub = hub_,
            .startup = {},
            .clock = nullptr,
            .home_admission_step = nullptr,
        };
        if (relay_.running()) request.seed_relays = {relay_.address()};
        return request;
    }

    std::string device_identity() {
        // This reads the same key file that the request names, so after a start it yields the
        // identity the start used. Called before one, it would create the key. A load error gives
        // an empty text.
        auto key = identity::load_or_create_identity(folder_.path() / "identity.key");
        return key ? key->text() : std::string();
    }

    std::expected<PreparedMeshService, ServiceError> start(MeshServiceRequest request) {
        // The value() call unwraps the blocking run, and what is returned is the start's own
        // result, an error included.
        return std::move(runtime_.block_on(start_mesh_service(std::move(request))).value());
    }

    // The order matters: the relay is built from the folder's path, so the folder must come first.
    // Destruction runs in reverse, so the runtime ends while the relay and the folder still exist.
    test_support::TempFolder folder_;
    test_support::LoopbackRelayProcess relay_{folder_.path()};
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "service-start-test")};
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
};

TEST_F(MeshServiceStartTest, EachFailureEndsTheStartAtItsStep) {
    ASSERT_TRUE(relay_.running()) << relay_.failure();
    struct Case {
        std::string name;
        bool gateway_role;
        // Runs on a request that is already filled in, so a case states only how it departs from
        // the usual one.
        std::function<void(MeshServiceRequest&)> arrange;
        std::string error;
        // Where the status stood when the start ended.
        std::string_view status;
        bool identity_logged;
    };
    const std::vector<Case> cases{
        {"no seed relay", false,
         [](MeshServiceRequest& r) {
             // The gateway identity is supplied so that the start gets past that check and the
             // empty relay list is what ends it.
             r.gateway_identity = identity_text_of(1);
             r.seed_relays.clear();
         },
         "configuration error: VPN requires at least one configured seed relay", kConnectingSeedRelaysText, true},
        {"client without gateway identity", false, [](MeshServiceRequest&) {},
         "configuration error: client gateway identity is missing", kLoadingIdentityText, true},
        {"management names another host", true,
         [](MeshServiceRequest& r) {
             // The device key comes from the temporary folder, so an identity made from seed byte
             // 3 does not match it. The mismatch is found after the loading text is shown but
             // before the identity is logged or published, hence the false below.
             r.config.management =
                 config::VpnHostManagementConfig{.host_identity = identity_text_of(3),
                                                 .administrators = {{.signing_identity = identity_text_of(4),
                                                                     .transport_identity = identity_text_of(5)}}};
         },
         "configuration error: management host_identity does not match the loaded host key", kLoadingIdentityText,
         false},
        {"configuration not valid for the role", false,
         [](MeshServiceRequest& r) {
             // The text was parsed with its home_client table, and dropping the table afterwards
             // gives a config that does not fit the client role. The start refuses it before
             // touching the status, so the hub still reads Ready.
             r.gateway_identity = identity_text_of(1);
             r.config.home_client.reset();
         },
         "configuration error: This connection uses the retired classic VPN profile. Pair this device with your "
         "Korvane host again.",
         "Ready", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before request(), which copies the pointer. With a shared hub, a case could
        // read the status left by the one before it.
        hub_ = telemetry::new_status_hub();
        platform::logging::TestSink sink("mesh_vpn=info");
        auto r = request(c.gateway_role ? home_host_config() : client_config(), c.gateway_role);
        c.arrange(r);
        auto failed = start(std::move(r));
        ASSERT_FALSE(failed);
        EXPECT_EQ(errors::to_string(failed.error()), c.error);
        const auto status = telemetry::read_status_snapshot(*hub_);
        EXPECT_EQ(status.status_text, c.status);
        // The log line and the identity text in the status go together: a case has both or
        // neither.
        EXPECT_EQ(logged(sink, "VPN identity ready"), c.identity_logged);
        EXPECT_EQ(status.identity_text, c.identity_logged ? device_identity() : "");
        EXPECT_FALSE(logged(sink, "first relay ready")) << "no engine ran";
        EXPECT_EQ(status.connected_relays, 0u);
    }
}

TEST_F(MeshServiceStartTest, TheGatewayRoleKeepsTheCallersHostAndRequestsNoRoutes) {
    ASSERT_TRUE(relay_.running()) << relay_.failure();
    auto config = gateway_config();
    // Built from the same config the request receives as a copy, and kept here so that the result
    // can be compared with it by pointer.
    auto host = admission::new_admission_context(config, true, nullptr, rt::system_clock());
    auto r = request(config, true);
    r.admission_host = host;
    // Were these routes requested, the relay on 127.0.0.1 would be refused.
    r.requested_routes = {*platform::records::parse_ip_network("127.0.0.0/8")};
    std::shared_ptr<mesh::MeshEngine> seen;
    // Stands in for Home admission: it notes the engine and passes the prepared service on
    // unchanged. Capturing by reference works because start() blocks until the step has finished,
    // while the locals are still alive.
    r.home_admission_step = [&](std::shared_ptr<PreparedMeshService> prepared)
        -> rt::Task<std::expected<PreparedMeshService, ServiceError>> {
        seen = prepared->engine;
        co_return std::move(*prepared);
    };
    auto started = start(std::move(r));
    ASSERT_TRUE(started) << errors::to_string(started.error());
    EXPECT_EQ(started->admission_host, host);
    EXPECT_TRUE(started->gateway_role);
    EXPECT_EQ(started->engine, seen);
    EXPECT_EQ(started->identity->text(), device_identity());
    EXPECT_GE(corvat::network::connected_relay_count(*started->engine->network), 1u);
    // A successful start leaves the status at the relay step, although a relay is already
    // connected by then.
    EXPECT_EQ(telemetry::read_status_snapshot(*hub_).status_text, kConnectingSeedRelaysText);
    // The start hands over a running engine, so the test has to shut it down before the fixture's
    // runtime is destroyed.
    ASSERT_TRUE(runtime_.block_on(mesh::shutdown_mesh_engine(started->engine)));
}

TEST_F(MeshServiceStartTest, AFailedHomeAdmissionStepStopsTheEngineFirst) {
    ASSERT_TRUE(relay_.running()) << relay_.failure();
    auto r = request(client_config(), false);
    r.gateway_identity = identity_text_of(1);
    std::shared_ptr<mesh::MeshEngine> engine;
    r.home_admission_step = [&](std::shared_ptr<PreparedMeshService> prepared)
        -> rt::Task<std::expected<PreparedMeshService, ServiceError>> {
        // This copy keeps the engine reachable after the start has failed, so that its state can
        // be inspected.
        engine = prepared->engine;
        // Proves that there was a connection to lose; without it the zero count at the end would
        // say nothing. It is an EXPECT because the plain return inside an ASSERT does not compile
        // in a coroutine.
        EXPECT_GE(corvat::network::connected_relay_count(*engine->network), 1u);
        co_return std::unexpected(ServiceError{ServiceError::HomeUnavailable{}});
    };
    auto failed = start(std::move(r));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<ServiceError::HomeUnavailable>());
    ASSERT_TRUE(engine);
    // Nothing waits between the returned error and these checks, so the shutdown must be complete
    // by the time the caller sees the error.
    EXPECT_TRUE(engine->cancellation.is_cancelled());
    EXPECT_TRUE(engine->network->shutdown.borrow());
    EXPECT_TRUE(engine->tasks->handles.empty()) << "no task is left behind";
    EXPECT_EQ(corvat::network::connected_relay_count(*engine->network), 0u) << "no relay connection is left behind";
}

TEST(ServiceAdmissionView, CopiesTheGatewayIdentityAndKeepsTheAuthorizationOnlyOffGatewayMode) {
    const auto client = test_support::home_client_authorization(rt::system_clock(), 0x55);
    config::AppConfig config;
    config.gateway_identity = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
    const ServiceAdmissionView view = share_optional_bytes(config, client);
    ASSERT_TRUE(view.gateway_identity);
    // The view holds the characters of the identity text as they stand, not a decoded key.
    EXPECT_EQ(std::string(view.gateway_identity->begin(), view.gateway_identity->end()), *config.gateway_identity);
    EXPECT_EQ(view.mode, config::VpnMode::client);
    ASSERT_TRUE(view.home_authorization);
    EXPECT_EQ(view.home_authorization->admitted, client.admitted);

    // The same authorization is passed again, now with the config in gateway mode and without an
    // identity, and the view must carry neither.
    config.gateway_identity.reset();
    config.mode = config::VpnMode::gateway;
    const ServiceAdmissionView gateway = share_optional_bytes(config, client);
    EXPECT_FALSE(gateway.gateway_identity);
    EXPECT_EQ(gateway.mode, config::VpnMode::gateway);
    EXPECT_FALSE(gateway.home_authorization) << "a gateway runs under no Home authorization of its own";
}

}  // namespace
}  // namespace korvane::mesh_vpn::service
