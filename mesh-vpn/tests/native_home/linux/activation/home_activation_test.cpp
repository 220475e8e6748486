// Preflight, activation, rollback and teardown of Home connections in an
// isolated host, through the library: the stand-in resolvectl overlaid on
// /usr/bin (where the route guardian's recovery finds it too) with knob
// files that fail single calls, a stand-in resolver watch that only prints
// busctl's banner, and the guardian stand-in running the service's guardian
// mode. Each case compares the kernel with its first dumps.
#include "mesh_vpn/native_home/linux/activation/home_activation.hpp"

#include <net/if.h>
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mesh_vpn/home_helper/linux/native_home_backend.hpp"
#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/native_home/linux/route_socket.hpp"
#include "native_home/linux/policy_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/isolated_host.hpp"
#include "support/system_overlays.hpp"

namespace korvane::mesh_vpn::native_home::linux::activation {
namespace {

namespace fs = std::filesystem;
using errors::ServiceError;
using platform::runtime::Runtime;

const fs::path kKnobs = "/usr/bin";
const fs::path kMonitorStandIn = "/run/resolver-watch-stand-in";

using Activated = std::expected<std::unique_ptr<HomeActivationState>, ServiceError>;

std::string dumps() {
    return test::kernel_dumps() + test_support::ip(std::vector<std::string>{"-j", "link"}) +
           test_support::ip(std::vector<std::string>{"-j", "addr"}) +
           test_support::run_program("/usr/sbin/nft", {"-j", "list", "ruleset"}, {}).out;
}

bool journal_recorded() {
    if (!fs::exists(kPolicyJournalFolder)) return false;
    for (const auto& entry : fs::directory_iterator(kPolicyJournalFolder))
        if (entry.path().extension() == ".fb") return true;
    return false;
}

home_helper::protocol::HomeActivation internet_activation() {
    auto activation = test_support::home_internet();
    activation.relays = test_support::ips({"203.0.113.5"});
    return activation;
}

// The service's tools with the stand-ins.
struct Harness {
    Harness() {
        test_support::overlay_system_files();
        test_support::write_file(kMonitorStandIn,
                                 "#!/bin/sh\necho 'Monitoring bus message stream.' >&2\nexec sleep 600\n",
                                 fs::perms::owner_all);
        fs::create_directories(fs::path(kPolicyJournalFolder).parent_path());
        tools.monitor.program = kMonitorStandIn.string();
        tools.guardian_program = KORVANE_GUARDIAN_STAND_IN;
    }

    Activated activate(const home_helper::protocol::HomeActivation& activation) {
        auto preflight = runtime.block_on(preflight_home_policy("korvane0", std::string(kPolicyJournalFolder), tools));
        EXPECT_TRUE(preflight && *preflight) << (preflight && !*preflight ? errors::to_string(preflight->error()) : "");
        if (!preflight || !*preflight) return std::unexpected(ServiceError{ServiceError::State{"no preflight"}});
        auto activated = runtime.block_on(activate_home_policy(std::move(**preflight), activation, "korvane0", tools));
        if (!activated) return std::unexpected(ServiceError{ServiceError::State{"the activation's task failed"}});
        return std::move(*activated);
    }

    routes::Result tear_down(HomeActivationState& state) {
        auto ended = runtime.block_on(routes::tear_down_home_connection(state.connection, tools));
        if (!ended) return std::unexpected(ServiceError{ServiceError::State{"the teardown's task failed"}});
        return std::move(*ended);
    }

    routes::HomeNetworkTools tools = home_helper::linux::system_home_network_tools();
    Runtime runtime{Runtime::multi_thread(2, "activation-test")};
};

std::string text_of(const Activated& activated) {
    return activated ? std::string("activated") : errors::to_string(activated.error());
}

TEST(KernelPeerHomeActivation, ALinkDnsFailureRevertsTheLinkWhileTheRoutesStillStandThenUndoesTheRest) {
    const auto skipped = test_support::in_isolated_host([] {
        Harness harness;
        const auto before = dumps();
        test_support::write_file(kKnobs / "fail-dns", "");
        test_support::write_file(kKnobs / "routes-at-revert", "");
        const auto activated = harness.activate(internet_activation());
        EXPECT_NE(text_of(activated).find("systemd-resolved rejected the Home DNS policy"), std::string::npos)
            << text_of(activated);
        // The revert ran before the route workers: the tunnel's routes were
        // still there.
        std::ifstream routes(kKnobs / "routes-at-revert");
        const std::string at_revert(std::istreambuf_iterator<char>(routes), {});
        EXPECT_NE(at_revert.find("dev korvane0"), std::string::npos) << at_revert;
        EXPECT_EQ(dumps(), before);
        EXPECT_FALSE(journal_recorded());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHomeActivation, ATeardownWhoseDnsRevertFailsReportsItKeepsTheRecordAndUndoesTheRest) {
    const auto skipped = test_support::in_isolated_host([] {
        Harness harness;
        const auto before = dumps();
        auto activated = harness.activate(internet_activation());
        ASSERT_TRUE(activated) << text_of(activated);
        test_support::write_file(kKnobs / "fail-revert", "");
        // Without the guardian, whose last recovery would find the link gone
        // and end the record, the record shows what the teardown left.
        const auto& guardian = (*activated)->connection.parts.lifetime->guardian;
        ASSERT_EQ(::kill(guardian.pid, SIGKILL), 0);
        pollfd ended_guardian{guardian.pidfd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ended_guardian, 1, 5000), 1);
        const auto ended = harness.tear_down(**activated);
        ASSERT_FALSE(ended);
        EXPECT_NE(errors::to_string(ended.error()).find("systemd-resolved rejected"), std::string::npos)
            << errors::to_string(ended.error());
        // Everything but the link's DNS is gone; the record stays for
        // recovery, which succeeds once resolvectl does.
        EXPECT_EQ(::if_nametoindex("korvane0"), 0U);
        EXPECT_EQ(test_support::ip({"rule", "show", "priority", "10000"}), "");
        EXPECT_TRUE(journal_recorded());
        // The connection's state holds the journal's lock until it goes.
        activated->reset();
        fs::remove(kKnobs / "fail-revert");
        const auto recovered =
            recover_policy_journal(std::string(kPolicyJournalFolder), home_helper::linux::service_recovery_steps());
        EXPECT_TRUE(recovered) << errors::to_string(recovered.error());
        EXPECT_FALSE(journal_recorded());
        EXPECT_EQ(dumps(), before);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHomeActivation, APolicyRoutingJobThatFailsRollsTheActivationBack) {
    const auto skipped = test_support::in_isolated_host([] {
        Harness harness;
        const auto before = dumps();
        // A rule of another program appears between the preflight's check
        // and the policy routing's own.
        harness.tools.observer = [](std::string_view change) {
            if (change == "policy routing") test_support::ip({"rule", "add", "priority", "500", "table", "100"});
        };
        const auto activated = harness.activate(internet_activation());
        EXPECT_EQ(text_of(activated),
                  errors::to_string(ServiceError{ServiceError::Route{std::string(kForeignPolicyRulesText)}}));
        test_support::ip({"rule", "del", "priority", "500", "table", "100"});
        EXPECT_EQ(dumps(), before);
        EXPECT_FALSE(journal_recorded());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux::activation
