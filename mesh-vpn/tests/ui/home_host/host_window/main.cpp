// A test-build window program: korvane-host's window with its frame as a
// Home host, for the tests that pair a device from the window. The window
// has no Home host set-up of its own yet, so this program fills the
// window's Home host runtime slot as korvane-test-home-host builds its Home
// runtime (the device registry in --registry, the account binding in
// --host-folder), lets the window's Home host runs report to the account
// service named by --account-service (trusting --account-service-ca), and
// starts the window's VPN run in the Home host role as soon as the window
// is up.
//
//   korvane-home-host-window --config <file> --registry <folder> --host-folder <folder>
//                            --account-service <base address> --account-service-ca <file>
//
// Once a frame has drawn them, it prints "add-device x y width height
// enabled" for the "Add device" button whenever its place or state
// changes, and "shown <caption> <code>" for each code the add-device modal
// shows ("Pairing-code", "Verification-code"). The end of standard input
// closes the window.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "mesh_vpn/config/config_form.hpp"
#include "mesh_vpn/gateway/window_service/host_report_context.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "mesh_vpn/service/controller/controller_vpn_run.hpp"
#include "mesh_vpn/ui/control/vpn_control.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "mesh_vpn/ui/home_host/add_device.hpp"
#include "mesh_vpn/ui/window/window_program.hpp"
#include "platform/logging/logger.hpp"
#include "ui/support/scripted_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace mv = korvane::mesh_vpn;
namespace window = mv::ui::window;

struct Arguments {
    fs::path config;
    fs::path registry;
    fs::path host_folder;
    std::string account_service;
    fs::path account_service_ca;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    if (argc != 11) return std::nullopt;
    Arguments arguments;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--config") {
            arguments.config = value;
        } else if (option == "--registry") {
            arguments.registry = value;
        } else if (option == "--host-folder") {
            arguments.host_folder = value;
        } else if (option == "--account-service") {
            arguments.account_service = value;
        } else if (option == "--account-service-ca") {
            arguments.account_service_ca = value;
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The Home runtime in the window's slot, the window's Home host runs
// reporting to the account service, and the run started. A failure is
// printed as "host-failed <text>".
void become_home_host(window::DesktopApp& app, const Arguments& arguments) {
    const auto failed = [](const std::string& text) { print_line("host-failed " + text); };
    auto identity = mv::identity::load_or_create_identity(app.config.identity_path);
    if (!identity) return failed(mv::errors::to_string(identity.error()));
    auto registry = mv::home_runtime::HomeDeviceRegistry::load(
        identity->text(), {arguments.registry / "devices.rlds", arguments.registry / "pending.rlds"});
    if (!registry) return failed(mv::errors::to_string(registry.error()));
    auto client =
        mv::mesh::host_reporting::ReportHttpClient::create({.extra_trust_anchors = arguments.account_service_ca});
    if (!client) return failed(mv::errors::to_string(client.error()));
    auto [answers, answer_receiver] = mv::mesh::host_reporting::device_report_answer_channel();
    mv::gateway::window_service::HostReportHandles reporting{
        std::make_shared<const std::string>(arguments.account_service), std::move(*client),
        std::make_shared<mv::mesh::host_reporting::DeviceReportAnswerSender>(std::move(answers))};
    {
        std::lock_guard slot(app.service.home_host->mutex);
        app.service.home_host->runtime = std::make_shared<mv::home_runtime::HomeRuntime>(
            mv::home_runtime::HomeRuntimeParts{*registry, app.service.hub, mv::pairing::host::new_pairing_host(),
                                               arguments.host_folder, std::move(answer_receiver)});
    }
    app.service.run_steps.run_gateway = [reporting](mv::service::controller::ControllerGatewayRun run) {
        run.host_reporting = reporting;
        return mv::service::controller::run_gateway_for_controller(std::move(run));
    };
    auto request = mv::config::app_config_from_form(app.config);
    if (!request) return failed(mv::errors::to_string(request.error()));
    if (auto started = mv::ui::control::start_vpn(app.service, std::move(*request)); !started)
        return failed(mv::errors::to_string(started.error()));
    print_line("host-started " + identity->text());
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(
            "usage: korvane-home-host-window --config <file> --registry <folder> --host-folder <folder>"
            " --account-service <base address> --account-service-ca <file>\n",
            stderr);
        return 2;
    }
    korvane::platform::logging::install_stdout_from_environment("mesh_vpn=info,warn");
    std::mutex printed_mutex;
    std::map<std::string, std::string> printed;
    window::WindowLoopHooks hooks;
    hooks.draw_frame = mv::ui::frame::update_frame;
    hooks.started = [&](window::DesktopApp& app) { become_home_host(app, *arguments); };
    hooks.frame_drawn = [&](const window::DesktopApp& app) {
        const std::lock_guard lock(printed_mutex);
        for (const auto& node : app.widgets.nodes()) {
            std::string key;
            std::string line;
            if (node.role == "button" && node.label == mv::ui::home_host::texts::kAddDevice) {
                key = "add-device";
                line = fmt::format("add-device {} {} {} {} {}", static_cast<int>(node.rect.x),
                                   static_cast<int>(node.rect.y), static_cast<int>(node.rect.width),
                                   static_cast<int>(node.rect.height), node.enabled ? 1 : 0);
            } else if (node.role == "code") {
                std::string caption = node.label;
                std::replace(caption.begin(), caption.end(), ' ', '-');
                key = caption;
                line = "shown " + caption + " " + node.value;
            } else {
                continue;
            }
            auto& last = printed[key];
            if (last != line) print_line(line);
            last = line;
        }
    };
    return korvane::mesh_vpn::ui::test::run_scripted_window(arguments->config.c_str(), std::move(hooks),
                                                            [](const std::string&) { return false; });
}
