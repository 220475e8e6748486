// The native Home session end to end, with its Home host's engine in this
// process on a korvane-test-relay on loopback: against a scripted Korvane
// VPN service on a sequenced-packet socket (test_helper_server.hpp) in a
// network namespace made for the test, with a stand-in resolvectl, and
// against the built korvane-vpn-helper in an isolated host with the
// stand-in logind and resolvectl. Each session's start, its failures after
// Prepare (the engine stopped, the helper released), the run over the
// handed-over TUN device until the service ends the Home connection, and
// the run without Home routes when the Home overlaps the current network,
// until that network changes.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/native_home/session/native_home_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "bin/korvane-vpn-helper/helper_process.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/native_home/linux/network_inventory.hpp"
#include "mesh_vpn/native_home/session/home_environment.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/home_host_over_relay.hpp"
#include "support/isolated_host.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/private_network.hpp"
#include "support/read_file.hpp"
#include "support/relay_engine.hpp"
#include "support/run_program.hpp"
#include "support/stand_in_system.hpp"
#include "support/temp_folder.hpp"
#include "support/test_helper_server.hpp"
#include "support/test_tunnel.hpp"

namespace korvane::mesh_vpn::native_home::session {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
namespace protocol = home_helper::protocol;
using namespace std::chrono_literals;
using protocol::HelperReply;
using test_support::ip;
using test_support::TempFolder;
using test_support::TestHelperServer;

constexpr std::uint8_t kHostSeed = 0x51;
// Indices of the request kinds as the service reads them.
constexpr std::size_t kPrepare = 0;
constexpr std::size_t kActivate = 1;
// These values are positions within the request's kind, as index() returns them, so they must
// follow its order. No script here expects position 2.
constexpr std::size_t kRelease = 3;

const HelperReply kPrepared{HelperReply::Prepared{}};
const HelperReply kAcknowledged{HelperReply::Acknowledged{}};

HelperReply failed(protocol::HelperFailureKind kind, std::string text) {
    return HelperReply{HelperReply::Failed{protocol::new_helper_failure(kind, std::move(text))}};
}

// The debug form holds both the error's type and its text, so one string comparison checks the two
// together.
std::string outcome(const std::expected<void, ServiceError>& result) {
    return result ? "ok" : errors::debug_form(result.error());
}

// The limit is real time on the steady clock, which a change of the wall clock does not affect.
// The condition is evaluated once more after the loop, so one that comes true during the last
// sleep still counts.
bool settled(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return done();
}

// One step of a scripted service: the reply to the next request (after
// `before` ran), sent with `descriptor` when given; or, with `close`, the
// connection closed instead of answering; or, with `hold`, no answer ever
// (the service reads on and records what comes).
struct Step {
    // It must be set unless close or hold is, because serve dereferences it without asking.
    std::optional<HelperReply> reply;
    int descriptor = -1;
    // Runs on the service's thread, after the request was recorded and before the reply is sent,
    // so the client is still waiting for its answer while it runs.
    std::function<void()> before;
    // Ends the service's thread as well, so later steps and after_script are not reached.
    bool close = false;
    // Ends the script but not the thread: the reading loop behind it goes on, and would still
    // acknowledge a Release.
    bool hold = false;
};

Step answer(HelperReply reply, int descriptor = -1, std::function<void()> before = {}) {
    Step step;
    step.reply = std::move(reply);
    step.descriptor = descriptor;
    step.before = std::move(before);
    return step;
}

// The service on its own thread: it accepts one connection, answers the
// requests by the script, then keeps reading (recording the kinds, and
// acknowledging a Release) until told to finish. `after_script` has the
// thread send a record nobody asked for, or close the connection.
class ScriptedService {
public:
    // The socket exists before the thread starts, so a client can be given the endpoint as soon as
    // the constructor returns. The thread starts in the body and not in the initializer list
    // because serve uses members declared after thread_, which have to exist by then.
    ScriptedService(const std::filesystem::path& folder, std::vector<Step> steps)
        : server_((folder / "helper.sock").string()) {
        thread_ = std::thread([this, steps = std::move(steps)] { serve(steps); });
    }
    // Destroying a std::thread that is still joinable would terminate the program, so a test that
    // returns early must end the thread as well.
    ~ScriptedService() { finish(); }

