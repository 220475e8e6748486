// The mesh engine against a korvane-test-relay process on loopback: the
// start waits for its first relay and logs it; with the relay's port closed
// it times out with its diagnostics, or fails at once when the startup is
// cancelled; two engines on one relay exchange the largest payload by
// circuit-only delivery and the next size up is refused; the peer-session
// send hands back what it could not write; the owned send goes over the
// live session while one is usable and by circuit-only delivery otherwise,
// giving back its credit and preparation permit; a cancelled engine ends
// its sends; an admission request notes its attempt only once sent; a refresh
// after a relay restart finds the relay again; a classic connection request
// is answered over the relay only when it came over an authenticated peer
// session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/mesh_context.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/temp_folder.hpp"
#include "vpn_messages/json_fixtures.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

std::shared_ptr<const relay::crypto::IdentityKey> identity_of(std::uint8_t byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(byte);
    return std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed));
}

std::vector<std::uint8_t> random_payload(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 generator(7);
    std::ranges::generate(bytes, [&] { return static_cast<std::uint8_t>(generator()); });
    // Not one of the engine's own file identifiers: it reaches the data queue.
    bytes[4] = 'X';
    return bytes;
}

// A UDP port on 127.0.0.1 that nothing listens on (taken and let go).
unsigned closed_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::optional<platform::logging::CapturedEvent> find_event(const platform::logging::TestSink& sink,
                                                           std::string_view message) {
    for (auto& event : sink.events())
        if (event.message == message) return event;
    return std::nullopt;
}

MeshEngineStart start_for(std::vector<std::string> seeds, std::uint8_t identity,
                          std::shared_ptr<telemetry::StatusHub> hub, rt::CancellationToken startup = {},
                          std::shared_ptr<rt::Clock> clock = nullptr) {
    return MeshEngineStart{.seed_relays = std::move(seeds),
                           .identity = identity_of(identity),
                           .requested_routes = {},
                           .underlay_hook = nullptr,
                           .peer_access = nullptr,
                           .status_hub = std::move(hub),
                           .startup = std::move(startup),
                           .clock = std::move(clock)};
}

class MeshOverRelayTest : public ::testing::Test {
protected:
    // Runs the start on the runtime, advancing `clock` (when given) one
    // second at a time while it has not ended.
    std::expected<RunningMeshEngine, ServiceError> run(MeshEngineStart start,
                                                       std::shared_ptr<rt::ManualClock> clock = nullptr) {
        auto task = runtime_.spawn(run_mesh_engine(std::move(start)));
        for (int second = 0; clock && second < 60 && !task.is_finished(); ++second) {
            std::this_thread::sleep_for(20ms);
            clock->advance(1s);
        }
        return std::move(runtime_.block_on(task.join()).value().value());
    }

    void stop(const std::shared_ptr<MeshEngine>& engine) {
        ASSERT_TRUE(runtime_.block_on(shutdown_mesh_engine(engine)));
    }

    test_support::TempFolder folder_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "mesh-relay-test")};
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
};

