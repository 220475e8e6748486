/*
 * Parses the helper's command line, runs the chosen mode and turns its outcome into the process's
 * exit status. helper_main tests the guardian switch first, then the clean-up switch, and
 * otherwise sets up logging and serves until the listener ends. Clean-up and guardian work on the
 * same journal folder with the same recovery steps, and clean-up undoes what the journal records
 * before it deletes the journal. A mode's failure comes back as a ServiceError value, which
 * helper_main prints or logs.
 */
#include "mesh_vpn/bin/korvane-vpn-helper/helper_main.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "mesh_vpn/home_helper/linux/native_home_backend.hpp"
#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"
#include "mesh_vpn/home_helper/linux/service_listener.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "mesh_vpn/native_home/linux/route_guardian.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::bin {

namespace {

using errors::ServiceError;
using home_helper::linux::ServicePaths;

using Result = std::expected<void, ServiceError>;

constexpr std::string_view kTarget = "korvane_vpn_helper";

// Takes the number by value, so errno is read at the call, before building the error can change
// it.
std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(number)}});
}

std::unexpected<ServiceError> io_failure(std::error_code code) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError{code, {}}}});
}

// Removes a directory with its contents, or any other file; a symbolic link
// is removed, never followed. A missing path is success.
Result remove_path(const std::filesystem::path& path) {
    // lstat describes the link itself, so a link to a directory is not S_ISDIR here: it reaches
    // unlink, which drops the link and leaves its target alone.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? Result{} : io_failure(errno);
    if (S_ISDIR(seen.st_mode)) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        // A tree that disappears while it is being removed counts as removed, just as ENOENT does
        // for unlink below.
        if (error && error != std::errc::no_such_file_or_directory) return io_failure(error);
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
    return {};
}

// The parser lets a switch take "true" ("--remove-system-state=true");
// neither switch takes any value.
void refuse_switch_values(int argc, const char* const* argv) {
    // Starts after the program name and stops at "--", since what follows it is no longer an
    // option. Only '=' directly after the full name is refused: "--remove-system-state=true"
    // throws, while "--remove-system-state-x" has '-' in that place and is left to the parser.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") return;
        for (const std::string_view name : {native_home::linux::kRouteGuardianFlag, kRemoveSystemStateFlag}) {
            if (argument.starts_with(name) && argument.size() > name.size() && argument[name.size()] == '=') {
                // Drops the two leading dashes from the name. The exception is a CLI::ParseError,
                // so helper_main handles it like the parser's own errors.
                throw CLI::ArgumentMismatch::FlagOverride(std::string(name.substr(2)));
            }
        }
    }
}

// A mode's failure on standard error: the prefix, the error's text, a newline.
int report_failure(std::string_view prefix, const ServiceError& error) {
    // The line is put together first and written in one call. The write's result is dropped
    // because standard error is the last place to report to; status 1 still tells the caller.
    const std::string line = std::string(prefix) + errors::to_string(error) + "\n";
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
    return 1;
}

}  // namespace

// The flags keep references into `arguments`, so it must still exist when the app parses.
void build_helper_command(CLI::App& app, Arguments& arguments) {
    app.name(std::string(kCommandName));
    app.description(std::string(kAbout));
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersion), "Print version");
    // Shapes the text for real usage errors only; help and version requests also leave the parser
    // as exceptions but print their own text.
    app.failure_message([](const CLI::App* command, const CLI::Error& error) {
        return std::string(error.what()) + "\nUsage: " + command->get_name() +
               " [OPTIONS]\nRun with --help for more information.\n";
    });
    auto* guardian =
        app.add_flag(std::string(native_home::linux::kRouteGuardianFlag), arguments.native_home_route_guardian,
                     "Run as the route guardian of the service's Home policy (started by the service)");
    auto* remove = app.add_flag(std::string(kRemoveSystemStateFlag), arguments.remove_system_state,
                                "Undo recorded network state, remove the service's files and exit");
    // A switch takes no value.
    guardian->disable_flag_override();
    remove->disable_flag_override();
}

