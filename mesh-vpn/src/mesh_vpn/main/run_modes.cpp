#include "mesh_vpn/main/run_modes.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/main/command_line.hpp"
#include "mesh_vpn/management/updater_ipc/updater_ipc.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::entry {

namespace {

namespace runtime = platform::runtime;

int fatal(const EntryServices& services, const std::string& error) {
    services.log_fatal(error);
    return 1;
}

int run_service_status(const EntryServices& services, Output output) {
    auto status = services.query_service_status();
    if (!status) {
        (void)std::fprintf(output.err, "%s\n", errors::to_string(status.error()).c_str());
        return 1;
    }
    (void)std::fprintf(output.out, "%s\n", status->c_str());
    return 0;
}

// The probe of this build, written whole; a short write is a failure, so the
// hand-off never sees a record cut short as a pass.
int run_self_test(Output output) {
    const auto probe = management::updater_ipc::self_test_probe(release_version());
    const bool written = std::fwrite(probe.data(), 1, probe.size(), output.out) == probe.size();
    return written && std::fflush(output.out) == 0 ? 0 : 1;
}

std::expected<std::string, errors::ServiceError> print_identity_text(const std::filesystem::path& config_path) {
    auto config = config::load_app_config(config_path);
    if (!config) return std::unexpected(std::move(config.error()));
    auto key = identity::load_or_create_identity(config->identity_path);
    if (!key) return std::unexpected(std::move(key.error()));
    return key->text();
}

// Loads the record and applies the command-line overrides; nothing runs yet.
std::expected<config::AppConfig, errors::ServiceError> headless_config(const Arguments& arguments,
                                                                       const std::filesystem::path& config_path) {
    auto config = config::load_app_config(config_path);
    if (!config) return config;
    if (!arguments.dns_server.empty()) config->dns_servers = arguments.dns_server;
    if (arguments.password_file) {
        auto password = config::read_gateway_password_file(*arguments.password_file);
        if (!password) return std::unexpected(std::move(password.error()));
        config->gateway_password = std::move(*password);
    }
    return config;
}

int run_headless(const Arguments& arguments, const std::filesystem::path& config_path, const EntryServices& services) {
    auto config = headless_config(arguments, config_path);
    if (!config) return fatal(services, errors::to_string(config.error()));
    std::optional<runtime::Runtime> service_runtime;
    try {
        service_runtime.emplace(
            runtime::Runtime::multi_thread(headless_worker_threads(config->mode), std::string(kRuntimeThreadName)));
    } catch (const std::system_error& error) {
        return fatal(services, error.code().message());
    }
    auto outcome = service_runtime->block_on(services.run_headless_service(std::move(*config)));
    service_runtime->shutdown();
    service_runtime.reset();
    // Logged only once the runtime has shut down.
    if (!outcome) return fatal(services, outcome.error().message());
    if (!*outcome) return fatal(services, errors::to_string(outcome->error()));
    return 0;
}

}  // namespace

management::ReleaseVersion release_version() {
    management::ReleaseVersion version;
    std::uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = kVersion.data();
    const char* end = kVersion.data() + kVersion.size();
    for (std::size_t i = 0; i < 3 && at < end; ++i) {
        at = std::from_chars(at, end, *parts[i]).ptr;
        if (at < end && *at == '.') ++at;
    }
    return version;
}

std::size_t available_processors() {
    // The processors this process may run on, which can be fewer than the
    // machine has (CPU affinity, container limits set through it).
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t headless_worker_threads(config::VpnMode mode) {
    if (mode == config::VpnMode::client) return 2;
    return available_processors();
}

int run_entry(const Arguments& arguments, const EntryServices& services, Output output) {
    if (arguments.self_test) return run_self_test(output);
    if (arguments.service_status) return run_service_status(services, output);
    services.install_logging(kDefaultLogFilter);
    auto config_path = arguments.config ? *arguments.config : config::default_config_path();
    if (arguments.print_identity) {
        auto text = print_identity_text(config_path);
        if (!text) return fatal(services, errors::to_string(text.error()));
        (void)std::fprintf(output.out, "%s\n", text->c_str());
        return 0;
    }
    if (!arguments.headless) {
        auto window = services.run_window_program(std::move(config_path));
        return window ? 0 : fatal(services, window.error());
    }
    return run_headless(arguments, config_path, services);
}

}  // namespace korvane::mesh_vpn::entry
