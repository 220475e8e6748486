// The run modes with their neighbours replaced by recording fakes: which
// steps run in which mode, the overrides of the headless mode, the service
// runtime's threads and the fatal path.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>

#include <fmt/format.h>

#include "mesh_vpn/main/run_modes.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace {

using namespace korvane::mesh_vpn;
using namespace korvane::mesh_vpn::entry;
using korvane::test_support::TempFolder;

// Every service records what reached it.
struct Fakes {
    bool logging_installed = false;
    std::string filter;
    std::vector<std::string> fatal;
    // Stays empty until the window program is started, so a value here also shows which mode ran.
    std::optional<std::filesystem::path> window_path;
    std::optional<config::AppConfig> service_config;
    std::string service_thread_name;
    std::expected<std::string, errors::ServiceError> status =
        "Korvane VPN service is running; no Home connection is active";
    // Default-constructed, this and service_outcome hold success; a test assigns std::unexpected
    // to make that step fail.
    std::expected<void, std::string> window_outcome;
    ServiceResult service_outcome;

    // The lambdas keep a pointer to this object and read the outcomes when they are called. The
    // Fakes must therefore outlive the returned services, and a test may change an outcome between
    // two runs.
    EntryServices services() {
        EntryServices s;
        s.query_service_status = [this] { return status; };
        s.install_logging = [this](std::string_view f) {
            logging_installed = true;
            filter = f;
        };
        s.log_fatal = [this](const std::string& error) { fatal.push_back(error); };
        s.run_window_program = [this](std::filesystem::path path) {
            window_path = path;
            return window_outcome;
        };
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
        // EntryServices holding it must stay alive until the task has finished.
        s.run_headless_service = [this](config::AppConfig config) -> korvane::platform::runtime::Task<ServiceResult> {
            service_config = std::move(config);
            // Linux limits a thread name to 16 bytes with the terminating null, so this buffer
            // holds the longest possible one.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            service_thread_name = name;
            co_return service_outcome;
        };
        return s;
    }
};

// Captures what a run prints.
struct Captured {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ~Captured() {
        std::fclose(out);
        std::fclose(err);
    }
    // Captured still owns both streams and closes them in its destructor; the returned Output must
    // not be used after that.
    Output output() const { return {out, err}; }
    // Returns everything written since the stream was created, not just the last run's part. The
    // loop goes on to end of file, after which C allows writing to the stream again, so one
    // Captured can serve several runs.
    static std::string read(std::FILE* file) {
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char buffer[512];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        return text;
    }
};

// The client document names a gateway identity, the gateway document does not. The text ends with
// a line break and opens no table, so a caller can append another top-level key.
std::string config_document(std::string_view mode, const std::filesystem::path& identity_path) {
    std::string identity_line =
        mode == "client" ? fmt::format("gateway_identity = \"{}\"\n", korvane::test_support::identity_text_of_seed(9))
                         : "";
    return fmt::format(
        "mode = \"{}\"\nidentity_path = \"{}\"\ninterface_name = \"pirvola\"\nmtu = 1400\n"
        "routes = [\"10.0.0.0/8\"]\ndns_servers = [\"1.1.1.1\"]\n{}",
        mode, identity_path.string(), identity_line);
}

TEST(RunModes, ServiceStatusRunsWithoutLogging) {
    Fakes fakes;
    Captured captured;
    Arguments arguments;
    arguments.service_status = true;
    EXPECT_EQ(run_entry(arguments, fakes.services(), captured.output()), 0);
    EXPECT_EQ(Captured::read(captured.out), "Korvane VPN service is running; no Home connection is active\n");
    EXPECT_FALSE(fakes.logging_installed);

    fakes.status = std::unexpected(errors::ServiceError{errors::ServiceError::State{"helper unreachable"}});
    EXPECT_EQ(run_entry(arguments, fakes.services(), captured.output()), 1);
    EXPECT_EQ(Captured::read(captured.err), "service state error: helper unreachable\n");
    // A failed status query is reported on the error stream and by the exit code 1, not through
    // log_fatal.
    EXPECT_TRUE(fakes.fatal.empty());
}