int helper_main(int argc, const char* const* argv) {
    // A write to a peer that went away fails instead of ending the process.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    CLI::App app;
    Arguments arguments;
    build_helper_command(app, arguments);
    try {
        // Must run before the parse, which would accept "=true" and turn the switch on.
        refuse_switch_values(argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit prints the help, version or error text and returns the parser's own code. Help and
        // version give 0; the other codes become 2, which keeps a usage error apart from a mode's
        // failure, 1.
        return app.exit(error) == 0 ? 0 : 2;
    }

    // With both switches given, the guardian runs and the clean-up does not.
    if (arguments.native_home_route_guardian) {
        auto guarded = native_home::linux::run_route_guardian_in(ServicePaths::system().journal_folder,
                                                                 home_helper::linux::service_recovery_steps());
        return guarded ? 0 : report_failure("Korvane route guardian failed: ", guarded.error());
    }
    if (arguments.remove_system_state) {
        // Its warnings (an untrusted journal set aside) go where the service's do.
        static_cast<void>(init_helper_logging());
        auto removed = remove_helper_state();
        return removed ? 0 : report_failure("Korvane VPN could not remove its network state: ", removed.error());
    }
    // The clean-up goes on whatever this returns, but the service does not start without its
    // logger.
    if (auto logging = init_helper_logging(); !logging) {
        return report_failure("Korvane VPN service logging is unavailable: ", logging.error());
    }
    // The logger is in place by now, so this failure goes to the log and not to standard error.
    if (auto served = run_helper_service(); !served) {
        KLOG_ERROR(kTarget, "Korvane VPN service terminated",
                   platform::logging::field("error", errors::to_string(served.error())));
        return 1;
    }
    return 0;
}

// Recovery comes first because it needs the journal: if it fails, the function returns before
// deleting anything, and the folder is still there for another run.
Result remove_helper_state() {
    const ServicePaths paths = ServicePaths::system();
    struct stat seen {};
    if (::stat(paths.runtime_directory.c_str(), &seen) != 0) {
        // Only a missing directory means nothing is left to remove.
        return errno == ENOENT ? Result{} : io_failure(errno);
    }
    if (auto recovered = native_home::linux::recover_policy_journal(paths.journal_folder,
                                                                    home_helper::linux::service_recovery_steps());
        !recovered) {
        return recovered;
    }
    // The first failure ends the clean-up with the runtime directory still in place. Paths already
    // gone count as removed, so a second run can finish a partial one.
    for (const auto& path : {paths.journal_folder, paths.socket_path}) {
        if (auto removed = remove_path(path); !removed) return removed;
    }
    // rmdir takes only an empty directory, so this comes last, and a file nobody listed above
    // makes it fail instead of being deleted.
    if (::rmdir(paths.runtime_directory.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
    return {};
}

Result init_helper_logging() {
    platform::logging::install_stdout_from_environment(kDefaultLogFilter);
    return {};
}

Result run_helper_service() {
    namespace runtime = platform::runtime;
    // An optional lets the runtime be built inside the try block and still live through block_on
    // after it.
    std::optional<runtime::Runtime> service;
    try {
        service.emplace(runtime::Runtime::multi_thread(kServiceWorkers, std::string(kServiceThreadName)));
    } catch (const std::system_error& error) {
        return io_failure(error.code());
    }
    // Blocks this thread until the listener ends. The result has two layers: the outer one tells
    // whether the task itself ran to its end, the inner one is the listener's own outcome.
    auto served = service->block_on(home_helper::linux::serve_listener(
        ServicePaths::system(), runtime::system_clock(), {},
        home_helper::linux::native_home_network_backend(home_helper::linux::system_home_network_tools())));
    if (!served) {
        return std::unexpected(
            ServiceError{ServiceError::State{"Korvane VPN service worker failed: " + served.error().message()}});
    }
    // The outer layer holds a value here, so the listener's success or error is passed on
    // unchanged.
    return std::move(*served);
}

}  // namespace korvane::mesh_vpn::bin
