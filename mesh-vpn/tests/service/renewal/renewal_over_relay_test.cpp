// The renewal task of a Home client engine against a host engine on a
// korvane-test-relay process: while the relay is gone the client shows that
// it restores the route; once the relay is back on its port the refresh
// reconnects within 8 s, and the host's next answer brings "Connected" back.
// The test plays the host's service loop: every renewal the host engine
// receives from the client renews the authorization and is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/service/renewal/admission_renewal.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/temp_folder.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::renewal {
namespace {

namespace rt = platform::runtime;
namespace auth = mesh_vpn::admission::home_authorization;
using namespace std::chrono_literals;

class FixedRequestHome final : public RenewalHome {
public:
    explicit FixedRequestHome(auth::HomeAuthorization authorization) : authorization_(std::move(authorization)) {}
    auth::HomeAuthorization authorization() const override { return authorization_; }
    std::expected<RequestBytes, ServiceError> begin_home_renewal(
        const std::shared_ptr<const home_runtime::SharingRecord>&, bool) override {
        // Not one of the engine's own file identifiers: it reaches the data queue.
        return RequestBytes{'R', 'E', 'N', 'W', 'X', 1, 2, 3};
    }

private:
    auth::HomeAuthorization authorization_;
};

std::expected<mesh::RunningMeshEngine, ServiceError> start_engine(rt::Runtime& runtime, const std::string& relay,
                                                                  std::uint8_t seed_byte,
                                                                  std::shared_ptr<telemetry::StatusHub> hub) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    mesh::MeshEngineStart start;
    start.seed_relays = {relay};
    start.identity = std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed));
    start.status_hub = std::move(hub);
    return std::move(runtime.block_on(mesh::run_mesh_engine(std::move(start))).value());
}

// The host's side: every message from `client` renews the authorization
// and publishes an answer.
rt::Task<void> answer_renewals(mesh::EngineInbox* inbox, std::string client, auth::HomeAuthorization authorization,
                               std::shared_ptr<rt::watch::Sender<std::uint64_t>> answers,
                               std::shared_ptr<std::atomic<int>> received) {
    for (;;) {
        auto message = co_await mesh::recv_engine_message(*inbox, true);
        if (!message) co_return;
        if (message->sender != client) continue;
        ++*received;
        (void)auth::renew_home_authorization(authorization);
        answers->send_replace(answers->borrow() + 1);
    }
}

using test_support::eventually;

TEST(RenewalOverRelay, AClientRestoresItsRouteAfterTheRelayRestarts) {
    test_support::TempFolder folder;
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "renewal-relay")};
    std::optional<test_support::LoopbackRelayProcess> relay;
    relay.emplace(folder.path());
    ASSERT_TRUE(relay->running()) << relay->failure();
    const unsigned port = relay->port();

    auto client_hub = telemetry::new_status_hub();
    auto client = start_engine(runtime, relay->address(), 51, client_hub);
    ASSERT_TRUE(client) << errors::to_string(client.error());
    auto host = start_engine(runtime, relay->address(), 52, telemetry::new_status_hub());
    ASSERT_TRUE(host) << errors::to_string(host.error());

    auto authorization = auth::create_active_home_authorization(
        rt::system_clock(), auth::HomeLeaseRecord{},
        auth::PeerSessionBinding{.session_expiry = std::chrono::steady_clock::now() + 1h});
    auto [answers_tx, answers_rx] = rt::watch::channel<std::uint64_t>(0);
    auto answers = std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(answers_tx));
    auto received = std::make_shared<std::atomic<int>>(0);
    auto host_side =
        runtime.spawn(answer_renewals(&host->inbox, client->engine->local_identity, authorization, answers, received));

    auto request = start_admission_renewal(std::make_shared<FixedRequestHome>(authorization), std::nullopt);
    ASSERT_TRUE(request);
    rt::CancellationToken cancellation;
    auto renewal =
        runtime.spawn(run_admission_renewal(AdmissionRenewalInputs{.host_identity = host->engine->local_identity,
                                                                   .request = std::move(*request),
                                                                   .mesh = engine_renewal_mesh(client->engine),
                                                                   .admission_responses = std::move(answers_rx),
                                                                   .cancellation = cancellation,
                                                                   .status_hub = client_hub,
                                                                   .clock = rt::system_clock()}));
    auto status_text = [&] { return telemetry::read_status_snapshot(*client_hub).status_text; };

    // The relay goes away before the first renewal.
    relay->stop();
    ASSERT_TRUE(eventually([&] { return status_text() == kRestoringRouteText; }, 40s)) << status_text();
    EXPECT_EQ(*received, 0);

    relay.reset();
    relay.emplace(folder.path(), port);
    ASSERT_TRUE(relay->running()) << relay->failure();
    const auto restarted = std::chrono::steady_clock::now();
    // The host's own relay client comes back the same way.
    auto host_back = runtime.spawn(mesh::refresh_relays(host->engine));
    ASSERT_TRUE(
        eventually([&] { return !corvat::network::connected_relay_names(*client->engine->network).empty(); }, 8s));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 8s);
    auto host_refreshed = runtime.block_on(host_back.join()).value().value();
    ASSERT_TRUE(host_refreshed) << errors::to_string(host_refreshed.error());

    ASSERT_TRUE(eventually([&] { return status_text() == kConnectedText; }, 30s)) << status_text();
    EXPECT_GE(*received, 1);
    EXPECT_TRUE(client->engine->relay_availability->borrow());
    EXPECT_FALSE(renewal.is_finished());

    cancellation.cancel();
    auto ended = runtime.block_on(renewal.join());
    ASSERT_TRUE(ended && *ended && **ended);
    host_side.abort();
    (void)runtime.block_on(host_side.join());
    ASSERT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(client->engine)));
    ASSERT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(host->engine)));
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::renewal