TEST(RunModes, PrintIdentityCreatesAndPrints) {
    TempFolder folder;
    // The folder "keys" does not exist yet, so the run has to create it along with the key file.
    auto key = folder.path() / "keys" / "mesh-vpn.key";
    Arguments arguments;
    arguments.print_identity = true;
    arguments.config = folder.write("mesh-vpn.toml", config_document("gateway", key));
    Fakes fakes;
    Captured first;
    EXPECT_EQ(run_entry(arguments, fakes.services(), first.output()), 0);
    EXPECT_TRUE(fakes.logging_installed);
    EXPECT_EQ(fakes.filter, "mesh_vpn=info,warn");
    auto printed = Captured::read(first.out);
    // The 44 characters are all that the run wrote to the stream, so a line end would be counted
    // among them.
    ASSERT_EQ(printed.size(), 44u);
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    Captured second;
    EXPECT_EQ(run_entry(arguments, fakes.services(), second.output()), 0);
    // The same text shows that the second run read the stored key; a newly made one would print
    // differently.
    EXPECT_EQ(Captured::read(second.out), printed);

    // A configuration that fails a check prints nothing and ends fatally.
    arguments.config = folder.write("bad.toml", config_document("gateway", key) + "mtu_extra = 1\n");
    Captured failed;
    EXPECT_EQ(run_entry(arguments, fakes.services(), failed.output()), 1);
    EXPECT_EQ(Captured::read(failed.out), "");
    // Exactly one entry, so the two successful runs before it logged nothing fatal.
    ASSERT_EQ(fakes.fatal.size(), 1u);
    EXPECT_NE(fakes.fatal[0].find("unknown field `mtu_extra`"), std::string::npos) << fakes.fatal[0];
}

TEST(RunModes, WindowProgramGetsTheConfigurationPath) {
    Fakes fakes;
    Arguments arguments;
    arguments.config = "/etc/korvane/other.toml";
    EXPECT_EQ(run_entry(arguments, fakes.services()), 0);
    EXPECT_EQ(fakes.window_path, std::filesystem::path("/etc/korvane/other.toml"));
    fakes.window_outcome = std::unexpected("no display");
    EXPECT_EQ(run_entry(arguments, fakes.services()), 1);
    EXPECT_EQ(fakes.fatal, std::vector<std::string>{"no display"});
}

TEST(RunModes, HeadlessAppliesOverridesAndNamesItsWorkers) {
    TempFolder folder;
    Fakes fakes;
    Arguments arguments;
    arguments.headless = true;
    arguments.config = folder.write("mesh-vpn.toml", config_document("client", folder.path() / "k"));
    arguments.dns_server = {korvane::platform::records::parse_ip_address("9.9.9.9").value(),
                            korvane::platform::records::parse_ip_address("2620:fe::fe").value()};
    arguments.password_file = folder.write("password", "a-password-of-some-length\n");
    EXPECT_EQ(run_entry(arguments, fakes.services()), 0);
    ASSERT_TRUE(fakes.service_config.has_value());
    EXPECT_EQ(fakes.service_config->dns_servers, arguments.dns_server);
    // The line break at the end of the password file is not part of the password.
    EXPECT_EQ(fakes.service_config->gateway_password.view(), "a-password-of-some-length");
    // The service runs on a worker of the service runtime.
    EXPECT_EQ(fakes.service_thread_name, "mesh-vpn");
    EXPECT_EQ(headless_worker_threads(config::VpnMode::client), 2u);
    EXPECT_EQ(headless_worker_threads(config::VpnMode::gateway), available_processors());
    EXPECT_GE(available_processors(), 1u);
    // hardware_concurrency may return 0 when the number is unknown; the maximum keeps the bound at
    // 1 in that case.
    EXPECT_LE(available_processors(), std::max(1u, std::thread::hardware_concurrency()));

    // Without overrides the file's list stays.
    arguments.dns_server.clear();
    arguments.password_file.reset();
    EXPECT_EQ(run_entry(arguments, fakes.services()), 0);
    // The second run assigned service_config again, so this is the list of the run without
    // overrides.
    EXPECT_EQ(korvane::platform::records::to_string(fakes.service_config->dns_servers.at(0)), "1.1.1.1");
}

TEST(RunModes, HeadlessFailuresEndFatally) {
    TempFolder folder;
    Fakes fakes;
    Arguments arguments;
    arguments.headless = true;
    arguments.config = folder.path() / "missing.toml";
    EXPECT_EQ(run_entry(arguments, fakes.services()), 1);
    EXPECT_EQ(fakes.fatal.back(),
              "configuration error: cannot read " + arguments.config->string() + ": No such file or directory");

    arguments.config = folder.write("mesh-vpn.toml", config_document("gateway", folder.path() / "k"));
    // The configuration itself is valid here; 2,000 bytes against the limit of 1,024 make the
    // password the sole reason to stop.
    arguments.password_file = folder.write("password", std::string(2000, 'p'));
    EXPECT_EQ(run_entry(arguments, fakes.services()), 1);
    EXPECT_EQ(fakes.fatal.back(), "configuration error: VPN password exceeds 1024 bytes");
    // The fake service sets this field as its first step, so an empty value covers both failed
    // runs so far.
    EXPECT_FALSE(fakes.service_config.has_value()) << "the service must not start";

    // Without the password file the run gets as far as the service, whose own error must then
    // reach the fatal log.
    arguments.password_file.reset();
    fakes.service_outcome = std::unexpected(errors::ServiceError{errors::ServiceError::HomeUnavailable{}});
    EXPECT_EQ(run_entry(arguments, fakes.services()), 1);
    EXPECT_EQ(fakes.fatal.back(), "Home is not responding. Check that your home host is running and connected.");
}

}  // namespace
