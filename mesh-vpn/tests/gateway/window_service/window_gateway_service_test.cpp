// The window's gateway service around the gateway start: what it refuses
// before any relay work, and what a started Home host is given to serve
// its clients (Home admission from the Home runtime, the pairing host, the
// runtime's host workers and host reporting). The relay network start and
// the gateway run are stand-ins here; the rig runs the whole host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "home_runtime/home_host_fixture.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/gateway/window_service/window_gateway_service.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"
#include "support/temp_folder.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::window_service {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace ug = userspace_gateway;
using test_support::ip;

struct Seen {
    int mesh_starts = 0;
    std::optional<ug::UserspaceGatewayServiceRequest> request;
    std::optional<service::PreparedMeshService> prepared;
};

// Starts no relay network: the stand-in hands back the addresses a gateway
// gets and the admission host the start made.
rt::Task<std::expected<service::PreparedMeshService, errors::ServiceError>> stand_in_mesh(
    Seen* seen, service::MeshServiceRequest mesh) {
    ++seen->mesh_starts;
    service::PreparedMeshService prepared;
    // The admission host is passed through unchanged, so a test can compare this pointer with the
    // ones in the gateway request and see that they name the same object.
    prepared.admission_host = mesh.admission_host;
    prepared.gateway_role = true;
    prepared.gateway_ipv4 = ip("10.77.0.1");
    prepared.gateway_ipv6 = ip("fd77:a4c1:5e29::1");
    prepared.config = mesh.config;
    co_return prepared;
}

// Builds a run whose relay start and gateway run both end in `seen`. Everything between those two
// points is the service's own work, so what the tests find in the recorded request was put there
// by run_window_gateway_service.
WindowGatewayRun stand_in_run(const std::shared_ptr<Seen>& seen, config::AppConfig config) {
    WindowGatewayRun run;
    run.config = std::move(config);
    run.hub = telemetry::new_status_hub();
    // The record keeps the request, which keeps these: they hold it weakly.
    run.adjust_request = [seen = seen.get()](ug::UserspaceGatewayServiceRequest& request) {
        // The mesh request is moved into stand_in_mesh's own parameter, so that coroutine owns its
        // input and does not depend on this lambda's frame. A shared_ptr capture here would close
        // a cycle: the record holds the request, the request holds this function, and the function
        // would hold the record.
        request.start_mesh = [seen](service::MeshServiceRequest mesh) { return stand_in_mesh(seen, std::move(mesh)); };
    };
    run.run_gateway = [seen = seen.get()](ug::UserspaceGatewayServiceRequest request,
                                          service::PreparedMeshService prepared) -> rt::Task<RunResult> {
        // Moving the request into the record keeps its contexts alive after the run has returned,
        // so a test can still inspect them and end the host side by hand.
        seen->request.emplace(std::move(request));
        seen->prepared.emplace(std::move(prepared));
        // Returns at once with a default result, so block_on comes back without a gateway to stop.
        co_return RunResult{};
    };
    return run;
}

class WindowGatewayService : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "window-gateway-test")};
    test_support::TempFolder folder;
};

TEST_F(WindowGatewayService, RefusalsComeAfterTheIdentityAndBeforeAnyRelayWork) {
    // One refused start. An empty `error` means only the refusal is checked and not its text;
    // `identity_created` says whether the key file must exist afterwards.
    struct Case {
        const char* name;
        std::optional<config::HostForwarding> forwarding;
        config::VpnMode mode;
        fs::path identity;
        std::string error;
        bool identity_created;
    };
    // The first two cases use separate subfolders, so a key made by one cannot satisfy the file
    // check of the other. The test creates neither subfolder, so the service has to make the
    // parent folder as well as the key. The third path lies in procfs, where no folder can be
    // made.
    const std::vector<Case> cases = {
        {"kernel forwarding", config::HostForwarding::kernel, config::VpnMode::gateway, folder.path() / "a/host.key",
         "kernel host forwarding is not compiled into this build; select host_forwarding = \"userspace\"", true},
        {"client mode", std::nullopt, config::VpnMode::client, folder.path() / "b/host.key",
         "service state error: userspace gateway service requires VPN host mode", true},
        {"identity not creatable", std::nullopt, config::VpnMode::gateway, "/proc/self/korvane/host.key", "", false},
    };
    for (const Case& c : cases) {
        auto seen = std::make_shared<Seen>();
        config::AppConfig config;
        config.mode = c.mode;
        config.host_forwarding = c.forwarding;
        config.identity_path = c.identity;
        config.mtu = 1400;
        auto run = stand_in_run(seen, config);
        // Copied before `run` is moved away, because the status text is read from the hub after
        // the service has ended.
        auto hub = run.hub;
        auto done = runtime.block_on(run_window_gateway_service(std::move(run)));
        // Two layers: the outer one says that the task delivered a result, the inner one is the
        // service's own success or error. A refusal has the first and lacks the second.
        ASSERT_TRUE(done && !*done) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(errors::to_string(done->error()), c.error) << c.name;
        }
        EXPECT_EQ(seen->mesh_starts, 0) << c.name;
        EXPECT_FALSE(seen->request) << c.name;
        EXPECT_EQ(fs::exists(c.identity), c.identity_created) << c.name;
        // The refusal must come before the hub announces a gateway start, so a window reading the
        // hub does not show one that was never tried.
        EXPECT_NE(telemetry::read_status_snapshot(*hub).status_text, ug::kStartingGatewayText) << c.name;
    }
}

