// Test helper for the program tests on the end-to-end rig (testbed/rig):
// whether a program test can run here at all, and the files the programs
// read, written the way a user or the account tooling leaves them: an
// identity file of a fixed seed, a configuration of the keys every mode
// takes, the Home host policy of the standard topology's Home LAN, a device
// registry with one confirmed device and an account binding; and the
// account service's stand-in for a Home host. Header only.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "home_runtime/account_binding_fixture.hpp"
#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/home_runtime/account_binding.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "relay/crypto/identity_key.hpp"
#include "testbed/account_service/account_service.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::test_support {

// Why a program test on the rig cannot run here: the rig's own reason, or
// a seed relay list built into the programs that does not name the rig's
// relay (a build of another preset than the test one). Empty when it can.
inline std::string rig_programs_unavailable() {
    if (auto why = testbed::rig::Rig::unavailable(); !why.empty()) return why;
    const auto seeds = mesh_vpn::config::load_seed_relays();
    if (!seeds || *seeds != std::vector<std::string>{testbed::rig::first_relay_address()})
        return "this build's seed relay list does not name the rig's relay " + testbed::rig::first_relay_address() +
               " (configure with the test preset)";
    return {};
}

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(byte);
    return seed;
}

inline relay::crypto::IdentityKey identity_of_seed(std::uint8_t byte) {
    return relay::crypto::IdentityKey::from_seed(seed_of(byte));
}

// The identity file the programs read (its 32-byte secret, mode 0600), and
// the identity's public text.
inline std::string write_identity(const std::filesystem::path& path, std::uint8_t byte) {
    const auto seed = seed_of(byte);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return identity_of_seed(byte).text();
}

// "<folder>/<name>.toml": the keys every mode takes (the identity file
// "<name>.key" beside it), followed by `rest`.
inline std::filesystem::path write_program_config(const std::filesystem::path& folder, const std::string& name,
                                                  std::string_view mode, std::string_view rest,
                                                  std::string_view interface_name = "korvane-gw") {
    const auto path = folder / (name + ".toml");
    std::ofstream(path) << fmt::format(
        "mode = \"{}\"\nidentity_path = \"{}\"\ninterface_name = \"{}\"\nmtu = 1400\nroutes = []\n{}", mode,
        (folder / (name + ".key")).string(), interface_name, rest);
    return path;
}

// The hardware address of `link` in `host`, as a TOML array of its bytes;
// empty when `ip` does not show one.
inline std::string hardware_address(const testbed::rig::Host& host, const std::string& link) {
    const auto shown = host.run_tool("/bin/ip", {"-o", "link", "show", "dev", link});
    const auto at = shown.output.find("link/ether ");
    if (at == std::string::npos) return "";
    std::string array = "[";
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string octet = shown.output.substr(at + 11 + 3 * i, 2);
        array += (i ? ", " : "") + std::to_string(std::stoi(octet, nullptr, 16));
    }
    return array + "]";
}

// The Home host policy of the standard topology's home-host: the Home LAN
// approved, its link selected by name and hardware address, home-lan's
// dnsmasq as the strict resolver, no Home internet. Empty when the link's
// hardware address cannot be read.
inline std::string home_lan_policy(const testbed::rig::Host& home) {
    namespace rig = testbed::rig;
    const std::string link(rig::kHomeLanHost);
    const std::string address = hardware_address(home, link);
    if (address.empty()) return "";
    return fmt::format(
        "[home_host]\ndisplay_name = \"Rig home\"\ngeneration = 1\napproved_networks = [\"{}\"]\n"
        "allow_home_internet = false\nstrict_resolver = \"{}:53\"\n"
        "selected_interface = {{ name = \"{}\", hardware_address = {} }}\n",
        rig::kHomeLanPrefix, rig::kHomeLanAddress, link, address);
}

// The device registry files a Home host keeps in `folder` ("devices.rlds",
// "pending.rlds"): `client` paired under `name` and confirmed, as a
// finished pairing leaves it; each device of one registry needs a pairing
// of its own (`pairing_byte`). Empty when it worked, otherwise why not.
inline std::string write_confirmed_device(const std::filesystem::path& folder, const std::string& host_identity,
                                          const std::string& client, const std::string& name,
                                          std::uint8_t pairing_byte = 0x5a) {
    namespace home_runtime = mesh_vpn::home_runtime;
    std::filesystem::create_directories(folder);
    auto registry =
        home_runtime::HomeDeviceRegistry::load(host_identity, {folder / "devices.rlds", folder / "pending.rlds"});
    if (!registry) return mesh_vpn::errors::to_string(registry.error());
    home_runtime::DeviceRecord record;
    record.client_identity = client;
    record.display_name = name;
    record.pairing_id.fill(pairing_byte);
    record.confirmation_request_id.fill(static_cast<std::uint8_t>(~pairing_byte));
    if (auto registered = (*registry)->register_device(record); !registered)
        return mesh_vpn::errors::to_string(registered.error());
    if (auto confirmed = (*registry)->confirm_device(client, record.pairing_id, record.confirmation_request_id);
        !confirmed)
        return mesh_vpn::errors::to_string(confirmed.error());
    return {};
}

