// The network preflight of a Home host against the kernel in a namespace
// made for each test (veth links of fixed hardware addresses, addresses
// added while it waits), a real unbound as the home resolver, and a manual
// clock for its 60 s wait and its retry delays.
#include "mesh_vpn/home_runtime/preflight/network.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/co_assert.hpp"
#include "support/private_network.hpp"
#include "support/temp_folder.hpp"
#include "support/test_unbound.hpp"

namespace {

using namespace korvane::mesh_vpn::home_runtime::preflight;
using korvane::mesh_vpn::home::HardwareInterface;
using korvane::mesh_vpn::home::HostHomePolicy;
using korvane::mesh_vpn::home_runtime::HomeDnsUpstreams;
using korvane::mesh_vpn::home_setup::HomeSetupState;
using korvane::mesh_vpn::home_setup::ResolverSources;
using korvane::platform::records::parse_ip_address;
using korvane::platform::records::parse_ip_network;
using korvane::platform::records::SocketAddress;
using korvane::platform::records::to_string;
using korvane::test_support::in_private_network;
using korvane::test_support::ip;
using korvane::test_support::ip_batch;
using korvane::test_support::TempFolder;
namespace runtime = korvane::platform::runtime;
namespace telemetry = korvane::mesh_vpn::telemetry;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

// What the tests expect, outside the coroutine bodies (this compiler cannot
// keep an initializer list of strings in a coroutine frame).
const std::vector<std::string> kLateNetworkStatuses = {
    std::string(kCheckingStatus), std::string(kWaitingForNetworksStatus), std::string(kCheckingStatus)};
const std::vector<std::string> kUdpAndTcp = {"UdpAndTcp"};
const std::vector<std::string> kUdpOnly = {"UdpOnly"};
const std::vector<std::string> kSurveyedUpstreams = {"10.0.0.9:53", "192.168.7.1:53", "[fd00::53]:53"};
const std::vector<std::string> kStrictUpstreamOnly = {"192.168.7.1:53"};
const std::vector<runtime::Duration> kRetryDelays = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
const std::vector<std::string> kRetryDelayTexts = {"1s", "2s", "4s", "8s", "16s", "30s", "30s"};

HostHomePolicy home_policy(std::string resolver = "192.168.7.1") {
    HostHomePolicy policy;
    policy.display_name = "Home";
    policy.selected_interface = HardwareInterface{"kd0", kMac};
    policy.approved_networks.push_back(*parse_ip_network("192.168.7.0/24"));
    policy.strict_resolver = {*parse_ip_address(resolver), 53};
    return policy;
}

// kd0 (kMac, the Home interface, no address yet) and its peer kd9, which
// holds the home resolver's address 192.168.7.1.
void make_links() {
    ip_batch({"link add kd0 address 02:00:5e:10:00:01 type veth peer name kd9 address 02:00:5e:10:00:99",
              "link set dev kd0 addrgenmode none", "link set dev kd9 addrgenmode none", "link set kd0 up",
              "link set kd9 up", "addr add 192.168.7.1/24 dev kd9"});
}

// The Home interface's address, which connects the approved network.
void add_home_address() {
    ip({"addr", "add", "192.168.7.10/24", "dev", "kd0"});
}

std::unique_ptr<korvane::test_support::TestUnbound> start_resolver(bool tcp) {
    korvane::test_support::TestUnbound::Options options;
    options.address = "192.168.7.1";
    options.server_lines =
        std::string("  local-data: \"example.com. 300 IN A 192.0.2.80\"\n") + (tcp ? "" : "  do-tcp: no\n");
    std::string why;
    auto unbound = korvane::test_support::TestUnbound::start(options, why);
    if (!unbound) ADD_FAILURE() << why;
    return unbound;
}

TEST(NetworkPreflight, UpstreamListIsSortedUniqueAndLoopbackNeedsConsent) {
    const auto candidate = [](std::string address, bool loopback) {
        korvane::mesh_vpn::home_setup::ResolverCandidate out;
        out.address = {*parse_ip_address(address), 53};
        out.loopback = loopback;
        return out;
    };
    const std::vector surveyed = {candidate("fd00::53", false), candidate("192.168.7.1", false),
                                  candidate("127.0.0.53", true), candidate("10.0.0.9", false)};
    struct Row {
        std::string strict;
        bool consent;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"192.168.7.1", false, {"10.0.0.9:53", "192.168.7.1:53", "[fd00::53]:53"}},
        {"192.168.7.1", true, {"10.0.0.9:53", "127.0.0.53:53", "192.168.7.1:53", "[fd00::53]:53"}},
        {"fe80::1", false, {"10.0.0.9:53", "192.168.7.1:53", "[fd00::53]:53", "[fe80::1]:53"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.strict);
        auto strict = *parse_ip_address(row.strict);
        if (strict.is_v6()) {
            auto scoped = strict.to_v6();
            scoped.scope_id(3);  // dropped in the list
            strict = scoped;
        }
        std::vector<std::string> texts;
        for (const auto& address : build_upstream_list({strict, 5353}, surveyed, row.consent))
            texts.push_back(to_string(address));
        EXPECT_EQ(texts, row.expected);
    }
    EXPECT_EQ(next_retry_delay(16s), 30s);
    EXPECT_EQ(next_retry_delay(30s), 30s);
}

// Everything one preflight runs against, with every status text it set.
struct Rig {
    TempFolder folder;
    HomeSetupState setup;
    std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub(clock);
    HomeDnsUpstreams upstreams;
    korvane::platform::logging::TestSink logs;
    std::mutex mutex;
    std::vector<std::string> statuses;

