#include "testbed/account_service/account_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testbed/rig/host.hpp"
#include "testbed/rig/process.hpp"
#include "testbed/rig/program.hpp"

namespace korvane::testbed::account_service {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kPython = "/usr/bin/python3";

std::expected<void, std::string> run_openssl(const std::vector<std::string>& arguments) {
    const auto run = rig::run_to_end(rig::Namespaces{}, kOpenssl, arguments, 30'000ms);
    if (!run.succeeded()) return std::unexpected(run.describe(kOpenssl, arguments));
    return {};
}

fs::path script_path() {
    return fs::path(KORVANE_TESTBED_SOURCE_DIR) / "src/testbed/account_service/account_service.py";
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(const fs::path& folder, const std::string& label,
                                                                    const std::string& alt_names) {
    TestCertificates made{folder / (label + "-ca.pem"), folder / (label + "-leaf.pem"), folder / (label + "-leaf.key")};
    const fs::path ca_key = folder / (label + "-ca.key");
    const std::vector<std::string> curve = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), curve.begin(), curve.end());
    ca.insert(ca.end(), {"-keyout", ca_key.string(), "-out", made.ca_file.string(), "-days", "2", "-subj",
                         "/CN=Korvane test CA " + label, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign"});
    if (auto done = run_openssl(ca); !done) return std::unexpected(done.error());
    std::vector<std::string> leaf = {"req", "-x509", "-CA", made.ca_file.string(), "-CAkey", ca_key.string()};
    leaf.insert(leaf.end(), curve.begin(), curve.end());
    leaf.insert(leaf.end(), {"-keyout", made.leaf_key_file.string(), "-out", made.leaf_file.string(), "-days", "2",
                             "-subj", "/CN=Korvane test account service", "-addext", "subjectAltName=" + alt_names,
                             "-addext", "basicConstraints=critical,CA:FALSE"});
    if (auto done = run_openssl(leaf); !done) return std::unexpected(done.error());
    return made;
}

std::expected<AccountServiceStandIn, std::string> AccountServiceStandIn::start(const fs::path& folder,
                                                                               StandInOptions options) {
    auto trusted = make_test_certificates(folder, "trusted", options.alt_names);
    if (!trusted) return std::unexpected(trusted.error());
    TestCertificates served = *trusted;
    if (options.foreign_ca) {
        auto foreign = make_test_certificates(folder, "foreign", options.alt_names);
        if (!foreign) return std::unexpected(foreign.error());
        served = *foreign;
    }

    nlohmann::json script = nlohmann::json::array();
    for (const auto& answer : options.answers) {
        nlohmann::json item = {{"status", answer.status}, {"body", answer.body}};
        if (!answer.headers.empty()) item["headers"] = answer.headers;
        if (answer.content_length) item["content_length"] = *answer.content_length;
        if (answer.chunked) item["chunked"] = true;
        if (answer.silent) item["silent"] = true;
        if (answer.hold_file) item["hold_file"] = answer.hold_file->string();
        script.push_back(std::move(item));
    }
    const fs::path script_file = folder / "answers.json";
    std::ofstream(script_file) << script.dump();

    AccountServiceStandIn stand_in;
    stand_in.server_name_ = options.server_name;
    stand_in.trust_anchors_ = trusted->ca_file;
    stand_in.log_file_ = folder / "requests.log";
    const fs::path port_file = folder / "port";
    std::error_code ignored;
    fs::remove(port_file, ignored);
    std::ofstream(stand_in.log_file_, std::ios::trunc).flush();

    const std::string audience = "https://" + options.server_name + ":PORT";
    const std::vector<std::string> arguments = {script_path().string(),
                                                "--cert",
                                                served.leaf_file.string(),
                                                "--key",
                                                served.leaf_key_file.string(),
                                                "--script",
                                                script_file.string(),
                                                "--port-file",
                                                port_file.string(),
                                                "--requests-log",
                                                stand_in.log_file_.string(),
                                                "--public-key",
                                                options.public_key_hex,
                                                "--audience",
                                                audience,
                                                "--issuer",
                                                options.issuer,
                                                "--path",
                                                options.request_target,
                                                "--time-limit",
                                                std::to_string(options.time_limit.count())};
    if (options.host != nullptr) {
        // Python's default SIGTERM ends it: the rig's stop is a clean end.
        stand_in.program_ = options.host->start(
            {.name = "account-service", .path = kPython, .arguments = arguments, .ends_by_sigterm = true});
        if (stand_in.program_ == nullptr)
            return std::unexpected(std::string("cannot start the account service stand-in"));
    } else {
        rig::Launch launch;
        launch.path = kPython;
        launch.arguments = arguments;
        launch.environment = rig::base_environment(folder);
        launch.folder = folder;
        launch.errors = STDERR_FILENO;
        auto launched = rig::launch(rig::Namespaces{}, launch);
        if (!launched) return std::unexpected("cannot start the account service stand-in: " + launched.error());
        stand_in.pid_ = launched->pid;
        stand_in.pidfd_ = launched->pidfd;
    }

    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(port_file)) {
        if (std::chrono::steady_clock::now() > give_up || stand_in.wait_for_end(0ms)) {
            std::string why = "the account service stand-in did not start";
            if (stand_in.program_ != nullptr) why += ":\n" + stand_in.program_->log();
            return std::unexpected(why);
        }
        std::this_thread::sleep_for(10ms);
    }
    stand_in.port_ = static_cast<std::uint16_t>(std::stoul(read_text(port_file)));
    return stand_in;
}

AccountServiceStandIn::AccountServiceStandIn(AccountServiceStandIn&& other) noexcept
    : program_(std::exchange(other.program_, nullptr)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      port_(other.port_),
      server_name_(std::move(other.server_name_)),
      trust_anchors_(std::move(other.trust_anchors_)),
      log_file_(std::move(other.log_file_)) {}

AccountServiceStandIn::~AccountServiceStandIn() {
    if (program_ != nullptr) program_->stop();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        rig::wait_for_end(pid_, pidfd_, 10'000ms);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::string AccountServiceStandIn::base_address() const {
    return "https://" + server_name_ + ":" + std::to_string(port_);
}

std::vector<std::string> AccountServiceStandIn::request_log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

bool AccountServiceStandIn::wait_for_end(std::chrono::milliseconds limit) {
    if (program_ != nullptr) return program_->ended() || program_->wait(limit).has_value();
    if (pid_ <= 0) return true;
    if (!rig::wait_for_end(pid_, pidfd_, limit)) return false;
    pid_ = -1;
    return true;
}

}  // namespace korvane::testbed::account_service
