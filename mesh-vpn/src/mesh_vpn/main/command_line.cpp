#include "mesh_vpn/main/command_line.hpp"

#include <sstream>

#include <CLI/CLI.hpp>

#include "mesh_vpn/config/config_loading.hpp"

namespace korvane::mesh_vpn::entry {

namespace {

// Raw option values, converted to Arguments after a successful parse.
struct RawArguments {
    bool service_status = false;
    std::string config;
    bool headless = false;
    std::string password_file;
    bool print_identity = false;
    bool self_test = false;
    std::vector<std::string> dns_server;
};

// The command definition: long options only, each given at most once
// except --dns-server, which takes one address per occurrence.
void build_command_line(CLI::App& app, RawArguments& raw) {
    app.name(std::string(kCommandName));
    app.description(std::string(kAbout));
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersion), "Print version");
    app.footer("The configuration file and its keys are described in docs/configuration.md of the sources.");
    // A usage error shows the error, then the usage line.
    app.failure_message([](const CLI::App* command, const CLI::Error& error) {
        return std::string(error.what()) + "\nUsage: " + command->get_name() +
               " [OPTIONS]\nRun with --help for more information.\n";
    });

    const std::string config_help = "Configuration file (default: " + config::default_config_path().string() + ")";
    auto* status = app.add_flag("--service-status", raw.service_status,
                                "Print the state of the Korvane VPN system service and exit");
    auto* config = app.add_option("--config", raw.config, config_help)->type_name("CONFIG");
    auto* headless =
        app.add_flag("--headless", raw.headless, "Run the VPN service without a window until it is stopped");
    auto* password_file = app.add_option("--password-file", raw.password_file,
                                         "Read the gateway password from this file (with --headless)")
                              ->type_name("PASSWORD_FILE");
    auto* print_identity = app.add_flag("--print-identity", raw.print_identity,
                                        "Print this device's public identity (created on first use) and exit");
    auto* self_test = app.add_flag("--self-test", raw.self_test,
                                   "Write this build's update self-test record to standard output and exit");
    auto* dns_server = app.add_option("--dns-server", raw.dns_server,
                                      "Use this DNS server instead of the configured ones; repeat for more "
                                      "(with --headless)")
                           ->type_name("IP")
                           ->type_size(1)
                           ->expected(1)
                           ->allow_extra_args(false)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                           ->check(CLI::Validator(
                               [](std::string& text) -> std::string {
                                   auto address = platform::records::parse_ip_address(text);
                                   return address ? std::string() : address.error();
                               },
                               ""));
    for (auto* once : {status, config, headless, password_file, print_identity, self_test}) {
        once->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    // A flag takes no value: "--headless=false" is a usage error, not a
    // quiet way to run the window program.
    for (auto* flag : {status, headless, print_identity, self_test})
        flag->disable_flag_override();
    status->excludes(config)->excludes(headless)->excludes(password_file)->excludes(print_identity);
    print_identity->excludes(headless);
    // The self-test takes nothing else: a staged build is run with it alone.
    for (auto* other : {status, config, headless, password_file, print_identity, dns_server})
        self_test->excludes(other);
    password_file->needs(headless);
    dns_server->needs(headless);
}

}  // namespace

std::variant<Arguments, ParseExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app;
    RawArguments raw;
    build_command_line(app, raw);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        int status = app.exit(error, out, err);
        if (status == 0) return ParseExit{0, out.str(), err.str()};
        return ParseExit{2, out.str(), err.str()};
    }
    Arguments arguments;
    arguments.service_status = raw.service_status;
    arguments.headless = raw.headless;
    arguments.print_identity = raw.print_identity;
    arguments.self_test = raw.self_test;
    if (app.count("--config") != 0) arguments.config = raw.config;
    if (app.count("--password-file") != 0) arguments.password_file = raw.password_file;
    for (const auto& text : raw.dns_server) {
        arguments.dns_server.push_back(platform::records::parse_ip_address(text).value());
    }
    return arguments;
}

}  // namespace korvane::mesh_vpn::entry