    home_helper::records::HelperEndpoint endpoint() const { return server_.endpoint(); }
    // Returns a copy made under the lock, so a test may ask while the service is still recording.
    std::vector<std::size_t> kinds() {
        std::lock_guard guard(lock_);
        return kinds_;
    }
    // The action is picked up once the script is through, at the start of a round of the reading
    // loop. It runs once; setting another before then replaces it.
    void after_script(std::function<void(TestHelperServer&)> action) {
        std::lock_guard guard(lock_);
        after_ = std::move(action);
    }
    // Ends the reading and waits for the thread.
    void finish() {
        {
            // The lock is released before the join. Held across it, it would block the thread in
            // finishing() and neither side would go on. A second call finds nothing to join and
            // returns.
            std::lock_guard guard(lock_);
            finished_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    // A request that cannot be read is recorded as 99, so it appears in a failed comparison
    // instead of vanishing from the list.
    std::optional<std::size_t> record(const test_support::Bytes& bytes) {
        auto request = test_support::read_request(bytes);
        const std::size_t kind = request ? request->kind.index() : 99;
        std::lock_guard guard(lock_);
        kinds_.push_back(kind);
        return kind;
    }
    // The steps belong to the thread's own lambda, so the reference stays valid for as long as the
    // thread runs.
    void serve(const std::vector<Step>& steps) {
        // Without a connection the thread ends here and the recorded kinds stay empty. finish()
        // does not cut this wait short.
        if (!server_.accept(20000)) return;
        for (const Step& step : steps) {
            std::optional<test_support::Bytes> request;
            // The wait is split into short rounds, so finish() also gets through when the script
            // expects a request that never comes.
            while (!request && !finishing())
                request = server_.next_request(100);
            if (!request) return;
            // Recording comes before the answer, so whoever has received a reply finds its request
            // in kinds().
            record(*request);
            if (step.before) step.before();
            if (step.close) {
                server_.close_connection();
                return;
            }
            // Leaves the request unanswered and goes on to the reading loop, where a later Release
            // would be recorded.
            if (step.hold) break;
            server_.send(test_support::encoded_reply(*step.reply), step.descriptor);
        }
        while (!finishing()) {
            std::function<void(TestHelperServer&)> after;
            {
                std::lock_guard guard(lock_);
                // The action is taken out under the lock and called without it: it runs once, and
                // kinds() and finish() are not held up while it does.
                after = std::exchange(after_, nullptr);
            }
            if (after) after(server_);
            auto request = server_.next_request(100);
            if (!request) {
                // The pause keeps the loop from spinning should next_request come back empty at
                // once.
                std::this_thread::sleep_for(5ms);
                continue;
            }
            // A Release beyond the script gets its answer, so a session's cleanup is not left
            // waiting. Other requests are recorded and stay unanswered.
            if (record(*request) == kRelease) server_.send(test_support::encoded_reply(kAcknowledged));
        }
    }
    bool finishing() {
        std::lock_guard guard(lock_);
        return finished_;
    }

    TestHelperServer server_;
    std::thread thread_;
    // Guards kinds_, after_ and finished_, which the test's thread and the service's thread share.
    // server_ is not covered: apart from endpoint(), it is used on the service's thread after
    // construction.
    std::mutex lock_;
    std::vector<std::size_t> kinds_;
    std::function<void(TestHelperServer&)> after_;
    bool finished_ = false;
};

// A stand-in resolvectl: one line per run in "calls", one DNS server.
std::filesystem::path write_resolvectl(const TempFolder& folder) {
    // The script appends, so the number of lines grows with the runs and a test can wait for one
    // more.
    const auto path = folder.write("resolvectl", "#!/bin/sh\necho \"$*\" >> '" + (folder.path() / "calls").string() +
                                                     "'\nprintf 'Global: 192.0.2.53\\n'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::size_t resolvectl_runs(const TempFolder& folder) {
    const std::string calls = test_support::read_file(folder.path() / "calls");
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

// The Home host on the test relay and what a client session needs of it:
// the host's engine, its admission decisions (the Home 192.168.7.0/24 with
// its strict resolver) with the client's identity paired and approved, and
// its service loop for Home requests.
class HomeOverRelay {
public:
    // A constructor cannot use the ASSERT macros, so a failed step is reported with ADD_FAILURE
    // and the rest left out. Tests therefore have to ask HasFailure() before they use the object.
    HomeOverRelay() {
        if (!relay_.running()) {
            ADD_FAILURE() << relay_.failure();
            return;
        }
        auto host = test_support::start_relay_engine(runtime_, relay_.address(), kHostSeed);
        if (!host) {
            ADD_FAILURE() << errors::to_string(host.error());
            return;
        }
        host_engine_ = std::move(*host);
        // The host derives its policy through validate_home_policy, so the policy a client
        // receives has passed the validation code.
        host_.host->derive_policy = [](const home::HostHomePolicy& policy, home_helper::HomePolicyMode mode,
                                       bool strict_dns) {
            return home_helper::validate_home_policy(policy, mode, strict_dns, {}, true);
        };
        service::home::HomeAdmissionAnswerHandles handles{
            .host = host_.host,
            .host_link = nullptr,
            .device = std::make_shared<test_support::AdmittingDevice>(),
            .link = service::home::engine_home_answer_link(host_engine_.engine),
            .recent_activity = std::make_shared<telemetry::RecentEventRing>()};
        // The first call creates the key file. A client session given the same path loads that
        // identity, which is how it comes to be the one paired and approved below.
        auto client = identity::load_or_create_identity(identity_path());
        if (!client) {
            ADD_FAILURE() << errors::to_string(client.error());
            return;
        }
        const auto device = test_support::identity_of(*client);
        host_.require_password_route({device});
        host_.approve({device});
        // server_ is filled in last, so it stays empty if an earlier step failed; the destructor
        // relies on that.
        server_.emplace(runtime_.spawn(test_support::serve_home_requests(
            host_engine_.engine, host_engine_.inbox, std::move(handles), {}, std::make_shared<std::atomic<int>>(0))));
    }
    // The service loop is ended and joined before the engine it works on is shut down. Both waits
    // need runtime_, which still exists because members are destroyed after this body. The two
    // checks cover a constructor that gave up halfway.
    ~HomeOverRelay() {
        if (server_) {
            server_->abort();
            static_cast<void>(runtime_.block_on(server_->join()));
        }
        if (host_engine_.engine) static_cast<void>(runtime_.block_on(mesh::shutdown_mesh_engine(host_engine_.engine)));
    }

    std::filesystem::path identity_path() const { return folder_.path() / "client.key"; }

    config::AppConfig client_config(home::HomeConnectionMode mode = home::HomeConnectionMode::home_only) const {
        config::AppConfig config;
        config.mode = config::VpnMode::client;
        config.identity_path = identity_path();
        config.mtu = 1400;
        config.interface_name = "korvane0";
        // The client looks for the host under the engine's identity. It is empty when the
        // constructor gave up before the engine ran.
        config.gateway_identity = host_engine_.engine ? host_engine_.engine->local_identity : std::string();
        config.home_client = home::HomeClientProfile{};
        config.home_client->requested_mode = mode;
        return config;
    }

    // Each request gets its own hub and its own mark, so nothing from one session shows up in the
    // next.
    NativeHomeSessionRequest request(home_helper::records::HelperEndpoint helper,
                                     home::HomeConnectionMode mode = home::HomeConnectionMode::home_only) const {
        NativeHomeSessionRequest request;
        request.config = client_config(mode);
        request.helper = std::move(helper);
        request.seed_relays = {relay_.address()};
        request.status_hub = telemetry::new_status_hub();
        request.established = std::make_shared<EstablishedMark>();
        return request;
    }

    // The request is moved into the session, so a test that wants to watch the hub, the mark or
    // the token copies them beforehand.
    rt::JoinHandle<std::expected<void, ServiceError>> start(NativeHomeSessionRequest request) {
        return runtime_.spawn(run_native_home_session(std::move(request)));
    }
    // Blocks without a limit of its own until the session ends. If the task yielded no result, the
    // failure is reported and a State error is returned, so the caller's comparison still has a
    // value to work on.
    std::expected<void, ServiceError> finish(rt::JoinHandle<std::expected<void, ServiceError>>& session) {
        auto joined = runtime_.block_on(session.join());
        EXPECT_TRUE(joined && *joined);
        if (!joined || !*joined) return std::unexpected(ServiceError{ServiceError::State{"the session did not end"}});
        return std::move(**joined);
    }

    // The order of these members matters. relay_ takes the folder's path when it is built, and on
    // destruction the service's handle and the host's engine go before the runtime, and the relay
    // after it.
    TempFolder folder_;
    test_support::LoopbackRelayProcess relay_{folder_.path()};
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "home-session-test")};
    mesh::RunningMeshEngine host_engine_;
    fixture::DecisionHost host_;
    std::optional<rt::JoinHandle<void>> server_;
};

// A link without addresses: d0 as a dummy link, or as one end of a veth
// pair (both down) where the kernel has no dummy links.
void add_bare_link() {
    // The status is looked at because a refused dummy link is no failure here but the reason to
    // take the veth pair.
    if (test_support::run_program("/bin/ip", {"link", "add", "d0", "type", "dummy"}, {}).status == 0) return;
    ip({"link", "add", "d0", "type", "veth", "peer", "name", "d0peer"});
}

TEST(NativeHomeSession, EndsBeforeTheEngineStartsWhenTheConfigurationOrTheServiceRefuses) {
    platform::logging::TestSink logs("debug");
    TempFolder folder;
    rt::Runtime runtime(rt::Runtime::multi_thread(1, "home-session-test"));
    // Runs a session to its end and turns the result into text, so the refusals below compare as
    // strings.
    const auto run = [&](NativeHomeSessionRequest request) {
        auto joined = runtime.block_on(run_native_home_session(std::move(request)));
        return joined ? outcome(*joined) : std::string("join failed");
    };
    // It has neither an identity file nor a relay, which suffices because these sessions end
    // before an engine would need them.
    const auto client = [] {
        config::AppConfig config;
        config.mode = config::VpnMode::client;
        config.home_client = home::HomeClientProfile{};
        return config;
    };

    // Not a Home client: nothing is contacted and the hub stays as it was.
    struct Refusal {
        const char* name;
        config::AppConfig config;
    };
    config::AppConfig gateway = client();
    // Each of the two variants breaks one condition: the gateway keeps its Home profile, and the
    // client without a profile keeps its mode.
    gateway.mode = config::VpnMode::gateway;
    config::AppConfig no_profile = client();
    no_profile.home_client.reset();
    for (const auto& c : {Refusal{"gateway mode", gateway}, Refusal{"client without a Home profile", no_profile}}) {
        SCOPED_TRACE(c.name);
        // The service does listen, so the failed accept below shows that the session did not
        // connect, and not that it could not.
        TestHelperServer server((folder.path() / (std::string(c.name) + ".sock")).string());
        NativeHomeSessionRequest request;
        request.config = c.config;
        request.helper = server.endpoint();
        request.status_hub = telemetry::new_status_hub();
        // Read before the session runs; the same generation afterwards shows that no status was
        // published.
        const auto generation = telemetry::read_status_snapshot(*request.status_hub).status_generation;
        const auto hub = request.status_hub;
        EXPECT_EQ(run(std::move(request)), R"(Config("Native Home requires a Home client profile"))");
        EXPECT_FALSE(server.accept(0));
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).status_generation, generation);
    }