// Adds a Home policy, a Home runtime and reporting handles to the plain fixture. Each test picks
// through start() which of the optional parts the service receives.
class WindowHomeHost : public WindowGatewayService {
protected:
    void SetUp() override {
        host.config.home_host = home::HostHomePolicy{};
        host.config.home_host->display_name = "Den";
        host.config.home_host->selected_interface = home::HardwareInterface{"eth0", {2, 0, 0, 0, 0, 1}};
        host.config.home_host->approved_networks = {platform::records::IpNetwork{ip("192.168.77.0"), 24}};
        host.config.home_host->strict_resolver = {ip("192.168.77.2"), 53};
        host.config.home_host->allow_home_internet = true;
        auto client = mesh::host_reporting::ReportHttpClient::create({});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with empty
        // handles.
        ASSERT_TRUE(client);
        // The answers are moved out of the host fixture, so this can be done once per fixture. The
        // handles are then copied into each run, and every run shares the same sender.
        handles = HostReportHandles{
            std::make_shared<const std::string>("https://accounts.test"), *client,
            std::make_shared<mesh::host_reporting::DeviceReportAnswerSender>(std::move(*host.answers))};
    }

    std::shared_ptr<Seen> start(bool with_section, bool with_handles) {
        auto seen = std::make_shared<Seen>();
        config::AppConfig config = host.config;
        if (!with_section) config.kor_vane.reset();
        auto run = stand_in_run(seen, config);
        run.home_runtime = host.runtime;
        if (with_handles) run.host_reporting = handles;
        auto done = runtime.block_on(run_window_gateway_service(std::move(run)));
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. A failed start
        // therefore still returns a record, and callers check `request` before they use it.
        EXPECT_TRUE(done && *done);
        return seen;
    }

    test_support::TestHomeHost host;
    HostReportHandles handles;
};

TEST_F(WindowHomeHost, AStartedHomeHostAnswersAdmissionsFromItsRuntimeAndRunsItsHostWorkers) {
    // What the network preflight published: the home resolver.
    auto publish = [](home_runtime::HomeDnsUpstreams& upstreams) -> rt::Task<void> {
        // The list is replaced as a whole under the write guard, which is held until this
        // coroutine ends. The lambda captures nothing, so its frame depends only on the upstreams
        // reference, which outlives block_on.
        auto slot = co_await upstreams.upstream_list.write();
        *slot = std::make_shared<const std::vector<platform::records::SocketAddress>>(
            std::vector<platform::records::SocketAddress>{{ip("192.168.77.2"), 53}});
    };
    runtime.block_on(publish(host.runtime->dns_upstreams()));
    auto seen = start(true, true);
    ASSERT_TRUE(seen->request && seen->prepared);
    const auto& request = *seen->request;
    const auto& admission = seen->prepared->admission_host;
    // This is the host handed to the relay start. The checks below hold the admission answers, the
    // runtime context and the host-side records to this one object; with a second one, admissions
    // and records could disagree.
    ASSERT_TRUE(admission);

    ASSERT_TRUE(request.home_admission);
    const auto& answers = *request.home_admission;
    ASSERT_TRUE(answers.host && answers.host->network && answers.host->derive_policy);
    EXPECT_EQ(answers.host->context, admission);
    ASSERT_TRUE(answers.host_link);
    // Installed, but no binding file links the host to its account.
    EXPECT_EQ(answers.host_link->home_host_link_state(), admission::home_admission::kHostLinkNotLinked);
    EXPECT_TRUE(answers.recent_activity);
    // A client asking for the Home's internet gets the published resolver
    // as its fallback; strict DNS is confirmed by it.
    auto internet =
        answers.host->derive_policy(*host.config.home_host, home_helper::HomePolicyMode::HomeInternet, false);
    ASSERT_TRUE(internet) << errors::to_string(internet.error());
    EXPECT_EQ(internet->resolver,
              home_helper::HomeResolver(home_helper::FallbackResolvers{{{ip("192.168.77.2"), 53}}}));
    // The last argument asks for strict DNS. With it the policy carries the StrictResolver
    // alternative, where the call above, without it, gave the fallback list.
    auto strict = answers.host->derive_policy(*host.config.home_host, home_helper::HomePolicyMode::HomeOnly, true);
    ASSERT_TRUE(strict);
    const auto* resolver = std::get_if<home_helper::StrictResolver>(&strict->resolver);
    // get_if gives null when the policy holds another alternative, so this has to stop the test
    // before the dereference.
    ASSERT_NE(resolver, nullptr);
    EXPECT_TRUE(resolver->confirmed);

    const auto& context = request.context;
    EXPECT_EQ(context.home_runtime.host_admission, admission);
    ASSERT_TRUE(context.home_runtime.pairing);
    EXPECT_EQ(context.home_runtime.pairing->host, host.pairing_host);
    EXPECT_TRUE(context.home_runtime.pairing->link);
    ASSERT_TRUE(context.home_runtime.host_side);
    EXPECT_EQ(context.home_runtime.host_side->parts.records.admission, admission);
    // The host runs its Home directory, and its acceptances say so.
    EXPECT_TRUE(context.home_directory);
    EXPECT_TRUE(answers.directory_available);
    EXPECT_TRUE(telemetry::status_hub_runtime_flag(*seen->request->hub)) << "the host shares files";

    ASSERT_TRUE(context.host_reporting);
    EXPECT_EQ(context.host_reporting->display_name, "Den host");
    EXPECT_EQ(context.host_reporting->host_id, host.host_id);
    EXPECT_EQ(context.host_reporting->issuer, "korvane-host:" + host.host_identity);
    EXPECT_EQ(*context.host_reporting->base_address, "https://accounts.test");
    EXPECT_EQ(context.host_reporting->registry, host.registry);
    EXPECT_EQ(context.host_report_answers, handles.answers) << "the program's channel, kept across runs";

    // The host context lives for the service run; its end takes it away.
    EXPECT_TRUE(home_runtime::home_enrollment_context(*host.runtime));
    // The record still holds the request, so the host side did not end with the run and is ended
    // here. The link object stays usable afterwards, but its answer moves from not linked to
    // pending.
    context.home_runtime.host_side->end();
    EXPECT_FALSE(home_runtime::home_enrollment_context(*host.runtime));
    EXPECT_EQ(answers.host_link->home_host_link_state(), admission::home_admission::kHostLinkPending);
}

TEST_F(WindowHomeHost, HostReportingNeedsBothTheHostSectionAndTheProgramsHandles) {
    struct Case {
        bool section;
        bool handles;
        bool reports;
    };
    // The first row has both parts and reports; each other row lacks one. The report data and the
    // answer channel must appear or be absent together.
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        auto seen = start(c.section, c.handles);
        ASSERT_TRUE(seen->request);
        const auto& context = seen->request->context;
        EXPECT_EQ(context.host_reporting.has_value(), c.reports) << c.section << c.handles;
        EXPECT_EQ(static_cast<bool>(context.host_report_answers), c.reports) << c.section << c.handles;
        // Served as a Home host either way.
        EXPECT_TRUE(seen->request->home_admission) << c.section << c.handles;
        EXPECT_TRUE(context.home_runtime.pairing) << c.section << c.handles;
    }
}

// Neither the Home policy nor a Home runtime is given, but the reporting handles are. They must
// not be enough to turn on host reporting, and the relay start must still happen once.
TEST_F(WindowHomeHost, AGatewayWithoutAHomeRuntimeIsNoHomeHost) {
    auto seen = std::make_shared<Seen>();
    config::AppConfig config = host.config;
    config.home_host.reset();
    config.kor_vane.reset();
    auto run = stand_in_run(seen, config);
    run.host_reporting = handles;
    auto done = runtime.block_on(run_window_gateway_service(std::move(run)));
    ASSERT_TRUE(done && *done);
    ASSERT_TRUE(seen->request);
    EXPECT_FALSE(seen->request->home_admission);
    EXPECT_FALSE(seen->request->context.home_runtime.pairing);
    EXPECT_FALSE(seen->request->context.host_reporting);
    EXPECT_EQ(seen->mesh_starts, 1);
}

}  // namespace
}  // namespace korvane::mesh_vpn::gateway::window_service
