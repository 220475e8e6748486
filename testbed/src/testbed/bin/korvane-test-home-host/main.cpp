// korvane-test-home-host: a Home host in a process of its own, for the
// tests that need one. It runs the same Home host start the window's
// Connect runs (the controller's VPN run in the Home host role: the Home
// runtime with its device registry and pairing host, the device directory
// applied to the configuration, the Home host set-up and the network
// preflight, then the user-space gateway service), without a window.
// Built with the tests and the benchmarks only; never installed or linked
// into the programs.
//
//   korvane-test-home-host --config <file> --registry <folder>
//                          [--host-folder <folder>] [--access-password-file <file>]
//                          [--account-service <base address> [--account-service-ca <file>]]
//   korvane-test-home-host --help
//   korvane-test-home-host --self-test
//
// --config names the host's configuration (gateway mode with a Home host
// policy); --registry the folder of its device registry ("devices.rlds"
// and "pending.rlds"); --host-folder the host configuration folder that
// holds the account binding file (by default /etc/korvane-host); with
// --access-password-file, the Home access password read from that file
// protects the host (password access), as a host whose policy asks for one.
// With --account-service (an HTTPS base address such as
// "https://localhost:8443") and a [kor_vane] section in the configuration
// the host reports itself to that account service, whose accepted answer
// approves the devices its admission and forwarding let in;
// --account-service-ca names a PEM file of certificates it trusts beside the
// system's roots.
//
// It prints "identity <identity text>" once it has its identity. Each line
// "pair" on standard input opens a pairing invitation and prints
// "pairing-code <code>"; once a device has begun pairing under it, it
// prints "comparison-code <8 digits>" (or "pairing-expired" when the
// invitation ends first). Each line "counters" prints the host's
// packet-path counters as one line "counters packets_sent=<n>
// packets_received=<n> bytes_sent=<n> bytes_received=<n> packets_dropped=<n>
// frames_refused=<n>" (what the tunnel benchmark reads). An interrupt or SIGTERM stops the host; its
// last line is "status <final status text>", and it exits with status 0
// after a stop or a run that ended well, 1 when the run failed and 2 on a
// command-line error.
//
// --self-test writes the staged-build probe of this build's release version
// to standard output and exits with status 0, as a build the updater is to
// install must (the remote update case installs this program from the next
// release's build).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/config/release_version.hpp"
#include "mesh_vpn/gateway/window_service/host_report_context.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/management/host/context/management_host_context.hpp"
#include "mesh_vpn/management/updater_ipc/updater_ipc.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "mesh_vpn/pairing/host/invitation_watch.hpp"
#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "mesh_vpn/service/controller/controller_vpn_run.hpp"
#include "mesh_vpn/service/controller/vpn_run_end.hpp"
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "platform/memory/heap_settings.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace mv = korvane::mesh_vpn;
namespace rt = korvane::platform::runtime;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: korvane-test-home-host --config <file> --registry <folder> [--host-folder <folder>]"
    " [--access-password-file <file>] [--account-service <base address> [--account-service-ca <file>]]\n";
constexpr std::string_view kDefaultHostFolder = "/etc/korvane-host";
int run_self_test() {
    const auto version = mv::management::parse_release_version(mv::config::kReleaseVersion);
    if (!version) return 1;
    const auto probe = mv::management::updater_ipc::self_test_probe(*version);
    const bool written = std::fwrite(probe.data(), 1, probe.size(), stdout) == probe.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}

struct Arguments {
    fs::path config;
    fs::path registry;
    fs::path host_folder{kDefaultHostFolder};
    std::optional<fs::path> access_password_file;
    std::optional<std::string> account_service;
    std::optional<fs::path> account_service_ca;
};

// The arguments, or the exit status of a help request (0) or a usage
// error (2).
std::variant<Arguments, int> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        if (i + 1 >= argc) break;
        const fs::path value = argv[++i];
        if (option == "--config") {
            arguments.config = value;
        } else if (option == "--registry") {
            arguments.registry = value;
        } else if (option == "--host-folder") {
            arguments.host_folder = value;
        } else if (option == "--access-password-file") {
            arguments.access_password_file = value;
        } else if (option == "--account-service") {
            arguments.account_service = value.string();
        } else if (option == "--account-service-ca") {
            arguments.account_service_ca = value;
        } else {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
    }
    if (arguments.config.empty() || arguments.registry.empty() || argc % 2 == 0 ||
        (arguments.account_service_ca && !arguments.account_service)) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    return arguments;
}

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

rt::Task<void> forward_comparison(std::shared_ptr<mv::pairing::host::PairingHost> host,
                                  mv::pairing::PairingId invitation_id,
                                  std::shared_ptr<std::promise<std::optional<std::string>>> result) {
    auto waiting = mv::pairing::host::wait_for_pairing_comparison(std::move(host), invitation_id, {});
    result->set_value(co_await std::move(waiting));
}

// The comparison code of the device that began pairing under the open
// invitation, or none once the invitation has ended without one.
std::optional<std::string> wait_for_comparison(std::shared_ptr<mv::pairing::host::PairingHost> host,
                                               const mv::pairing::PairingId& invitation_id, const rt::Handle& runtime) {
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = result->get_future();
    (void)runtime.spawn(forward_comparison(std::move(host), invitation_id, result));
    return future.get();
}