    explicit Rig(std::string_view resolv_conf)
        : setup(ResolverSources{(folder.path() / "no-busctl").string(), folder.path() / "no-resolved",
                                folder.write("resolv.conf", resolv_conf)}) {
        telemetry::set_status_observer(*hub, [this] {
            const auto snapshot = telemetry::read_status_snapshot(*hub);
            std::lock_guard lock(mutex);
            if (statuses.empty() || statuses.back() != snapshot.status_text) statuses.push_back(snapshot.status_text);
        });
    }

    runtime::Task<PreflightResult> preflight(HostHomePolicy policy) {
        return run_network_preflight(std::move(policy), *hub, upstreams, {clock, &setup});
    }

    std::vector<std::string> status_texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out(statuses.begin() + 1, statuses.end());  // the observer's first call
        return out;
    }
    // The text now; every text the preflight sets has phase 1.
    std::string last_status() {
        const auto snapshot = telemetry::read_status_snapshot(*hub);
        EXPECT_TRUE(snapshot.phase == 1 || snapshot.status_text == telemetry::kInitialStatusText);
        return snapshot.status_text;
    }

    std::vector<std::string> retry_delays() const {
        std::vector<std::string> out;
        for (const auto& event : logs.events())
            if (event.message == "Home DNS resolver is not ready; startup will retry") {
                out.push_back(event.field("retry_after").value_or(""));
            }
        return out;
    }

    // The `transport` of each "answered its checks" event of the preflight.
    std::vector<std::string> transports() const {
        std::vector<std::string> out;
        for (const auto& event : logs.events()) {
            if (event.target == kPreflightLogTarget && event.message == "Home DNS resolver answered its checks") {
                out.push_back(event.field("transport").value_or(""));
            }
        }
        return out;
    }

    runtime::Task<std::optional<SocketAddress>> tcp_upstream() { co_return *co_await upstreams.tcp_upstream.read(); }
    runtime::Task<std::vector<std::string>> upstream_list() {
        std::vector<std::string> out;
        const std::shared_ptr<const std::vector<SocketAddress>> list = *co_await upstreams.upstream_list.read();
        for (const auto& address : *list)
            out.push_back(to_string(address));
        co_return out;
    }
};

// Yields until `condition` holds or 20 s of wall time passed.
runtime::Task<bool> eventually(std::function<bool()> condition) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) co_return false;
        co_await runtime::yield_now();
        std::this_thread::sleep_for(1ms);
    }
    co_return true;
}