TEST_F(MeshOverRelayTest, TheFirstRelayIsReadyAndLoggedWithItsFields) {
    test_support::LoopbackRelayProcess relay(folder_.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    platform::logging::TestSink sink("mesh_vpn::mesh=info");

    auto started = run(start_for({relay.address()}, 21, hub_));
    ASSERT_TRUE(started) << errors::to_string(started.error());
    const auto ready = find_event(sink, "first relay ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->target, kMeshLogTarget);
    EXPECT_EQ(ready->field("connected_relays"), "1");
    EXPECT_EQ(ready->field("client_max_bytes_per_second"), "125000000");
    const auto elapsed = std::stoll(ready->field("elapsed_ms").value_or("-1"));
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 20'000);
    EXPECT_EQ(started->engine->local_identity, identity_of(21)->text());
    EXPECT_GE(corvat::network::connected_relay_count(*started->engine->network), 1u);
    EXPECT_EQ(started->engine->tasks->handles.size(), 2u) << "the evidence sweeper and recorder";
    stop(started->engine);
    EXPECT_TRUE(started->engine->cancellation.is_cancelled());
}

TEST_F(MeshOverRelayTest, StartFailuresStopWhatWasStarted) {
    // No seed relay: nothing is sized or read.
    {
        auto failed = run(start_for({}, 22, hub_));
        ASSERT_FALSE(failed);
        EXPECT_EQ(errors::to_string(failed.error()),
                  "configuration error: VPN requires at least one configured seed relay");
    }

    // Two closed ports, the higher one first: the readiness deadline passes
    // on the engine's clock.
    {
        platform::logging::TestSink sink("mesh_vpn::mesh=info");
        unsigned low = closed_port(), high = closed_port();
        if (low > high) std::swap(low, high);
        auto clock = rt::ManualClock::create();
        const rt::Instant began = clock->now();
        auto failed = run(
            start_for({"127.0.0.1:" + std::to_string(high), "127.0.0.1:" + std::to_string(low)}, 23, hub_, {}, clock),
            clock);
        ASSERT_FALSE(failed);
        ASSERT_TRUE(failed.error().is<ServiceError::RelayReadinessTimeout>()) << errors::to_string(failed.error());
        EXPECT_GE(clock->now() - began, 20s);
        const std::string& text = std::get<ServiceError::RelayReadinessTimeout>(failed.error().kind).diagnostics;
        const std::string prefix = "no relay became ready within 20 seconds: ";
        const std::string suffix = "; startup timer: deadline has elapsed";
        ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
        const std::string diagnostics = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        if (diagnostics != kNoRelayDiagnosticText) {
            // "<relay> (<failure>)" entries in ascending byte order.
            std::vector<std::string> entries;
            for (std::size_t at = 0; at <= diagnostics.size();) {
                const std::size_t comma = std::min(diagnostics.find("), ", at), diagnostics.size());
                entries.push_back(diagnostics.substr(at, comma + (comma < diagnostics.size() ? 1 : 0) - at));
                at = comma + 3;
            }
            EXPECT_TRUE(std::ranges::is_sorted(entries)) << diagnostics;
            for (const auto& entry : entries)
                EXPECT_TRUE(entry.find(" (") != std::string::npos && entry.ends_with(")")) << entry;
        }
        const auto warned = find_event(sink, "VPN relay readiness deadline elapsed");
        ASSERT_TRUE(warned);
        EXPECT_EQ(warned->field("error"), "mesh relay readiness timed out: " + text);
        EXPECT_TRUE(find_event(sink, "VPN transport stopping")) << "the engine was stopped";
    }

    // The startup token cancelled during the wait: stopped, no deadline line.
    {
        platform::logging::TestSink sink("mesh_vpn::mesh=info");
        rt::CancellationToken startup;
        auto task = runtime_.spawn(
            run_mesh_engine(start_for({"127.0.0.1:" + std::to_string(closed_port())}, 24, hub_, startup)));
        std::this_thread::sleep_for(50ms);
        startup.cancel();
        auto failed = std::move(runtime_.block_on(task.join()).value().value());
        ASSERT_FALSE(failed);
        EXPECT_EQ(errors::to_string(failed.error()), "service state error: startup cancelled");
        EXPECT_TRUE(find_event(sink, "VPN transport stopping"));
        EXPECT_FALSE(find_event(sink, "VPN relay readiness deadline elapsed"));
        EXPECT_EQ(telemetry::read_status_snapshot(*hub_).connected_relays, 0u);
    }
}

// Two engines, A and B, on one relay.
class TwoEnginesTest : public MeshOverRelayTest {
protected:
    void SetUp() override {
        relay_.emplace(folder_.path());
        ASSERT_TRUE(relay_->running()) << relay_->failure();
        auto a = run(start_for({relay_->address()}, 31, hub_));
        ASSERT_TRUE(a) << errors::to_string(a.error());
        auto b = run(start_for({relay_->address()}, 32, telemetry::new_status_hub()));
        ASSERT_TRUE(b) << errors::to_string(b.error());
        a_ = std::move(*a);
        b_ = std::move(*b);
    }
    void TearDown() override {
        if (a_.engine) stop(a_.engine);
        if (b_.engine) stop(b_.engine);
    }

    PeerIdentity key_of(const RunningMeshEngine& running) const { return running.engine->local_key; }

    std::optional<EngineMessage> received(RunningMeshEngine& at) {
        auto got = runtime_.block_on(rt::timeout(*rt::system_clock(), 20s, recv_engine_message(at.inbox, true)));
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }

    // What A's emission gate has handed out and not yet got back.
    relay::transport::EmissionGateHoldings a_gate_holdings() const {
        const auto gate = corvat::network::identity_emission_gate(*a_.engine->network, a_.engine->local_identity);
        return gate ? relay::transport::emission_gate_holdings(*gate) : relay::transport::EmissionGateHoldings{};
    }

    // Packets the process wrote by the owned send over a live session.
    static std::uint64_t owned_writes() {
        using relay::metrics::SendPathKind;
        using relay::metrics::SendPhase;
        const auto cells = relay::metrics::relay_metrics().snapshot_phase_histograms();
        const auto& cell =
            cells[static_cast<std::size_t>(SendPathKind::GuardedOwnedControl) * relay::metrics::send_phase_count +
                  static_cast<std::size_t>(SendPhase::PrewriteReady)];
        return cell.succeeded;
    }

    std::optional<test_support::LoopbackRelayProcess> relay_;
    RunningMeshEngine a_;
    RunningMeshEngine b_;
};

TEST_F(TwoEnginesTest, CircuitOnlyDeliveryCarriesTheLargestPayloadAndRefusesOneByteMore) {
    const auto largest = random_payload(524'288);
    auto sent = runtime_.block_on(send_circuit_only(a_.engine, key_of(b_), largest)).value();
    ASSERT_TRUE(sent) << errors::to_string(sent.error());
    auto got = received(b_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sender, a_.engine->local_identity);
    EXPECT_TRUE(got->payload == largest);

    // And back, by the callers' name for the same send.
    auto back = runtime_.block_on(send_to_peer(b_.engine, key_of(a_), random_payload(1'400))).value();
    ASSERT_TRUE(back) << errors::to_string(back.error());
    ASSERT_TRUE(received(a_));

    auto refused = runtime_.block_on(send_circuit_only(a_.engine, key_of(b_), random_payload(524'289))).value();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ServiceError::Mesh>());
    EXPECT_EQ(
        errors::to_string(refused.error()),
        "mesh transport error: circuit-only delivery failed closed: Encrypted payload exceeds the supported size");
}

TEST_F(TwoEnginesTest, ThePeerSessionSendDeliversOrHandsBackWhatItCouldNotWrite) {
    auto sent = runtime_.block_on(send_over_peer_session(a_.engine, key_of(b_), random_payload(2'000))).value();
    ASSERT_EQ(sent.index(), 0u);
    ASSERT_TRUE(std::get<0>(sent)) << errors::to_string(std::get<0>(sent).error());
    ASSERT_TRUE(received(b_));

    const auto too_large = random_payload(524'289);
    auto returned = runtime_.block_on(send_over_peer_session(a_.engine, key_of(b_), too_large)).value();
    ASSERT_EQ(returned.index(), 1u) << "nothing was written, so the payload comes back";
    EXPECT_TRUE(std::get<1>(returned).payload == too_large);
    EXPECT_EQ(
        errors::to_string(std::get<1>(returned).error),
        "mesh transport error: circuit-only delivery failed closed: Encrypted payload exceeds the supported size");
}

// The road is chosen when the send starts: the live session A set up with
// B by a circuit-only send carries the owned send; once A's session is
// dropped the owned send goes by circuit-only delivery, which sets up a new
// one. Each ends with A's credit and preparation permits all given back.
TEST_F(TwoEnginesTest, TheOwnedSendTakesTheLiveSessionWhileOneIsUsableElseCircuitOnlyDelivery) {
    const relay::transport::EmissionGateHoldings none{};
    auto first = runtime_.block_on(send_circuit_only(a_.engine, key_of(b_), random_payload(700))).value();
    ASSERT_TRUE(first) << errors::to_string(first.error());
    ASSERT_TRUE(received(b_));

    struct Step {
        const char* what;
        std::size_t size;
        bool drop_session_first;
        std::uint64_t owned_writes;
        const char* error;
    };
    const Step steps[] = {
        {"over the live session", 1'400, false, 1, nullptr},
        {"the largest payload over it", 524'288, false, 1, nullptr},
        {"one byte more", 524'289, false, 0,
         "mesh transport error: circuit-only delivery failed closed: Encrypted payload exceeds the supported size"},
        {"after the session is dropped", 2'000, true, 0, nullptr},
        {"over the session set up again", 900, false, 1, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.drop_session_first) {
            ASSERT_TRUE(corvat::network::invalidate_peer_session(*a_.engine->network, a_.engine->local_identity,
                                                                 b_.engine->local_identity));
        }
        const auto payload = random_payload(step.size);
        const std::uint64_t before = owned_writes();
        auto sent = runtime_.block_on(send_owned(a_.engine, key_of(b_), payload)).value();
        EXPECT_EQ(owned_writes() - before, step.owned_writes);
        EXPECT_EQ(a_gate_holdings(), none);
        if (step.error) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(errors::to_string(sent.error()), step.error);
            continue;
        }
        ASSERT_TRUE(sent) << errors::to_string(sent.error());
        auto got = received(b_);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->sender, a_.engine->local_identity);
        EXPECT_TRUE(got->payload == payload);
    }
}

TEST_F(TwoEnginesTest, AnAdmissionRequestNotesItsAttemptOnlyOnceSent) {
    auto& evidence = *a_.engine->admission_evidence;
    auto refused =
        runtime_.block_on(deliver_admission_request(a_.engine, key_of(b_), random_payload(524'289), true)).value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(evidence.pending(), 0u);

    auto sent = runtime_.block_on(deliver_admission_request(a_.engine, key_of(b_), random_payload(300), true)).value();
    ASSERT_TRUE(sent) << errors::to_string(sent.error());
    ASSERT_EQ(evidence.pending(), 1u);
    EXPECT_TRUE(evidence.attempt_for(b_.engine->local_identity).has_value());
    auto again =
        runtime_.block_on(deliver_admission_request(a_.engine, key_of(b_), random_payload(300), false)).value();
    ASSERT_TRUE(again);
    EXPECT_EQ(evidence.pending(), 1u) << "the newer attempt to the same peer replaces the older";
}

TEST_F(TwoEnginesTest, ACancelledEngineEndsItsSends) {
    // No route to this peer ever comes: the send waits until the engine is
    // cancelled.
    const PeerIdentity nobody = identity_of(99)->public_key().bytes();
    auto waiting = runtime_.spawn(send_circuit_only(a_.engine, nobody, random_payload(100)));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiting.is_finished());
    a_.engine->cancellation.cancel();
    auto cancelled = runtime_.block_on(waiting.join()).value().value();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(errors::to_string(cancelled.error()), "service state error: VPN send cancelled");

    // With the token already cancelled the peer-session send never starts.
    auto session = runtime_.block_on(send_over_peer_session(a_.engine, key_of(b_), random_payload(100))).value();
    ASSERT_EQ(session.index(), 0u);
    EXPECT_EQ(errors::to_string(std::get<0>(session).error()), "service state error: VPN send cancelled");
    // Nor does the owned send, to a peer it could otherwise reach.
    auto owned = runtime_.block_on(send_owned(a_.engine, key_of(b_), random_payload(100))).value();
    ASSERT_FALSE(owned);
    EXPECT_EQ(errors::to_string(owned.error()), "service state error: VPN send cancelled");
}

TEST_F(TwoEnginesTest, ARefreshFindsTheRelayAgainAfterItRestarts) {
    // A relay still connected: at once, with the availability published false.
    a_.engine->relay_availability->send_replace(true);
    auto at_once = runtime_.block_on(refresh_relays(a_.engine)).value();
    ASSERT_TRUE(at_once) << errors::to_string(at_once.error());
    EXPECT_FALSE(a_.engine->relay_availability->borrow());

    const unsigned port = relay_->port();
    relay_.reset();
    relay_.emplace(folder_.path(), port);
    ASSERT_TRUE(relay_->running()) << relay_->failure();
    const auto began = std::chrono::steady_clock::now();
    auto refreshed = runtime_.block_on(refresh_relays(a_.engine)).value();
    ASSERT_TRUE(refreshed) << errors::to_string(refreshed.error());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    EXPECT_GE(corvat::network::connected_relay_count(*a_.engine->network), 1u);
}

// B runs a classic gateway. A's request arrives over A's peer session; the
// same bytes without that session (as the relay client hands over what no
// authenticated session carried) get no answer and one counted drop, while
// the request as it arrived is admitted and answered through the relay.
TEST_F(TwoEnginesTest, AClassicRequestIsAnsweredOnlyOverAnAuthenticatedSession) {
    using nlohmann::json;
    const auto request =
        test_support::build_fixture(test_support::schema_file("vpn_messages/schema/vpn_control"),
                                    {{"routes", json::array({json::object()})},
                                     {"ipv6_routes", json::array({{{"address", std::vector<int>(16, 0)}}})}});
    auto sent = runtime_.block_on(send_circuit_only(a_.engine, key_of(b_), request)).value();
    ASSERT_TRUE(sent) << errors::to_string(sent.error());
    auto arrived = received(b_);
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(arrived->delivery.authenticated);

    auto clock = rt::ManualClock::create();
    config::AppConfig config;
    auto context = admission::new_admission_context(config, true,
                                                    admission::password_access::new_password_protection(clock), clock);
    context->set_device_access_lists(std::make_shared<admission::HomeDeviceAccessLists>());
    auto hub = telemetry::new_status_hub();
    auto answers = std::make_shared<std::atomic<int>>(0);
    const service::classic::ClassicGateway gateway{context,
                                                   [answers, send = service::classic::mesh_reply_send(b_.engine)](
                                                       PeerIdentity peer, std::vector<std::uint8_t> payload) {
                                                       answers->fetch_add(1);
                                                       return send(peer, std::move(payload));
                                                   },
                                                   hub};

    EngineMessage stripped;
    stripped.sender = arrived->sender;
    stripped.payload = arrived->payload;
    auto done = runtime_.block_on([&]() -> rt::Task<void> {
        auto lanes = service::admission::new_admission_lanes();
        auto refused = service::classic::handle_classic_admission(std::move(stripped), gateway, lanes);
        co_await std::move(refused);
        EXPECT_TRUE(service::admission::admission_lanes_idle(lanes)) << "no admission work for it";
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 1u);

        auto admitted = service::classic::handle_classic_admission(std::move(*arrived), gateway, lanes);
        co_await std::move(admitted);
        while (true) {
            auto joined = service::admission::join_next_admission_lane(lanes);
            auto end = co_await std::move(joined);
            if (!end) break;
        }
    }());
    ASSERT_TRUE(done);
    EXPECT_EQ(answers->load(), 1);
    EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, 1u);
    auto answer = received(a_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sender, b_.engine->local_identity);
    auto decoded = vpn_messages::decode_vpn_control_message(answer->payload);
    ASSERT_TRUE(decoded);
    const auto* accepted = std::get_if<vpn_messages::VpnAdmissionAccepted>(&*decoded);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->tunnel_ipv4.to_string(), "10.77.0.2");
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh
