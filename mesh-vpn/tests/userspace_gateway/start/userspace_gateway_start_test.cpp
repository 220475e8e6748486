// The gateway start: what it derives from the host's memory and the
// configuration, the order of its refusals and what each leaves behind,
// the gateway run's end when the stack side goes, and the service run it
// hands the gateway to (the relay network side and the attached service
// are stand-ins here; the service's own tests run them for real).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/service/attached/packet_device.hpp"
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/ip_values.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
using test_support::ip;

// Unsigned and 64 bits wide, because 100 * kGiB in the sizing test is far past what 32 bits hold.
constexpr std::uint64_t kGiB = 1ull << 30;

// Builds the host functions the start calls, with fixed answers, so results do not depend on the
// machine running the tests. The lambdas own what they use, since they outlive this call.
UserspaceGatewayHost host_with_memory(std::uint64_t memory) {
    UserspaceGatewayHost host;
    // The byte count goes through the real home_budget derivation, so sizing tests cover that step
    // too. Zero is the input for which preparation must report that it has no memory figure.
    host.memory = [memory] { return home_budget::forwarding_memory_for(memory); };
    // Overrides only: no file is read.
    host.dns_servers = [](std::span<const platform::records::IpAddress> overrides) {
        return gateway::load_system_dns_servers(overrides, "/nonexistent/resolv.conf", gateway::PublicResolvers{});
    };
    host.ipv6_probe = [] { return false; };
    host.clock = rt::system_clock();
    return host;
}

// Each call makes a new, separate context. A test that compares contexts by pointer has to keep
// the one it passed in rather than call this again.
admission::AdmissionContextPtr host_admission() {
    config::AppConfig config;
    config.mode = config::VpnMode::gateway;
    auto clock = rt::system_clock();
    return admission::new_admission_context(config, false, admission::password_access::new_password_protection(clock),
                                            clock);
}

// The rendered text carries the error's category, so expected strings in these tests begin with
// "service state error: ".
std::string text_of(const ServiceError& error) {
    return errors::to_string(error);
}

// The destructor body runs before the members are destroyed, and members go in reverse order: the
// token is cancelled first, and the runtime goes last. Work still waiting on the token is thus
// told to stop before its runtime is torn down.
class UserspaceGatewayStart : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "gateway-start-test")};
    rt::CancellationToken shutdown;
    // A failed ASSERT returns from the test body before its own shutdown.cancel(), which would
    // leave a spawned service run waiting. This cancel releases it.
    ~UserspaceGatewayStart() override { shutdown.cancel(); }

    // Runs one preparation to its end on the fixture's runtime. The copy of `shutdown` in the
    // inputs shares its cancellation with the fixture's token, which is how a test can end a
    // prepared gateway.
    std::expected<PreparedUserspaceGateway, ServiceError> prepare(std::uint64_t memory, std::uint16_t mtu,
                                                                  std::vector<platform::records::IpAddress> dns = {
                                                                      ip("192.0.2.53")}) {
        // Initialised by position, so the values must stay in the order in which
        // UserspaceGatewayInputs declares its members.
        UserspaceGatewayInputs inputs{
            mtu, std::move(dns), host_admission(), shutdown, telemetry::new_status_hub(), host_with_memory(memory)};
        // The result has two layers: the outer one says whether the task was joined, the inner one
        // whether the preparation succeeded. Callers see a single layer, with a failed join turned
        // into a ServiceError.
        auto done = runtime.block_on(prepare_userspace_gateway(std::move(inputs)));
        EXPECT_TRUE(done);
        if (!done) return std::unexpected(ServiceError{ServiceError::State{"join failed"}});
        std::expected<PreparedUserspaceGateway, ServiceError> result = std::move(*done);
        return result;
    }
};

