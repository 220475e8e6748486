// Test helper for the programs that run a whole Home on the end-to-end rig
// (the tunnel benchmark and the demonstration): the Home host in
// home-host, linked to its account and reporting to the account service's
// stand-in on its loopback, started and waited for until it has joined the
// relay and sent its first report; and a Home client's configuration with
// the wait for its tunnel. The caller starts the helper itself
// (`HelperInRigHost`) and keeps it until its client has stopped. Header
// only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/rig_programs.hpp"
#include "testbed/account_service/account_service.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::test_support {

struct RigHomeHostPlan {
    // The host's identity seed and account host id.
    std::uint8_t seed = 0;
    std::array<std::uint8_t, 16> host_id{};
    // The device registry's folder; an empty one when nobody is paired yet.
    std::filesystem::path registry{};
    std::vector<std::string> environment{"NO_COLOR=1"};
    // How many reports the stand-in answers.
    std::size_t answers = 64;
};

struct RigHomeHost {
    std::optional<testbed::account_service::AccountServiceStandIn> account;
    testbed::rig::Program* program = nullptr;
    std::string identity;
};

// korvane-test-home-host in `home` (the standard home-host), once it has
// printed its identity, joined the relay and reported to the stand-in;
// otherwise what went wrong, with its log.
inline std::expected<RigHomeHost, std::string> start_rig_home_host(testbed::rig::Host& home,
                                                                   const RigHomeHostPlan& plan) {
    namespace stand_in = testbed::account_service;
    using namespace std::chrono_literals;
    RigHomeHost started;
    started.identity = write_identity(home.folder() / "host.key", plan.seed);
    const auto host_key = identity_of_seed(plan.seed);
    std::filesystem::create_directories(plan.registry);
    const std::filesystem::path host_folder = home.folder() / "host-folder";
    const std::filesystem::path config = write_linked_home_host(home, host_folder, plan.host_id, host_key);
    if (config.empty()) return std::unexpected("no hardware address on home-host's Home LAN link");
    std::filesystem::create_directories(home.folder() / "account-service");
    auto account = stand_in::AccountServiceStandIn::start(
        home.folder() / "account-service",
        host_account_service(home, host_key, host_id_text(plan.host_id), "{}", plan.answers));
    if (!account) return std::unexpected("the account service stand-in: " + account.error());
    started.account.emplace(std::move(*account));
    started.program = start_test_home_host(
        home, *started.account,
        {.config = config, .registry = plan.registry, .host_folder = host_folder, .environment = plan.environment});
    if (started.program == nullptr) return std::unexpected("korvane-test-home-host did not start");
    if (started.program->wait_for_line("identity ", 30s) != std::optional<std::string>(started.identity) ||
        !started.program->wait_for_text("first relay ready", 60s))
        return std::unexpected("korvane-test-home-host did not join the relay:\n" + started.program->log());
    if (!eventually([&] { return !started.account->request_log().empty(); }, 60s, 200ms))
        return std::unexpected("korvane-test-home-host sent no report to the account service stand-in:\n" +
                               started.program->log());
    return started;
}

// "<client folder>/<name>.toml" with the identity file "<name>.key" of
// `seed` beside it: a Home client of the host `host_identity` that sends
// only the Home's traffic through `link`.
inline std::filesystem::path write_home_client_config(const testbed::rig::Host& client, const std::string& name,
                                                      std::uint8_t seed, const std::string& host_identity,
                                                      const std::string& link = "korvane0") {
    write_identity(client.folder() / (name + ".key"), seed);
    return write_program_config(
        client.folder(), name, "client",
        fmt::format("gateway_identity = \"{}\"\n[home_client]\nrequested_mode = \"home_only\"\n", host_identity), link);
}

// Whether the Home LAN is routed into `link` in `client` within `limit`,
// while `session` (its korvane-host) runs.
inline bool wait_for_home_route(const testbed::rig::Host& client, testbed::rig::Program& session,
                                std::chrono::milliseconds limit, const std::string& link = "korvane0") {
    const std::string wanted = std::string(testbed::rig::kHomeLanPrefix) + " dev " + link;
    const bool ended_or_routed = eventually(
        [&] {
            const auto routes = client.run_tool("/bin/ip", {"-4", "route", "show", "table", "all"}).output;
            return routes.find(wanted) != std::string::npos || session.ended();
        },
        limit, std::chrono::milliseconds(200));
    return ended_or_routed && !session.ended();
}

}  // namespace korvane::test_support