template <class F>
void in_namespace(F body) {
    const auto unavailable = in_private_network([&] {
        make_links();
        runtime::Runtime rt(runtime::Runtime::multi_thread(2, "preflight-test"));
        const auto outcome = rt.block_on(body());
        ASSERT_TRUE(outcome) << outcome.error();
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// The approved network comes up 10 s after the start: the wait ends, the
// resolver answers over both transports and both slots are filled, the
// strict resolver once although the survey found it too.
TEST(KernelPeerNetworkPreflight, ApprovedNetworkUpLateThenPublishes) {
    in_namespace([]() -> runtime::Task<void> {
        const auto resolver = start_resolver(true);
        if (!resolver) co_return;
        Rig rig("nameserver 192.168.7.1\nnameserver 10.0.0.9\nnameserver fd00::53\n");
        auto preflight = runtime::spawn(rig.preflight(home_policy()));
        EXPECT_TRUE(co_await eventually(
            [&] { return rig.last_status() == kWaitingForNetworksStatus && rig.clock->sleepers() == 1; }));
        rig.clock->advance(10s);
        add_home_address();
        const auto result = co_await preflight.join();
        CO_ASSERT_TRUE(result);
        EXPECT_TRUE(result->has_value()) << result->error();
        EXPECT_EQ(rig.status_texts(), kLateNetworkStatuses);
        EXPECT_EQ(rig.transports(), kUdpAndTcp);
        const auto tcp = co_await rig.tcp_upstream();
        CO_ASSERT_TRUE(tcp.has_value());
        EXPECT_EQ(to_string(*tcp), std::string("192.168.7.1:53"));
        EXPECT_EQ(co_await rig.upstream_list(), kSurveyedUpstreams);
    });
}

TEST(KernelPeerNetworkPreflight, ApprovedNetworkNeverUpFailsAtSixtySeconds) {
    in_namespace([]() -> runtime::Task<void> {
        Rig rig("");
        auto preflight = runtime::spawn(rig.preflight(home_policy()));
        EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
        rig.clock->advance(59s);
        for (int i = 0; i < 100; ++i)
            co_await runtime::yield_now();
        EXPECT_FALSE(preflight.is_finished());
        rig.clock->advance(1s);
        const auto result = co_await preflight.join();
        CO_ASSERT_TRUE(result);
        CO_ASSERT_TRUE(!(result->has_value()));
        EXPECT_EQ(result->error(),
                  std::string("The approved home networks did not all connect in time; review the home network"));
        EXPECT_EQ(rig.last_status(), kWaitingForNetworksStatus);
        EXPECT_FALSE((co_await rig.tcp_upstream()).has_value());
        EXPECT_TRUE((co_await rig.upstream_list()).empty());
    });
}

// Nothing listens on the resolver's port: every probe fails at once and the
// preflight retries after 1, 2, 4, 8, 16, 30 and 30 s until it is cancelled,
// publishing nothing.
TEST(KernelPeerNetworkPreflight, UnansweredResolverRetriesUntilCancelled) {
    in_namespace([]() -> runtime::Task<void> {
        add_home_address();
        Rig rig("");
        runtime::CancellationToken token;
        auto preflight = runtime::spawn(preflight_with_cancellation(token, rig.preflight(home_policy())));
        std::vector<runtime::Duration> slept;
        for (std::size_t retry = 1; retry <= 7; ++retry) {
            EXPECT_TRUE(co_await eventually(
                [&] { return rig.retry_delays().size() == retry && rig.clock->next_wake().has_value(); }));
            const auto wake = *rig.clock->next_wake();
            slept.push_back(wake - rig.clock->now());
            rig.clock->advance(wake - rig.clock->now());
        }
        EXPECT_EQ(slept, kRetryDelays);
        EXPECT_EQ(rig.retry_delays(), kRetryDelayTexts);
        EXPECT_EQ(rig.last_status(), kWaitingForResolverStatus);
        token.cancel();
        const auto result = co_await preflight.join();
        CO_ASSERT_TRUE(result);
        EXPECT_FALSE(result->has_value());
        EXPECT_FALSE((co_await rig.tcp_upstream()).has_value());
        EXPECT_TRUE((co_await rig.upstream_list()).empty());
    });
}

// A resolver without TCP: "UdpOnly", the TCP slot left empty, the list
// filled without the surveyed loopback resolver the policy did not accept.
TEST(KernelPeerNetworkPreflight, UdpOnlyResolverLeavesTheTcpSlotEmpty) {
    in_namespace([]() -> runtime::Task<void> {
        add_home_address();
        const auto resolver = start_resolver(false);
        if (!resolver) co_return;
        Rig rig("nameserver 192.168.7.1\nnameserver 127.0.0.53\n");
        auto preflight = rig.preflight(home_policy());
        const auto result = co_await std::move(preflight);
        EXPECT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(rig.transports(), kUdpOnly);
        EXPECT_FALSE((co_await rig.tcp_upstream()).has_value());
        EXPECT_EQ(co_await rig.upstream_list(), kStrictUpstreamOnly);
    });
}

struct FaultRow {
    HostHomePolicy policy;
    std::string text;
};

std::vector<FaultRow> fault_rows() {
    HostHomePolicy absent = home_policy();
    absent.selected_interface = HardwareInterface{"kd5", kMac};
    HostHomePolicy wider = home_policy();
    wider.approved_networks = {*parse_ip_network("192.168.7.0/25")};
    return {
        // The policy check of every survey refuses a loopback resolver
        // without consent before the probe would.
        {home_policy("127.0.0.53"),
         "Home network needs review: Home policy is invalid: Home resolver address requires explicit valid scope"},
        {absent, "Home network needs review: the selected interface is absent or no longer eligible"},
        {wider, "Home network needs review: the selected interface connected networks changed"},
    };
}

// Faults that end the preflight at once with their review text.
TEST(KernelPeerNetworkPreflight, ConfigurationFaultsFailAtOnce) {
    in_namespace([]() -> runtime::Task<void> {
        add_home_address();
        const std::vector<FaultRow> rows = fault_rows();
        // No SCOPED_TRACE: the body may resume on another worker thread.
        for (const auto& row : rows) {
            Rig rig("");
            auto preflight = rig.preflight(row.policy);
            const auto result = co_await std::move(preflight);
            CO_ASSERT_TRUE(!(result.has_value()));
            EXPECT_EQ(result.error(), row.text);
            EXPECT_TRUE((co_await rig.upstream_list()).empty()) << row.text;
        }
    });
}

}  // namespace