// The connection ceiling, the stack's socket limit and the queue capacity follow from memory, the
// two MTU figures follow from the configuration, and the buffer sizes stay the same in both cases.
TEST_F(UserspaceGatewayStart, StackIsSizedFromTheHostsMemoryAndTheConfiguredMtu) {
    struct Case {
        std::uint64_t memory;
        std::uint16_t mtu;
        std::uint64_t ceiling;
        std::size_t tcp_queue;
    };
    // The ceiling grows with memory: 19,022 / 50 is 380.44, which fits a proportional share
    // rounded down to 380 at 2 GiB. The queue capacity fits the smaller of the ceiling and 512, so
    // the first case gives 380 and the second stops at 512.
    for (const Case& c : {Case{2 * kGiB, 1500, 380, 380}, Case{100 * kGiB, 1280, 19'022, 512}}) {
        auto prepared = prepare(c.memory, c.mtu);
        ASSERT_TRUE(prepared) << text_of(prepared.error());
        const auto& settings = prepared->stack_settings;
        EXPECT_EQ(prepared->memory.tcp_connection_limit, c.ceiling);
        EXPECT_EQ(settings.tcp_socket_limit, c.ceiling);
        EXPECT_EQ(settings.tcp_queue_capacity, c.tcp_queue);
        EXPECT_EQ(settings.mtu, c.mtu);
        EXPECT_EQ(settings.stack_queue_capacity, 512u);
        EXPECT_EQ(settings.tcp_socket_rx_buffer, 393'216u);
        EXPECT_EQ(settings.tcp_socket_tx_buffer, 819'200u);
        EXPECT_TRUE(settings.udp_enabled && settings.tcp_enabled && !settings.icmp_enabled);
        // The MTU has to reach the stack settings and the Home forwarders alike; a change that
        // updates just one of them fails here.
        EXPECT_EQ(prepared->gateway->home_forwarders->mtu(), c.mtu);
    }
}

TEST_F(UserspaceGatewayStart, DnsServersKeepTheirOrder) {
    auto prepared = prepare(2 * kGiB, 1500, {ip("192.0.2.53"), ip("2001:db8::53")});
    ASSERT_TRUE(prepared);
    // Vectors compare element by element, so a swapped pair fails as surely as a lost server.
    EXPECT_EQ(prepared->dns_servers, (std::vector{ip("192.0.2.53"), ip("2001:db8::53")}));
}

// Each case spoils one input and keeps the other valid, so the refusal can come from one cause
// only. An empty `error` means the expected text is taken from the DNS loader itself.
TEST_F(UserspaceGatewayStart, PreparationRefusalsStartNothing) {
    struct Case {
        const char* name;
        std::uint64_t memory;
        std::vector<platform::records::IpAddress> dns;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no memory figure",
         0,
         {ip("192.0.2.53")},
         "service state error: cannot determine memory available for userspace forwarding"},
        {"unusable DNS server", 2 * kGiB, {ip("224.0.0.1")}, ""},
    };
    for (const Case& c : cases) {
        auto prepared = prepare(c.memory, 1500, c.dns);
        ASSERT_FALSE(prepared) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(text_of(prepared.error()), c.error) << c.name;
        } else {
            // The server list's own refusal, unchanged.
            auto direct =
                gateway::load_system_dns_servers(c.dns, "/nonexistent/resolv.conf", gateway::PublicResolvers{});
            // Reading error() of a result that holds a value is undefined, so the direct call must
            // be shown to fail before the texts are compared.
            ASSERT_FALSE(direct) << c.name;
            EXPECT_EQ(text_of(prepared.error()), text_of(direct.error())) << c.name;
        }
    }
    // A refused preparation reports its error and leaves the caller's token alone, since other
    // work may hang on it.
    EXPECT_FALSE(shutdown.is_cancelled());
}

// Both halves drop the gateway and differ in whether shutdown came first. After a shutdown the run
// ends without an error; without one, the loss of the stack is recorded as the reason.
TEST_F(UserspaceGatewayStart, LosingTheStackEndsTheGatewayRunButShutdownDoesNot) {
    {
        auto prepared = prepare(2 * kGiB, 1500);
        ASSERT_TRUE(prepared);
        // A shared hold on the run's end, so it can still be read once the gateway record is gone.
        auto run_end = prepared->run_end;
        shutdown.cancel();
        // The wait comes before the gateway is dropped: the run must already have ended through
        // shutdown, so that the stack's disappearance afterwards adds no error.
        ASSERT_TRUE(runtime.block_on(run_end->token().cancelled()));
        prepared->gateway.reset();
        EXPECT_FALSE(run_end->error());
    }
    // A cancelled token stays cancelled, so the second half needs a fresh one. Preparing with the
    // old token would end the run at once and hide what is tested.
    shutdown = rt::CancellationToken();
    // The stack goes (its port dropped with the record) while the gateway
    // should run: its UDP side and TCP runner end, and the first of them
    // ends the run.
    auto prepared = prepare(2 * kGiB, 1500);
    ASSERT_TRUE(prepared);
    auto run_end = prepared->run_end;
    prepared->gateway.reset();
    ASSERT_TRUE(runtime.block_on(run_end->token().cancelled()));
    ASSERT_TRUE(run_end->error());
    const std::string ended = text_of(*run_end->error());
    // Which side ends first depends on scheduling, so either text is right. The TCP text is
    // matched by its beginning only, leaving room for detail after it.
    EXPECT_TRUE(ended == "service state error: userspace UDP forwarding stopped" ||
                ended.starts_with("service state error: userspace TCP/IP stack stopped"))
        << ended;
    // Cancellation passes from the shutdown token to the run, not back: a run that fails by itself
    // must not cancel its caller's token.
    EXPECT_FALSE(shutdown.is_cancelled());
}

// The service start with stand-ins for the relay network and the service.
struct StartRecord {
    // These fields have no lock. The tests read them after block_on, after a join or after
    // `running` is fulfilled, which puts the writes before the reads.
    int mesh_starts = 0;
    int mesh_stops = 0;
    int service_runs = 0;
    std::optional<service::MeshServiceRequest> mesh;
    // Keeps the whole request, and with it the packet device, so a test can go on using the device
    // while the service run waits.
    std::optional<service::attached::AttachedServiceRequest> run;
    // Can be fulfilled once only; a second set_value throws, so a record serves a single service
    // run.
    std::promise<void> running;
    std::shared_ptr<home_forwarder::HomeForwarderRegistry> prepared_in;
};

// The parameters are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once the caller has returned.
rt::Task<std::expected<service::PreparedMeshService, ServiceError>> stand_in_mesh_start(
    std::shared_ptr<StartRecord> record, std::string ipv4, service::MeshServiceRequest mesh) {
    ++record->mesh_starts;
    record->mesh = mesh;
    service::PreparedMeshService prepared;
    // Admission host and role come back as they were sent. The IPv4 address is the part a test
    // varies, to make the start accept or refuse the prepared network.
    prepared.admission_host = mesh.admission_host;
    prepared.gateway_role = mesh.gateway_role;
    prepared.gateway_ipv4 = ip(ipv4);
    prepared.gateway_ipv6 = ip("fd77:a4c1:5e29::1");
    co_return prepared;
}

rt::Task<std::expected<void, ServiceError>> stand_in_preparation() {
    co_return std::expected<void, ServiceError>{};
}

rt::Task<void> stand_in_mesh_stop(std::shared_ptr<StartRecord> record) {
    ++record->mesh_stops;
    co_return;
}

rt::Task<std::expected<void, ServiceError>> stand_in_service(std::shared_ptr<StartRecord> record,
                                                             service::attached::AttachedServiceRequest run) {
    ++record->service_runs;
    // Copied before `run` is moved into the record, because the token is still awaited afterwards.
    auto stop = run.stop;
    record->run.emplace(std::move(run));
    // Set after the request is stored, so a test woken by the promise finds record->run filled.
    record->running.set_value();
    co_await stop.cancelled();
    co_return std::expected<void, ServiceError>{};
}

// `request` with stand-ins for the host, the relay network side, the
// service and the Home admission operation, all recording into `record`.
UserspaceGatewayServiceRequest with_stand_ins(UserspaceGatewayServiceRequest request,
                                              const std::shared_ptr<StartRecord>& record, const char* tunnel_ipv4) {
    request.host = host_with_memory(2 * kGiB);
    // The closure owns a string, so it does not rely on the caller's character pointer.
    const std::string ipv4 = tunnel_ipv4;
    // A plain lambda that calls a coroutine function, not a coroutine itself: the captures are
    // copied into the task's frame, so the task does not depend on the closure staying alive.
    request.start_mesh = [record, ipv4](service::MeshServiceRequest mesh) {
        return stand_in_mesh_start(record, ipv4, std::move(mesh));
    };
    request.stop_mesh = [record](std::shared_ptr<mesh::MeshEngine>) { return stand_in_mesh_stop(record); };
    request.run_service = [record](service::attached::AttachedServiceRequest run) {
        return stand_in_service(record, std::move(run));
    };
    // The device the record keeps holds this preparation: a weak hold, so
    // the two do not keep each other alive.
    request.prepare_home_admission = [weak = std::weak_ptr<StartRecord>(record)](
                                         std::shared_ptr<home_forwarder::HomeForwarderRegistry> registry,
                                         admission::AdmissionEntryPtr) {
        // If the record is already gone, the registry is simply not noted and the preparation
        // still succeeds.
        if (auto held = weak.lock()) held->prepared_in = std::move(registry);
        return stand_in_preparation();
    };
    return request;
}

UserspaceGatewayServiceRequest service_request(const std::shared_ptr<StartRecord>& record, config::VpnMode mode,
                                               const char* tunnel_ipv4, rt::CancellationToken shutdown,
                                               std::shared_ptr<telemetry::StatusHub> hub) {
    UserspaceGatewayServiceRequest request;
    request.mesh.config.mode = mode;
    // Unlike the 1500 used for direct preparation, so the service context's MTU can be recognised
    // as the configured one.
    request.mesh.config.mtu = 1400;
    request.mesh.config.dns_servers = {ip("192.0.2.53")};
    request.mesh.admission_host = host_admission();
    request.shutdown = std::move(shutdown);
    request.hub = std::move(hub);
    return with_stand_ins(std::move(request), record, tunnel_ipv4);
}

// The counts show how far each start got. Client mode is refused before the relay network is
// touched (0 starts, 0 stops). A wrong tunnel address is known only after that network has
// started, so its one start must be matched by one stop.
TEST_F(UserspaceGatewayStart, ServiceStartRefusesClientModeAndForeignTunnelAddresses) {
    struct Case {
        const char* name;
        config::VpnMode mode;
        const char* tunnel_ipv4;
        int mesh_starts;
        int mesh_stops;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"client mode", config::VpnMode::client, "10.77.0.1", 0, 0,
         "service state error: userspace gateway service requires VPN host mode"},
        {"foreign tunnel address", config::VpnMode::gateway, "10.77.0.2", 1, 1,
         "service state error: userspace gateway received invalid tunnel addresses"},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<StartRecord>();
        auto hub = telemetry::new_status_hub();
        auto done = runtime.block_on(
            start_userspace_gateway_service(service_request(record, c.mode, c.tunnel_ipv4, shutdown, hub)));
        ASSERT_TRUE(done && !*done) << c.name;
        EXPECT_EQ(text_of(done->error()), c.error) << c.name;
        EXPECT_EQ(record->mesh_starts, c.mesh_starts) << c.name;
        EXPECT_EQ(record->mesh_stops, c.mesh_stops) << c.name;
        EXPECT_EQ(record->service_runs, 0) << c.name;
        // A refused start must not leave the hub saying that the gateway is starting.
        EXPECT_NE(telemetry::read_status_snapshot(*hub).status_text, kStartingGatewayText) << c.name;
    }
}

TEST_F(UserspaceGatewayStart, ServiceRunsWithTheGatewayAsItsPacketDeviceUntilShutdown) {
    auto record = std::make_shared<StartRecord>();
    auto hub = telemetry::new_status_hub();
    // Spawned rather than blocked on, because the start does not return until the service run
    // ends, and the test inspects the run meanwhile.
    auto running = runtime.spawn(
        start_userspace_gateway_service(service_request(record, config::VpnMode::gateway, "10.77.0.1", shutdown, hub)));
    // The service stand-in holds the run until its stop token fires.
    record->running.get_future().wait();
    ASSERT_TRUE(record->run);
    const auto snapshot = telemetry::read_status_snapshot(*hub);
    EXPECT_EQ(snapshot.phase, 1);
    EXPECT_EQ(snapshot.status_text, kStartingGatewayText);
    const auto& run = *record->run;
    ASSERT_TRUE(run.device);
    EXPECT_EQ(run.device->kind(), service::attached::PacketDeviceKind::UserspaceGateway);
    EXPECT_TRUE(run.device->retires_home_admissions());
    EXPECT_TRUE(std::holds_alternative<service::ingress::GatewaySourceIngress>(run.device->ingress_source({})));
    EXPECT_TRUE(run.context.settings.gateway_role);
    EXPECT_EQ(run.context.settings.mtu, 1400);
    EXPECT_TRUE(run.context.home_budget);
    EXPECT_TRUE(run.context.tunnel_policy) << "the gateway host's own";
    EXPECT_FALSE(run.context.home_runtime.host_admission) << "without Home host sections: a classic gateway";
    // Its clients' connection requests are answered in the service loop,
    // over the host admission context, the engine and the service's hub.
    ASSERT_TRUE(run.context.loop.classic);
    // Compares pointers: the loop must answer from the very context the relay side was given, not
    // from an equal one.
    EXPECT_EQ(run.context.loop.classic->context, record->mesh->admission_host);
    EXPECT_TRUE(run.context.loop.classic->reply);
    EXPECT_EQ(run.context.loop.classic->hub, hub);
    EXPECT_FALSE(run.stop.is_cancelled());
    // A Home admission is prepared in the gateway's own registry.
    auto entry = test_support::admit_classic_client(*host_admission(), 1);
    // The entry comes from a separate context, which does not matter here: the fake operation
    // ignores it and notes just the registry.
    auto prepared = runtime.block_on(run.device->prepare_home_admission(entry));
    ASSERT_TRUE(prepared && *prepared);
    auto* device = dynamic_cast<service::attached::UserspaceGatewayDevice*>(run.device.get());
    ASSERT_TRUE(device);
    EXPECT_EQ(record->prepared_in, device->parts().registry);
    // Two null pointers would also compare equal, so the registry is checked to exist as well.
    EXPECT_TRUE(record->prepared_in);

    shutdown.cancel();
    auto done = runtime.block_on(running.join());
    // Three layers: block_on, the join of the spawned task, and the service's own result.
    ASSERT_TRUE(done && *done && **done);
    // Once the service has taken over, the start does not call stop_mesh itself, unlike in the
    // refused start with a foreign address.
    EXPECT_EQ(record->mesh_stops, 0);
}

TEST_F(UserspaceGatewayStart, HomeHostSectionsMakeAHomeHostWithTheGatewaysOwnAdmissionOperation) {
    auto record = std::make_shared<StartRecord>();
    auto request =
        service_request(record, config::VpnMode::gateway, "10.77.0.1", shutdown, telemetry::new_status_hub());
    // Having this section at all, even with default values, is what makes the run a Home host.
    request.mesh.config.home_host = home::HostHomePolicy{};
    // With no operation supplied, the start has to provide the gateway's own, which the error text
    // below proves was called.
    request.prepare_home_admission = nullptr;
    // Kept before the request is moved from, for the pointer comparison below.
    const auto admission = request.mesh.admission_host;
    auto running = runtime.spawn(start_userspace_gateway_service(std::move(request)));
    record->running.get_future().wait();
    ASSERT_TRUE(record->run);
    const auto& run = *record->run;
    EXPECT_EQ(run.context.home_runtime.host_admission, admission);
    // A Home host admits no classic clients but refuses them through the
    // classic reply, rather than leaving them unanswered.
    ASSERT_TRUE(run.context.loop.classic);
    EXPECT_TRUE(run.context.loop.classic->reply);
    // The gateway's own operation: a classic entry has no Home lease to
    // forward, and nothing is registered.
    auto entry = test_support::admit_classic_client(*admission, 1);
    auto prepared = runtime.block_on(run.device->prepare_home_admission(entry));
    ASSERT_TRUE(prepared && !*prepared);
    EXPECT_EQ(text_of(prepared->error()), "service state error: Home lease has no authorization");
    auto* device = dynamic_cast<service::attached::UserspaceGatewayDevice*>(run.device.get());
    ASSERT_TRUE(device);
    // The refusal comes with no trace in the registry, so a failed admission leaves nothing to
    // clean up.
    EXPECT_EQ(device->parts().registry->size(), 0u);

    shutdown.cancel();
    auto done = runtime.block_on(running.join());
    ASSERT_TRUE(done && *done && **done);
}

// The request a VPN host's run makes: a classic gateway's admission host is
// started from its configuration, with the gateway password, and the relay
// network side gets the run's seeds, identity file, hub and token.
TEST_F(UserspaceGatewayStart, TheRunsRequestStartsAClassicGatewayWithItsPassword) {
    config::AppConfig config;
    config.mode = config::VpnMode::gateway;
    config.mtu = 1400;
    config.dns_servers = {ip("192.0.2.53")};
    config.identity_path = "/var/lib/korvane-host/gateway.key";
    config.password_required = true;
    config.gateway_password = config::SecretText("correct horse battery staple");
    auto hub = telemetry::new_status_hub();
    UserspaceGatewayServiceRequest request =
        userspace_gateway_request(UserspaceGatewayRun{config, {"relay.test:443"}, shutdown, hub, nullptr});
    EXPECT_FALSE(request.mesh.admission_host) << "started by the start, not the builder";
    EXPECT_TRUE(request.mesh.home_admission_step);
    EXPECT_EQ(request.hub, hub);

    auto record = std::make_shared<StartRecord>();
    // The fakes go on top of the built request and replace only the host, the relay and service
    // functions and the admission operation. Configuration, token and hub are still those the
    // builder set.
    auto running =
        runtime.spawn(start_userspace_gateway_service(with_stand_ins(std::move(request), record, "10.77.0.1")));
    record->running.get_future().wait();
    ASSERT_TRUE(record->mesh && record->run);
    const service::MeshServiceRequest& mesh = *record->mesh;
    EXPECT_TRUE(mesh.gateway_role);
    EXPECT_EQ(mesh.identity_path, config.identity_path);
    EXPECT_EQ(mesh.seed_relays, (std::vector<std::string>{"relay.test:443"}));
    EXPECT_EQ(mesh.status_hub, hub);
    EXPECT_TRUE(mesh.home_admission_step);
    ASSERT_TRUE(mesh.admission_host);
    EXPECT_TRUE(mesh.admission_host->classic());
    // The request had no admission host, so a verifier here shows that the start created the
    // context from the configuration and carried the password into it.
    EXPECT_TRUE(admission::password_access::has_password_verifier(*mesh.admission_host->protection()))
        << "the gateway password guards the classic admission";
    ASSERT_TRUE(record->run->context.loop.classic);
    EXPECT_EQ(record->run->context.loop.classic->context, mesh.admission_host);
    // Checked before and after the cancel: the first check rules out a token that was cancelled
    // from the outset, which would satisfy the second one by itself.
    EXPECT_FALSE(mesh.startup.is_cancelled());

    shutdown.cancel();
    EXPECT_TRUE(mesh.startup.is_cancelled()) << "the run's token ends the relay network's startup";
    auto done = runtime.block_on(running.join());
    ASSERT_TRUE(done && *done && **done);
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