std::string counters_line(const mv::telemetry::StatusHub& hub) {
    const auto snapshot = mv::telemetry::read_status_snapshot(hub);
    return "counters packets_sent=" + std::to_string(snapshot.packets_sent) +
           " packets_received=" + std::to_string(snapshot.packets_received) +
           " bytes_sent=" + std::to_string(snapshot.bytes_sent) +
           " bytes_received=" + std::to_string(snapshot.bytes_received) +
           " packets_dropped=" + std::to_string(snapshot.packets_dropped) +
           " frames_refused=" + std::to_string(snapshot.frames_refused);
}

// Reads the test's lines until standard input ends.
void serve_input_lines(std::shared_ptr<mv::pairing::host::PairingHost> host, const mv::telemetry::StatusHub& hub,
                       const std::string& identity, rt::Handle runtime) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "counters") {
            print_line(counters_line(hub));
            continue;
        }
        if (line != "pair") {
            print_line("unknown-command " + line);
            continue;
        }
        auto opened = mv::pairing::host::open_user_invitation(*host, identity);
        if (!opened) {
            print_line("pairing-failed " + mv::errors::to_string(opened.error()));
            continue;
        }
        print_line("pairing-code " + opened->code);
        const auto comparison = wait_for_comparison(host, opened->invitation_id, runtime);
        print_line(comparison ? "comparison-code " + *comparison : "pairing-expired");
    }
}

int fail(const std::string& text) {
    std::fprintf(stderr, "korvane-test-home-host: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As korvane-host does: the packet paths' buffers stay in the heap.
    (void)korvane::platform::memory::keep_packet_buffers_in_the_heap();
    if (argc == 2 && std::string_view(argv[1]) == "--self-test") return run_self_test();
    auto parsed = parse_arguments(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Arguments& arguments = std::get<Arguments>(parsed);
    korvane::platform::logging::install_stdout_from_environment("mesh_vpn=info,warn");

    auto config = mv::config::load_app_config(arguments.config);
    if (!config) return fail(mv::errors::to_string(config.error()));
    std::optional<mv::config::SecretText> password;
    if (arguments.access_password_file) {
        auto read = mv::config::read_gateway_password_file(*arguments.access_password_file);
        if (!read) return fail(mv::errors::to_string(read.error()));
        password = std::move(*read);
    }
    auto identity = mv::identity::load_or_create_identity(config->identity_path);
    if (!identity) return fail(mv::errors::to_string(identity.error()));
    const std::string identity_text = identity->text();
    auto registry = mv::home_runtime::HomeDeviceRegistry::load(
        identity_text, {arguments.registry / "devices.rlds", arguments.registry / "pending.rlds"});
    if (!registry) return fail(mv::errors::to_string(registry.error()));

    std::optional<mv::gateway::window_service::HostReportHandles> reporting;
    auto [answers, answer_receiver] = mv::mesh::host_reporting::device_report_answer_channel();
    auto answer_sender = std::make_shared<mv::mesh::host_reporting::DeviceReportAnswerSender>(std::move(answers));
    if (arguments.account_service) {
        auto client =
            mv::mesh::host_reporting::ReportHttpClient::create({.extra_trust_anchors = arguments.account_service_ca});
        if (!client) return fail(mv::errors::to_string(client.error()));
        reporting = mv::gateway::window_service::HostReportHandles{
            std::make_shared<const std::string>(*arguments.account_service), std::move(*client), answer_sender};
    }

    rt::Runtime runtime{rt::Runtime::multi_thread(2, "home-host")};
    auto hub = mv::telemetry::new_status_hub();
    auto pairing = mv::pairing::host::new_pairing_host();
    auto home = std::make_shared<mv::home_runtime::HomeRuntime>(
        mv::home_runtime::HomeRuntimeParts{*registry, hub, pairing, arguments.host_folder, std::move(answer_receiver)});
    print_line("identity " + identity_text);

    rt::CancellationToken stop;
    mv::service::controller::ControllerVpnSteps steps;
    mv::service::controller::ControllerVpnInputs inputs{
        std::move(*config), stop, hub, nullptr, home, nullptr, std::move(password), std::move(reporting)};
    auto watch = runtime.spawn(mv::service::run::run_shutdown_signal_watch(stop));
    auto run = runtime.spawn(mv::service::controller::run_controller_vpn(std::move(inputs), std::move(steps)));

    // Standard input is read on a thread of its own, which the process
    // leaves behind at its end.
    std::thread(serve_input_lines, pairing, std::cref(*hub), identity_text, runtime.handle()).detach();
    (void)runtime.block_on(run.join());
    stop.cancel();
    (void)runtime.block_on(watch.join());
    const auto snapshot = mv::telemetry::read_status_snapshot(*hub);
    print_line("status " + snapshot.status_text);
    runtime.shutdown();
    // Not fflush(nullptr): that also takes standard input's lock, which the
    // input thread holds while it waits for a line.
    std::fflush(stdout);
    std::fflush(stderr);
    // The input thread may still wait on standard input.
    std::_Exit(snapshot.status_text == mv::service::controller::kStoppedText ? 0 : 1);
}