// The account binding file in the host configuration folder `folder`,
// binding the host of `host_key` to `host_id` (mode 0600, as the account
// tooling leaves it).
inline void write_account_binding(const std::filesystem::path& folder, const std::array<std::uint8_t, 16>& host_id,
                                  const relay::crypto::IdentityKey& host_key, std::string_view display_name) {
    std::filesystem::create_directories(folder);
    const auto bytes = account_binding_bytes(host_id, host_key.public_key().bytes(), display_name);
    write_file_bytes(folder / mesh_vpn::home_runtime::kAccountBindingFileName, bytes, 0600);
}

// The account service's stand-in for the Home host of `host_key` under
// `host_id_text` (lower-case, hyphenated), run in `host` on its loopback:
// up to `answers` reports, each answered 200 with `body`.
inline testbed::account_service::StandInOptions host_account_service(testbed::rig::Host& host,
                                                                     const relay::crypto::IdentityKey& host_key,
                                                                     std::string_view host_id_text, std::string body,
                                                                     std::size_t answers = 64) {
    namespace stand_in = testbed::account_service;
    stand_in::StandInOptions options;
    options.answers.assign(answers, stand_in::ScriptedAnswer{.status = 200, .body = std::move(body)});
    for (const auto byte : host_key.public_key().bytes())
        options.public_key_hex += fmt::format("{:02x}", byte);
    options.issuer = "korvane-host:" + host_key.public_key().text();
    options.request_target =
        fmt::format("/api/hosts/{}/metadata?account_details=true&password_access=true", host_id_text);
    options.time_limit = std::chrono::seconds(600);
    options.host = &host;
    return options;
}

// A host id's text as the account service writes it: lower-case,
// hyphenated ("3f2a9c01-774e-4b8d-a010-beef00123456").
inline std::string host_id_text(const std::array<std::uint8_t, 16>& host_id) {
    std::string text;
    for (std::size_t i = 0; i < host_id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", host_id[i]);
    }
    return text;
}

// The configuration of a Home host in `home` for the Home LAN
// (`home_lan_policy`), linked to its account: the binding file in
// `host_folder` binds `host_key` to `host_id`, which the configuration's
// `[kor_vane]` section names. Empty when the policy cannot be made.
inline std::filesystem::path write_linked_home_host(testbed::rig::Host& home, const std::filesystem::path& host_folder,
                                                    const std::array<std::uint8_t, 16>& host_id,
                                                    const relay::crypto::IdentityKey& host_key) {
    write_account_binding(host_folder, host_id, host_key, "Rig home");
    const std::string policy = home_lan_policy(home);
    if (policy.empty()) return {};
    return write_program_config(
        home.folder(), "host", "gateway",
        "whitelist_enabled = true\n" + policy +
            fmt::format("[kor_vane]\nhost_id = \"{}\"\ndisplay_name = \"Rig home\"\n", host_id_text(host_id)));
}

// korvane-test-home-host in `home` with its configuration, device registry
// and host folder, reporting to the account service's stand-in `account`
// (running in `home` too), its standard input open for the test's lines;
// null when it could not start (the rig reported why).
struct TestHomeHostRun {
    std::filesystem::path config;
    std::filesystem::path registry;
    std::filesystem::path host_folder;
    std::vector<std::string> extra_arguments{};
    std::vector<std::string> environment{"NO_COLOR=1"};
};
inline testbed::rig::Program* start_test_home_host(testbed::rig::Host& home,
                                                   const testbed::account_service::AccountServiceStandIn& account,
                                                   TestHomeHostRun run) {
    std::vector<std::string> arguments = {"--config",
                                          run.config.string(),
                                          "--registry",
                                          run.registry.string(),
                                          "--host-folder",
                                          run.host_folder.string(),
                                          "--account-service",
                                          account.base_address(),
                                          "--account-service-ca",
                                          account.trust_anchors().string()};
    arguments.insert(arguments.end(), run.extra_arguments.begin(), run.extra_arguments.end());
    return home.start({.name = "korvane-test-home-host",
                       .path = testbed::rig::built_program("testbed/korvane-test-home-host"),
                       .arguments = std::move(arguments),
                       .environment = std::move(run.environment),
                       .input = true});
}

}  // namespace korvane::test_support