    // No service at its socket: one warning, then the service is unavailable.
    {
        NativeHomeSessionRequest request;
        request.config = client();
        request.helper = {(folder.path() / "missing.sock").string(), 0};
        request.status_hub = telemetry::new_status_hub();
        const auto hub = request.status_hub;
        EXPECT_EQ(run(std::move(request)), "NativeHome(HelperUnavailable)");
        EXPECT_EQ(logs.count("mesh_vpn::home_helper::client", "Korvane VPN service is unavailable"), 1U);
        // The session had already published that it was contacting the service, and this text
        // remains after the failure. A refused configuration, by contrast, leaves the hub
        // untouched.
        EXPECT_EQ(telemetry::read_status_snapshot(*hub).status_text, kContactingHelperText);
    }

    // Prepare answered otherwise: that answer's error, and no Release.
    struct Answer {
        const char* name;
        HelperReply reply;
        std::string expected;
    };
    // Acknowledged is a well-formed reply, but not one to a Prepare, so it counts as a protocol
    // error. A Failed reply keeps its own kind and text.
    const Answer answers[] = {
        {"Failed", failed(protocol::HelperFailureKind::State, "another account holds the Home connection"),
         R"(State("another account holds the Home connection"))"},
        {"an unexpected answer", kAcknowledged, R"(Protocol("The Korvane VPN service sent an unexpected answer"))"},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(c.name);
        TempFolder own;
        // After its one answer the service goes on reading, so a Release that followed would be
        // recorded next to the Prepare.
        ScriptedService service(own.path(), {answer(c.reply)});
        NativeHomeSessionRequest request;
        request.config = client();
        request.helper = service.endpoint();
        request.status_hub = telemetry::new_status_hub();
        EXPECT_EQ(run(std::move(request)), c.expected);
        // Joins the service's thread first, so the list compared below can no longer change.
        service.finish();
        EXPECT_EQ(service.kinds(), std::vector<std::size_t>{kPrepare});
    }
}

// Every failure after Prepare stops the engine and releases the service;
// the release's own failure is only logged.
TEST(KernelPeerNativeHomeSession, AFailureAfterPrepareStopsTheEngineAndReleasesTheService) {
    const auto unavailable = test_support::in_private_network([] {
        test_support::add_quiet_veth();
        ip({"addr", "add", "192.0.2.10/24", "dev", "kv0"});
        HomeOverRelay home;
        // Setup failures are recorded without leaving the lambda, so they have to be asked for
        // before the object is used.
        ASSERT_FALSE(::testing::Test::HasFailure());
        TempFolder tools;
        const auto resolvectl = write_resolvectl(tools);
        // The reply names a link, but it is sent with the default descriptor -1, so no device
        // comes with it. That is what the session must refuse.
        const HelperReply no_descriptor{HelperReply::Activated{7, "korvane0", std::nullopt}};
        const std::string not_handed_over = R"(Protocol("The Korvane VPN service did not hand over the Home tunnel"))";
        struct Case {
            const char* name;
            std::vector<Step> script;
            std::string expected;
            std::vector<std::size_t> kinds;
            std::string resolver;
            AttachHomeSharing attach;
            // Empty means that neither of the two warnings may appear.
            std::string_view warning;
        };
        // When the cleanup's Release is refused, the expected error is still that of the
        // activation; the cleanup's trouble shows in a warning alone. A missing resolvectl is
        // likewise no error: the sequence of requests stays the same.
        const Case cases[] = {
            {"Activated without a descriptor",
             {answer(kPrepared), answer(no_descriptor), answer(kAcknowledged)},
             not_handed_over,
             {kPrepare, kActivate, kRelease},
             resolvectl.string(),
             nullptr,
             {}},
            {"Activate failed",
             {answer(kPrepared), answer(failed(protocol::HelperFailureKind::Route, "route table is full")),
              answer(kAcknowledged)},
             R"(Route("route table is full"))",
             {kPrepare, kActivate, kRelease},
             resolvectl.string(),
             nullptr,
             {}},
            {"the cleanup's Release refused",
             {answer(kPrepared), answer(no_descriptor),
              answer(failed(protocol::HelperFailureKind::State, "no Home connection to release"))},
             not_handed_over,
             {kPrepare, kActivate, kRelease},
             resolvectl.string(),
             nullptr,
             kCleanupUnconfirmedText},
            {"resolvectl missing: activated all the same",
             {answer(kPrepared), answer(no_descriptor), answer(kAcknowledged)},
             not_handed_over,
             {kPrepare, kActivate, kRelease},
             (tools.path() / "no-resolvectl").string(),
             nullptr,
             kInspectionSkippedText},
            {"sharing refused",
             {answer(kPrepared), answer(kAcknowledged)},
             R"(State("Home sharing is already attached"))",
             {kPrepare, kRelease},
             resolvectl.string(),
             [](service::attached::AttachedServiceContext&) -> std::expected<void, ServiceError> {
                 // Sharing is attached before the Activate, so this refusal leaves the service
                 // with a Prepare followed by the cleanup's Release.
                 return std::unexpected(ServiceError{ServiceError::State{"Home sharing is already attached"}});
             },
             {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A sink for each case keeps the warnings of one out of the counts of the next.
            platform::logging::TestSink logs("debug");
            TempFolder own;
            ScriptedService service(own.path(), c.script);
            auto request = home.request(service.endpoint());
            request.resolver = {c.resolver};
            if (c.attach) {
                request.sharing = service::home::HomeSharingState{};
                request.attach_sharing = c.attach;
            }
            // Copied before the request is moved away, since the mark is read after the session
            // has ended.
            const auto established = request.established;
            auto session = home.start(std::move(request));
            EXPECT_EQ(outcome(home.finish(session)), c.expected);
            service.finish();
            EXPECT_EQ(service.kinds(), c.kinds);
            // No start may be recorded for a session that failed during setup; otherwise its setup
            // time would pass for a run.
            EXPECT_FALSE(take_session_elapsed(*established, rt::system_clock()->now()));
            // Both warnings are counted in each case, so the expected one must come once and the
            // other not at all.
            for (const std::string_view warning : {kCleanupUnconfirmedText, kInspectionSkippedText})
                EXPECT_EQ(logs.count(kSessionLogTarget, warning), warning == c.warning ? 1U : 0U) << warning;
            if (c.warning == kInspectionSkippedText) {
                for (const auto& event : logs.events()) {
                    if (event.message != kInspectionSkippedText) continue;
                    EXPECT_NE(event.fields.front().second.find("Home requires systemd-resolved and resolvectl: "),
                              std::string::npos);
                }
            }
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// A stop while the service still works on the Activate waits for its
// answer only kStopActivateAnswerLimit, then drops the connection (the
// service undoes the activation of a caller that went away) and sends no
// Release, where the stop used to wait out the reply's 90 s and then a
// Release behind it.
TEST(KernelPeerNativeHomeSession, AStopWhileTheServiceHoldsTheActivateEndsTheSessionWithoutItsAnswer) {
    const auto unavailable = test_support::in_private_network([] {
        test_support::add_quiet_veth();
        ip({"addr", "add", "192.0.2.10/24", "dev", "kv0"});
        HomeOverRelay home;
        ASSERT_FALSE(::testing::Test::HasFailure());
        TempFolder tools;
        TempFolder own;
        Step held;
        // The service reads and records the Activate but does not answer it, so the session is
        // left waiting.
        held.hold = true;
        ScriptedService service(own.path(), {answer(kPrepared), held});
        auto request = home.request(service.endpoint());
        request.resolver = {write_resolvectl(tools).string()};
        // The copy shares its state with the token inside the request, so cancelling it here
        // reaches the session that the request is moved into.
        const rt::CancellationToken stop = request.cancellation;
        auto session = home.start(std::move(request));
        // Two recorded kinds mean that the Activate has been read, so the stop falls into the wait
        // for its answer and not into an earlier phase of the setup.
        ASSERT_TRUE(settled([&] { return service.kinds().size() == 2; }, 60s));
        const auto stopped = std::chrono::steady_clock::now();
        stop.cancel();
        EXPECT_EQ(outcome(home.finish(session)), R"(State(")" + std::string(kCancelledDuringSetupText) + R"("))");
        const auto waited = std::chrono::steady_clock::now() - stopped;
        // The lower bound shows that the service was given its time to answer. Dropping the
        // connection at once would fail here.
        EXPECT_GE(waited, kStopActivateAnswerLimit);
        service.finish();
        // The service was still reading after the held step, so a Release would stand here as a
        // third entry.
        EXPECT_EQ(service.kinds(), (std::vector<std::size_t>{kPrepare, kActivate}));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerNativeHomeSession, WhenTheServiceEndsTheHomeConnectionTheTunServiceIsStoppedFirst) {
    const auto unavailable = test_support::in_private_network([] {
        test_support::add_quiet_veth();
        ip({"addr", "add", "192.0.2.10/24", "dev", "kv0"});
        HomeOverRelay home;
        ASSERT_FALSE(::testing::Test::HasFailure());
        TempFolder tools;
        const auto resolvectl = write_resolvectl(tools);
        const std::string changed = std::string(linux::kCurrentNetworkChangedText);
        // ip exits with a status other than 0 when there is no link of that name.
        const auto korvane0_gone = [] {
            return test_support::run_program("/bin/ip", {"link", "show", "korvane0"}, {}).status != 0;
        };
        struct Case {
            const char* name;
            std::function<void(TestHelperServer&)> end;
            std::string expected;
            std::vector<std::size_t> kinds;
        };
        // With the connection closed there is nothing left to send a Release on. After a failure
        // sent unasked the connection is still open, so a Release follows. That failure travels as
        // a Config error with the network's text and must come out as HomeNetworkPolicyEnded.
        const Case cases[] = {
            {"the connection closed",
             [](TestHelperServer& server) { server.close_connection(); },
             R"(State("The Korvane VPN service ended the Home connection"))",
             {kPrepare, kActivate}},
            {"the network changed",
             [&](TestHelperServer& server) {
                 const HelperReply ended{HelperReply::Failed{
                     protocol::failure_from_service_error(ServiceError{ServiceError::Config{changed}})}};
                 server.send(test_support::encoded_reply(ended));
             },
             "HomeNetworkPolicyEnded(\"" + changed + "\")",
             {kPrepare, kActivate, kRelease}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string no_tun;
            auto tunnel = test_support::make_test_tunnel(1400, no_tun);
            // Without a tunnel there must be a reason, and it becomes the skip's text. An empty
            // reason is a failure of the test.
            if (!tunnel) {
                ASSERT_FALSE(no_tun.empty());
                GTEST_SKIP() << no_tun;
            }
            TempFolder own;
            HelperReply activated{
                HelperReply::Activated{tunnel->interface_index, tunnel->interface_name, std::nullopt}};
            // The script holds the bare descriptor number and does not own it, so the tunnel's
            // device has to stay open until this reply has been sent.
            ScriptedService service(own.path(), {answer(kPrepared), answer(activated, tunnel->device.get())});
            auto request = home.request(service.endpoint());
            request.resolver = {resolvectl.string()};
            const auto hub = request.status_hub;
            const auto established = request.established;
            auto session = home.start(std::move(request));
            // The session's text names the link once the tunnel has been handed over. From then on
            // the test's own descriptor is no longer needed.
            ASSERT_TRUE(settled([&] { return telemetry::read_status_snapshot(*hub).home_session_text == "korvane0"; }));
            // A TUN link that is not persistent goes away with its last descriptor. Closing the
            // test's copy leaves the session's as the one that keeps korvane0; otherwise the check
            // for its removal at the end could not succeed.
            tunnel->device.reset();
            ASSERT_TRUE(settled([&] {
                return telemetry::read_status_snapshot(*hub).status_text == service::attached::kConnectedText;
            }));
            // The connection must last until the service ends it, so the end seen below comes from
            // the action and not from an earlier failure.
            EXPECT_FALSE(session.is_finished());

            service.after_script(c.end);
            EXPECT_EQ(outcome(home.finish(session)), c.expected);
            service.finish();
            EXPECT_EQ(service.kinds(), c.kinds);
            // This session did run, so unlike one that fails during setup it leaves a recorded
            // start behind.
            EXPECT_TRUE(take_session_elapsed(*established, rt::system_clock()->now()));
            // The service was awaited, so the device it held is closed.
            EXPECT_TRUE(settled(korvane0_gone));
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerNativeHomeSession, AnOverlapInHomeOnlyModeReleasesFirstAndRunsUntilTheNetworkChanges) {
    const auto unavailable = test_support::in_private_network([] {
        test_support::add_quiet_veth();
        // The Home's own network is the one this machine is on.
        ip({"addr", "add", "192.168.7.20/24", "dev", "kv0"});
        HomeOverRelay home;
        ASSERT_FALSE(::testing::Test::HasFailure());
        TempFolder tools;
        const auto resolvectl = write_resolvectl(tools);
        // One sink serves both parts of the test: the count is still 0 after the first and must be
        // 1 after the second.
        platform::logging::TestSink logs("debug");

        // Home-internet mode activates all the same.
        {
            TempFolder own;
            ScriptedService service(
                own.path(),
                {answer(kPrepared), answer(failed(protocol::HelperFailureKind::Route, "route table is full")),
                 answer(kAcknowledged)});
            // The overlap is the same as below, yet this mode goes on to the Activate. The
            // scripted route failure is merely a quick way to end the session.
            auto request = home.request(service.endpoint(), home::HomeConnectionMode::home_internet);
            request.resolver = {resolvectl.string()};
            auto session = home.start(std::move(request));
            EXPECT_EQ(outcome(home.finish(session)), R"(Route("route table is full"))");
            service.finish();
            EXPECT_EQ(service.kinds(), (std::vector<std::size_t>{kPrepare, kActivate, kRelease}));
            EXPECT_EQ(logs.count(kSessionLogTarget, kRunningWithoutRoutesText), 0U);
        }

        // Home-only: Release before the information, then no device.
        TempFolder own;
        // No count here would reach 99, so a hook that never ran cannot be taken for the expected
        // 0. It is atomic because the service's thread writes it and the test's thread reads it.
        std::atomic<std::size_t> informed_at_release{99};
        // The hook counts the records while the session still waits for the answer to its Release.
        // A count of 0 then shows that the information comes after the Release has been confirmed.
        ScriptedService service(own.path(), {answer(kPrepared), answer(kAcknowledged, -1, [&] {
                                                 informed_at_release =
                                                     logs.count(kSessionLogTarget, kRunningWithoutRoutesText);
                                             })});
        auto request = home.request(service.endpoint());
        request.resolver = {resolvectl.string()};
        const auto hub = request.status_hub;
        const auto established = request.established;
        auto session = home.start(std::move(request));
        ASSERT_TRUE(settled([&] { return telemetry::read_status_snapshot(*hub).home_routes_suspended; }));
        EXPECT_EQ(informed_at_release.load(), 0U);
        EXPECT_EQ(logs.count(kSessionLogTarget, kRunningWithoutRoutesText), 1U);
        // There is no Activate: the session gives back what it prepared and goes on without a
        // tunnel.
        EXPECT_EQ(service.kinds(), (std::vector<std::size_t>{kPrepare, kRelease}));
        EXPECT_TRUE(settled([&] {
            return telemetry::read_status_snapshot(*hub).status_text == service::attached::kOnHomeNetworkText;
        }));

        // A new link without addresses changes nothing that counts.
        const std::size_t runs = resolvectl_runs(tools);
        add_bare_link();
        ASSERT_TRUE(settled([&] { return resolvectl_runs(tools) > runs; }));
        EXPECT_FALSE(session.is_finished());

        // An address on it does.
        ip({"addr", "add", "198.51.100.7/24", "dev", "d0"});
        EXPECT_EQ(outcome(home.finish(session)), "HomeReadmissionRequired");
        EXPECT_EQ(logs.count(kSessionLogTarget, kFingerprintChangedText), 1U);
        // The end has to clear the flag, or the hub would go on showing suspended routes with no
        // session behind them.
        EXPECT_FALSE(telemetry::read_status_snapshot(*hub).home_routes_suspended);
        // A run without Home routes is a started session too, so its time counts.
        EXPECT_TRUE(take_session_elapsed(*established, rt::system_clock()->now()));
        service.finish();
        // The Release had been sent before the run, and the end must not send a second one.
        EXPECT_EQ(service.kinds(), (std::vector<std::size_t>{kPrepare, kRelease}));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// korvane-vpn-helper as built serves the session: the lease's addresses and
// routes on korvane0 while it runs, nothing of it once it ended, also when
// the session was cancelled while the policy was being applied.
TEST(KernelPeerNativeHomeSession, TheBuiltServiceCarriesTheLeaseOnKorvane0AndReleasesItOnEveryEnd) {
    const auto skipped = test_support::in_isolated_host([] {
        // Declared before the helper, so it is in place when the helper starts and is taken down
        // after the helper has gone.
        test_support::StandInSystem system;
        test_support::HelperProcess helper(test_support::HelperOptions{});
        // A session started before the service is ready could fail with an unavailable service,
        // which is not what is tested here.
        ASSERT_TRUE(helper.wait_for_output("Korvane VPN service ready")) << helper.out() << helper.err();
        HomeOverRelay home;
        ASSERT_FALSE(::testing::Test::HasFailure());
        const auto korvane0_gone = [] {
            return test_support::run_program("/bin/ip", {"link", "show", "korvane0"}, {}).status != 0;
        };

        // Cancelled while the policy is applied: the service still answers
        // Activate, the session gives up and releases it.
        {
            auto request = home.request(home_helper::records::HelperEndpoint::system());
            const auto hub = request.status_hub;
            rt::CancellationToken token;
            request.cancellation = token;
            // Cancels from within the status change itself, so the stop falls exactly into the
            // phase in which the policy is applied. A polling test could miss that phase.
            telemetry::set_status_observer(*hub, [hub, token] {
                if (telemetry::read_status_snapshot(*hub).status_text == kApplyingPolicyText) token.cancel();
            });
            auto session = home.start(std::move(request));
            EXPECT_EQ(outcome(home.finish(session)), R"(State("Home connection cancelled during OS setup"))");
            // The observer holds a copy of the pointer to the hub that stores it. Clearing it
            // releases that copy and stops further calls.
            telemetry::set_status_observer(*hub, nullptr);
            EXPECT_TRUE(settled(korvane0_gone)) << helper.err();
        }

        // The same helper serves a second session, which also shows that the cancelled one did not
        // keep the Home connection occupied.
        auto request = home.request(home_helper::records::HelperEndpoint::system());
        const auto hub = request.status_hub;
        rt::CancellationToken token;
        request.cancellation = token;
        auto session = home.start(std::move(request));
        ASSERT_TRUE(settled([&] { return telemetry::read_status_snapshot(*hub).home_session_text == "korvane0"; }))
            << helper.err();
        const std::string addresses = ip({"addr", "show", "dev", "korvane0"});
        // The front of the address is compared and not the whole, since the remainder depends on
        // the lease.
        EXPECT_NE(addresses.find("inet 10.77.0."), std::string::npos) << addresses;
        EXPECT_NE(addresses.find("inet6 fd77:a4c1:5e29::"), std::string::npos) << addresses;
        // All routing tables are listed, so the Home route is found whichever table it was put
        // into.
        const std::string routes = ip({"route", "show", "table", "all", "dev", "korvane0"});
        EXPECT_NE(routes.find("192.168.7.0/24"), std::string::npos) << routes;
        EXPECT_FALSE(session.is_finished());

        token.cancel();
        // Stopping a session that is running is a normal end, whereas the cancellation during
        // setup above was an error.
        EXPECT_EQ(outcome(home.finish(session)), "ok");
        // The link's removal may be seen slightly after the session's end, so it is waited for and
        // not checked once.
        EXPECT_TRUE(settled(korvane0_gone)) << helper.err();
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::session
