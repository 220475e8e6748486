// korvane-test-pair-device: a device that pairs with a Home host, in a
// process of its own, for the tests that pair over real relays. It runs
// the window's pairing client (its own short-lived relay client toward the
// seed relays built into the program) with the device's identity file and
// approves the comparison as the user would: at once, or with --ask once a
// line on standard input says so ("approve"; any other line, or the end of
// the input, declines), so that whoever drives it can compare the codes of
// both sides first.
// Built with the tests and the benchmarks only; never installed or linked
// into the programs.
//
//   korvane-test-pair-device --identity <file> --code <pairing code> [--name <device name>] [--ask]
//
// It prints "comparison-code <8 digits>" once the host's challenge is
// checked, "approval-sent" after approving, and at the end one of
// "paired <host identity>[ <host name>]", "declined", "expired" or
// "failed <reason>[ <text>]" (the enrollment's text for the host's codes).
// Exit status 0 after paired, 1 for any other outcome, 2 on a command-line
// error.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/home_runtime/enrollment/home_enrollment.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/client/pairing_client.hpp"
#include "mesh_vpn/pairing/device_name.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace mv = korvane::mesh_vpn;
namespace rt = korvane::platform::runtime;
namespace client = mv::pairing::client;

constexpr std::string_view kUsage =
    "usage: korvane-test-pair-device --identity <file> --code <pairing code> [--name <device name>] [--ask]\n";

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "korvane-test-pair-device: %s\n", text.c_str());
    return 1;
}

// Whether the user approves: a line "approve" on standard input, read on the
// blocking pool so that the attempt's own tasks go on meanwhile.
rt::Task<bool> approved_on_input() {
    auto line = co_await rt::spawn_blocking([] {
                    std::string read;
                    if (!std::getline(std::cin, read)) read.clear();
                    return read;
                }).join();
    co_return line&&* line == "approve";
}

// Follows the attempt's events to its end: the exit status.
rt::Task<int> follow(client::PairingClientHandle handle, bool ask) {
    for (;;) {
        auto event = co_await handle.events().receive();
        if (!event) {
            print_line("failed stopped");
            co_return 1;
        }
        if (auto* shown = std::get_if<client::PairingUpdate::Comparison>(&event->value)) {
            print_line("comparison-code " + shown->comparison.code);
            bool approve = true;
            if (ask) approve = co_await approved_on_input();
            auto decided = handle.decide(
                {static_cast<std::uint8_t>(approve ? 0 : 1), shown->comparison.pair_id, shown->comparison.digest});
            if (!decided) {
                print_line("failed " + mv::errors::to_string(decided.error()));
                co_return 1;
            }
        } else if (std::holds_alternative<client::PairingUpdate::ApprovalSent>(event->value)) {
            print_line("approval-sent");
        } else if (auto* paired = std::get_if<client::PairingUpdate::Paired>(&event->value)) {
            print_line("paired " + paired->host_identity + (paired->host_name ? " " + *paired->host_name : ""));
            co_return 0;
        } else if (std::holds_alternative<client::PairingUpdate::Declined>(event->value)) {
            print_line("declined");
            co_return 1;
        } else if (std::holds_alternative<client::PairingUpdate::Expired>(event->value)) {
            print_line("expired");
            co_return 1;
        } else if (auto* failed = std::get_if<client::PairingUpdate::Failed>(&event->value)) {
            const auto text = mv::home_runtime::enrollment_outcome_text(failed->reason);
            print_line("failed " + std::to_string(failed->reason) + (text ? " " + std::string(*text) : ""));
            co_return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> identity_path;
    std::optional<std::string> code;
    std::optional<std::string> name;
    bool ask = false;
    // --ask takes no value; every other option one.
    if (argc > 1 && std::string_view(argv[argc - 1]) == "--ask") {
        ask = true;
        --argc;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--identity") {
            identity_path = argv[i + 1];
        } else if (option == "--code") {
            code = argv[i + 1];
        } else if (option == "--name") {
            name = argv[i + 1];
        } else {
            identity_path.reset();
            break;
        }
    }
    if (!identity_path || !code || argc % 2 == 0) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    korvane::platform::logging::install_stdout_from_environment("mesh_vpn=info,warn");

    auto invitation = mv::pairing::parse_pairing_code(*code);
    if (!invitation) return fail(mv::errors::to_string(invitation.error()));
    auto identity = mv::identity::load_or_create_identity(*identity_path);
    if (!identity) return fail(mv::errors::to_string(identity.error()));
    auto seeds = mv::config::load_seed_relays();
    if (!seeds) return fail(mv::errors::to_string(seeds.error()));
    const std::string device_name = name ? *name : mv::pairing::default_device_name();

    rt::Runtime runtime{rt::Runtime::multi_thread(2, "pair-device")};
    auto handle =
        client::start_pairing_client(runtime.handle(), std::move(*invitation),
                                     std::make_shared<const korvane::relay::crypto::IdentityKey>(std::move(*identity)),
                                     device_name, std::move(*seeds));
    auto status = runtime.block_on(follow(std::move(handle), ask));
    runtime.shutdown();
    std::fflush(stdout);
    return status ? *status : 1;
}
