// korvane-demo: the whole system on this machine, as a new user first sees
// it. On the end-to-end rig (network namespaces of their own):
//
//   client ── relay ── home-host ── home-lan
//
// korvane-test-relay in relay (one relay, or two linked ones), the Home LAN
// in home-lan (a web page and a 32 MiB file served over HTTP, dnsmasq
// answering nas.home.arpa, an iperf3 server), korvane-test-home-host in
// home-host with no device paired yet, and in client the real
// korvane-vpn-helper. The device pairs with the Home host through the relay
// by the pairing code the host prints (korvane-test-pair-device, which asks
// before it approves: the codes both sides show are compared first), then
// korvane-host --headless connects it as that Home's client, and ordinary
// tools show what crosses the tunnel, each step with its result and time.
// A summary table follows, and the programs' logs are kept in the folder
// given (`--logs`) once they have stopped.
//
//   korvane-demo --logs <folder> [--relays 1|2] [--keep]
//   korvane-demo --network-state [<pid of a demonstration that ended>]
//
// --relays 2: the device joins the first relay and the Home host the
// second, so everything between them crosses the two linked relays on
// two-relay circuits. --keep: once the steps are done, the network stays up
// until SIGINT or SIGTERM, and the commands to enter each host are shown.
// SIGINT, SIGTERM or SIGHUP end the tool a step runs and stop it there; the
// rig removes what it made on every path.
//
// scripts/demo.sh builds it with the programs it runs and runs it (as
// root). Exit status 0 when every step that can pass did; 1 otherwise; 2 on
// a command-line error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/rig_support.hpp"
#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "support/rig_home.hpp"
#include "support/rig_programs.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig = korvane::testbed::rig;
namespace ts = korvane::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kService = rig::built_program("mesh-vpn/korvane-host");
const fs::path kPairDevice = rig::built_program("testbed/korvane-test-pair-device");
const fs::path kPing = "/usr/bin/ping";
const fs::path kDig = "/usr/bin/dig";
const fs::path kCurl = "/usr/bin/curl";
const fs::path kB3sum = "/usr/bin/b3sum";
const fs::path kIperf = "/usr/bin/iperf3";

// Not the test relay's seeds (0x52, 0x53), nor a relay's.
constexpr std::uint8_t kHostSeed = 0x71;
constexpr std::uint8_t kDeviceSeed = 0x72;
constexpr std::array<std::uint8_t, 16> kHostId = {0x5d, 0x3b, 0x1e, 0x02, 0x88, 0x4f, 0x4c, 0x9e,
                                                  0xb1, 0x21, 0xcf, 0xf0, 0x01, 0x15, 0x40, 0x00};
// The strict Home DNS at the tunnel's far end.
constexpr std::string_view kHomeDns = "10.77.0.1";
constexpr std::uint64_t kFileSize = 32ull * 1024 * 1024;
constexpr std::string_view kPage = "<html><body>Hello from the Home LAN</body></html>\n";
const std::string kLogFilter = "SPDLOG_LEVEL=mesh_vpn=info,warn";

std::atomic<bool> g_stopping{false};

bool stopping() {
    return g_stopping.load();
}

// SIGINT, SIGTERM and SIGHUP only note that a stop was asked for: the
// steps look between themselves, and the rig then removes what it made. A
// handler, not a blocked mask, so that what the helpers fork (and what
// the rig starts) keeps its own signals.
void note_stop(int) {
    if (!g_stopping.exchange(true)) {
        constexpr std::string_view text = "demo: stopping; removing what was made\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
}

void watch_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
}

// Once a stop is asked for, the tool a step is running is ended at once
// rather than at its bound (a slow download could take minutes): this
// process's children of those names, by their process IDs. The programs
// are left to the orderly stop.
void end_running_tools_on_stop() {
    std::thread([] {
        while (!stopping())
            std::this_thread::sleep_for(100ms);
        const std::string parent = std::to_string(::getpid());
        const std::vector<std::string> tools = {"ping", "dig", "curl", "b3sum", "iperf3"};
        for (int round = 0; round < 25; ++round) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator("/proc", error)) {
                const std::string pid = entry.path().filename().string();
                if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream in(entry.path() / "stat");
                std::string stat;
                std::getline(in, stat);
                // "<pid> (<name>) <state> <parent> …"; the name may hold spaces.
                const auto open = stat.find('(');
                const auto close = stat.rfind(')');
                if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
                const std::string name = stat.substr(open + 1, close - open - 1);
                std::istringstream rest(stat.substr(close + 2));
                std::string state;
                std::string parent_pid;
                rest >> state >> parent_pid;
                if (parent_pid == parent && std::find(tools.begin(), tools.end(), name) != tools.end())
                    ::kill(std::stoi(pid), SIGKILL);
            }
            std::this_thread::sleep_for(200ms);
        }
    }).detach();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds_text(double seconds) {
    return seconds < 10 ? fmt::format("{:.2f} s", seconds) : fmt::format("{:.1f} s", seconds);
}

std::string rate_text(double bits_per_second) {
    return bits_per_second >= 1e9 ? fmt::format("{:.2f} Gbit/s", bits_per_second / 1e9)
                                  : fmt::format("{:.1f} Mbit/s", bits_per_second / 1e6);
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// One row of the summary.
// `NotCarried`: a step the system by its design does not carry, shown
// with the reason.
enum class Outcome { Passed, Failed, NotCarried };

struct Row {
    std::string step;
    Outcome outcome = Outcome::Failed;
    // What it showed, or why it failed.
    std::string detail;
    // Its time or throughput.
    std::string figure;
};

std::string_view outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::Passed: return "passed";
        case Outcome::Failed: return "FAILED";
        case Outcome::NotCarried: return "not carried by design";
    }
    return "FAILED";
}

class Steps {
public:
    explicit Steps(std::size_t count) : count_(count) {}

    void announce(std::string_view step) {
        ++shown_;
        std::printf("\n[%zu/%zu] %.*s\n", shown_, count_, static_cast<int>(step.size()), step.data());
        std::fflush(stdout);
    }
    void record(Row row) {
        std::printf("      %s: %s%s\n", std::string(outcome_text(row.outcome)).c_str(), row.detail.c_str(),
                    row.figure.empty() ? "" : (" (" + row.figure + ")").c_str());
        std::fflush(stdout);
        rows_.push_back(std::move(row));
    }
    bool failed() const {
        for (const auto& row : rows_)
            if (row.outcome == Outcome::Failed) return true;
        return false;
    }
    // The table: one line per step; "| step | result | time or throughput |".
    void print_summary() const {
        std::printf("\nsummary\n\n| step | result | time or throughput |\n|---|---|---|\n");
        for (const auto& row : rows_)
            std::printf("| %s | %s | %s |\n", row.step.c_str(), std::string(outcome_text(row.outcome)).c_str(),
                        row.figure.empty() ? "-" : row.figure.c_str());
        for (const auto& row : rows_) {
            if (row.outcome == Outcome::NotCarried) std::printf("\n%s: %s", row.step.c_str(), row.detail.c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }

private:
    std::size_t count_;
    std::size_t shown_ = 0;
    std::vector<Row> rows_;
};

struct Options {
    fs::path logs;
    std::size_t relays = 1;
    bool keep = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--keep") {
            options.keep = true;
        } else if (option == "--logs" && i + 1 < argc) {
            options.logs = argv[++i];
        } else if (option == "--relays" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            if (value != "1" && value != "2") return std::nullopt;
            options.relays = value == "1" ? 1 : 2;
        } else {
            return std::nullopt;
        }
    }
    if (options.logs.empty()) return std::nullopt;
    return options;
}

// Every program's log (and the account service stand-in's) from the rig's
// folder into `logs`, one folder per host; the files a step fetched are
// left out.
void keep_logs(const fs::path& rig_folder, const fs::path& logs) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(rig_folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (!it->is_regular_file() || it->path().extension() != ".log") continue;
        const fs::path target = logs / fs::relative(it->path(), rig_folder);
        fs::create_directories(target.parent_path(), error);
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error);
    }
}

// Where the relays listen: the device's first, then the Home host's.
std::string relays_text(const rig::TestRelays& relays) {
    if (relays.relays.size() < 2) return relays.relays.front().address;
    return fmt::format("{} (the device's), linked to {} (the Home host's)", relays.relays[0].address,
                       relays.relays[1].address);
}

// iperf3 ends with status 1 on any signal: a server still running at the
// end is ended here, unjudged.
struct EndUnjudged {
    rig::Program* program = nullptr;
    ~EndUnjudged() {
        if (program == nullptr || program->ended()) return;
        ::kill(program->pid(), SIGKILL);
        (void)program->wait(10s);
    }
};

class Demo {
public:
    // With --keep the client stays connected: no disconnect step.
    explicit Demo(const Options& options) : options_(options), steps_(options.keep ? 10 : 11) {}

    int run() {
        const auto started = Clock::now();
        const bool went = run_steps();
        if (went && !stopping()) steps_.print_summary();
        // With --keep, the stop that takes the network down is the end
        // asked for, not an interruption.
        const bool kept = went && !stopping() && options_.keep;
        if (kept) keep_until_stopped();
        stop_programs();
        if (rig_) keep_logs(rig_->folder(), options_.logs);
        print_logs();
        // The rig goes: every program stopped, the namespaces and the
        // folder removed, the machine's state compared with its own.
        helper_.reset();
        home_.reset();
        rig_.reset();
        const bool clean = rig_failures_ == 0;
        if (!clean) std::printf("demo: the rig reported %d problem(s) above\n", rig_failures_.load());
        std::printf("demo: took %s in all\n", seconds_text(seconds_since(started)).c_str());
        return went && !steps_.failed() && clean && (kept || !stopping()) ? 0 : 1;
    }

private:
    // False when a step that everything after it needs did not work.
    bool run_steps() {
        if (!start_network()) return false;
        if (!pair()) return false;
        if (!connect()) return false;
        service_status();
        ping();
        dig();
        web_page();
        large_file();
        iperf();
        share_file();
        if (!options_.keep) disconnect();
        return !stopping();
    }

    void fail(const std::string& step, const std::string& why) { steps_.record({step, Outcome::Failed, why, ""}); }

    bool start_network() {
        const std::string step = "network: relay, Home LAN, Home host";
        steps_.announce(step);
        const auto started = Clock::now();
        rig_ = rig::Rig::start(rig::standard_topology(), [this](const std::string& failure) {
            ++rig_failures_;
            std::fprintf(stderr, "demo: %s\n", failure.c_str());
        });
        if (!rig_) {
            fail(step, "the namespaces could not be made");
            return false;
        }
        const auto relays = rig::start_test_relays(*rig_, options_.relays);
        if (!relays) {
            fail(step, "korvane-test-relay did not start");
            return false;
        }
        if (options_.relays == 2 && !rig::send_home_host_to_second_relay(*rig_)) {
            fail(step, "home-host's way to the second relay could not be set");
            return false;
        }
        rig::Host& home = rig_->host(rig::kHomeHost);
        rig::Host& lan = rig_->host(rig::kHomeLanHost);
        files_ = rig_->folder() / "files";
        fs::create_directory(files_);
        std::ofstream(files_ / "index.html") << kPage;
        korvane::testbed::test::write_known_file(files_ / "sample.bin", kFileSize, 154);
        const auto digest = lan.run_tool(kB3sum, {"--no-names", (files_ / "sample.bin").string()}, 60s);
        if (!digest.succeeded()) {
            fail(step, digest.describe(kB3sum, {"sample.bin"}));
            return false;
        }
        file_digest_ = first_line(digest.output);
        if (!rig::start_home_lan(*rig_, files_)) {
            fail(step, "the Home LAN's web server or dnsmasq did not start");
            return false;
        }
        auto home_host = ts::start_rig_home_host(home, {.seed = kHostSeed,
                                                        .host_id = kHostId,
                                                        .registry = home.folder() / "registry",
                                                        .environment = {"NO_COLOR=1", kLogFilter}});
        if (!home_host) {
            fail(step, home_host.error());
            return false;
        }
        home_ = std::make_unique<ts::RigHomeHost>(std::move(*home_host));
        steps_.record({step, Outcome::Passed,
                       fmt::format("korvane-test-relay at {}; Home host {}… ready, no device paired yet",
                                   relays_text(*relays), home_->identity.substr(0, 12)),
                       seconds_text(seconds_since(started))});
        return true;
    }

    // The host's pairing code to the device; both comparison codes shown and
    // compared; the device approves only when they are equal.
    bool pair() {
        const std::string step = "pairing through the relay";
        steps_.announce(step);
        const auto started = Clock::now();
        rig::Program& host = *home_->program;
        host.write_input("pair\n");
        const auto code = host.wait_for_line("pairing-code ", 30s);
        if (!code) {
            fail(step, "the Home host printed no pairing code:\n" + host.log());
            return false;
        }
        std::printf("      the Home host's pairing code: %s\n", code->c_str());
        rig::Host& client = rig_->host(rig::kClientHost);
        ts::write_identity(client.folder() / "device.key", kDeviceSeed);
        device_ = client.start({.name = "korvane-test-pair-device",
                                .path = kPairDevice,
                                .arguments = {"--identity", (client.folder() / "device.key").string(), "--code", *code,
                                              "--name", "Demo laptop", "--ask"},
                                .environment = {"NO_COLOR=1", kLogFilter},
                                .input = true});
        if (device_ == nullptr) {
            fail(step, "korvane-test-pair-device did not start");
            return false;
        }
        const auto device_code = device_->wait_for_line("comparison-code ", 90s);
        const auto host_code = host.wait_for_line("comparison-code ", 30s);
        if (!device_code || !host_code) {
            device_->close_input();
            fail(step, "no comparison code shown:\n" + device_->log() + "\n" + host.log());
            return false;
        }
        std::printf("      comparison code on the Home host: %s, on the device: %s\n", host_code->c_str(),
                    device_code->c_str());
        const bool same = *host_code == *device_code;
        device_->write_input(same ? "approve\n" : "decline\n");
        device_->close_input();
        std::printf("      %s\n", same ? "the codes match: the device approves" : "the codes DIFFER: declined");
        const auto end = device_->wait(150s);
        const auto paired = device_->wait_for_line("paired ", 1s);
        if (!same || !end || !end->process.clean() || !paired || paired->rfind(home_->identity, 0) != 0) {
            fail(step, "the device was not paired:\n" + device_->log());
            return false;
        }
        steps_.record(
            {step, Outcome::Passed,
             fmt::format("code {} on both sides; paired with {}…", *device_code, home_->identity.substr(0, 12)),
             seconds_text(seconds_since(started))});
        return true;
    }

    bool connect() {
        const std::string step = "connect: korvane-host --headless";
        steps_.announce(step);
        const auto started = Clock::now();
        rig::Host& client = rig_->host(rig::kClientHost);
        {
            // The helper's stand-in system (its private bus, the logind and
            // resolved stand-ins) writes to the standard error it inherits:
            // into a log of its own rather than among the steps.
            const int saved = ::dup(STDERR_FILENO);
            const int log =
                ::open((client.folder() / "system-bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (saved >= 0 && log >= 0) ::dup2(log, STDERR_FILENO);
            helper_ = ts::HelperInRigHost::start(client);
            if (saved >= 0 && log >= 0) ::dup2(saved, STDERR_FILENO);
            if (saved >= 0) ::close(saved);
            if (log >= 0) ::close(log);
        }
        if (!helper_) {
            fail(step, "korvane-vpn-helper did not get ready");
            return false;
        }
        // The paired device's own identity, now a Home client of that host.
        const fs::path config = ts::write_home_client_config(client, "client", kDeviceSeed, home_->identity);
        session_ = client.start({.name = "korvane-host",
                                 .path = kService,
                                 .arguments = {"--headless", "--config", config.string()},
                                 .environment = {"NO_COLOR=1", kLogFilter}});
        if (session_ == nullptr || !ts::wait_for_home_route(client, *session_, 90s)) {
            fail(step, "the Home LAN was never routed into korvane0:\n" + (session_ ? session_->log() : ""));
            return false;
        }
        steps_.record({step, Outcome::Passed, fmt::format("admitted; {} routed into korvane0", rig::kHomeLanPrefix),
                       seconds_text(seconds_since(started))});
        return true;
    }

    // The rest of the steps go on after a failure: each shows what it shows.
    rig::ToolRun in_client(const fs::path& tool, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit = 30s) {
        return rig_->host(rig::kClientHost).run_tool(tool, arguments, limit);
    }

    void service_status() {
        const std::string step = "korvane-host --service-status";
        steps_.announce(step);
        if (stopping()) return;
        const auto started = Clock::now();
        const auto run = in_client(kService, {"--service-status"});
        const double took = seconds_since(started);
        std::printf("%s", run.output.c_str());
        if (!run.succeeded() || run.output.empty()) {
            fail(step, run.describe(kService, {"--service-status"}));
            return;
        }
        steps_.record({step, Outcome::Passed, first_line(run.output), seconds_text(took)});
    }

    void ping() {
        const std::string step = fmt::format("ping -c 5 {}", rig::kHomeLanAddress);
        steps_.announce(step);
        if (stopping()) return;
        const std::vector<std::string> arguments = {"-n",  "-c", "5", "-i",
                                                    "0.2", "-W", "1", std::string(rig::kHomeLanAddress)};
        const auto run = in_client(kPing, arguments);
        std::size_t answers = 0;
        for (std::size_t at = 0; (at = run.output.find(" bytes from ", at)) != std::string::npos; ++at)
            ++answers;
        const auto summary = run.output.find("rtt min/avg/max");
        if (answers == 5) {
            steps_.record({step, Outcome::Passed, "5 of 5 answered",
                           summary == std::string::npos ? "" : first_line(run.output.substr(summary))});
        } else if (answers == 0 && !run.failure.empty()) {
            fail(step, run.describe(kPing, arguments));
        } else if (answers == 0) {
            steps_.record({step, Outcome::NotCarried,
                           "0 of 5 answered: the Home host's gateway carries a device's TCP and UDP into the Home "
                           "LAN and never ICMP, so an echo is not answered",
                           ""});
        } else {
            fail(step, fmt::format("{} of 5 answered", answers));
        }
    }

    void dig() {
        const std::string step = fmt::format("dig {} through strict Home DNS", rig::kHomeName);
        steps_.announce(step);
        if (stopping()) return;
        const std::vector<std::string> arguments = {
            "@" + std::string(kHomeDns), "+noall", "+answer", "+stats", "+time=3", "+tries=2",
            std::string(rig::kHomeName), "A"};
        // The answer lines' last words (the addresses), and the query time.
        const auto read = [](const std::string& output, std::string& query_time) {
            std::vector<std::string> addresses;
            std::istringstream lines(output);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind(";; Query time: ", 0) == 0) query_time = line.substr(15);
                if (line.empty() || line[0] == ';') continue;
                addresses.push_back(line.substr(line.find_last_of(" \t") + 1));
            }
            return addresses;
        };
        rig::ToolRun run;
        std::vector<std::string> addresses;
        std::string query_time;
        for (int attempt = 0; attempt < 3 && !stopping(); ++attempt) {
            run = in_client(kDig, arguments);
            addresses = read(run.output, query_time);
            if (run.succeeded() && addresses == std::vector<std::string>{std::string(rig::kHomeNameAddress)}) break;
            std::this_thread::sleep_for(1s);
        }
        if (run.succeeded() && addresses == std::vector<std::string>{std::string(rig::kHomeNameAddress)}) {
            steps_.record({step, Outcome::Passed,
                           fmt::format("{} is {} (dnsmasq in the Home LAN, asked by the Home host)", rig::kHomeName,
                                       rig::kHomeNameAddress),
                           query_time});
        } else {
            fail(step, fmt::format("wanted {}; {}", rig::kHomeNameAddress, run.describe(kDig, arguments)));
        }
    }

    std::string url(std::string_view file) const {
        return fmt::format("http://{}:{}/{}", rig::kHomeLanAddress, rig::kHomeWebPort, file);
    }

    void web_page() {
        const std::string step = "curl of the Home LAN's web page";
        steps_.announce(step);
        if (stopping()) return;
        const std::vector<std::string> arguments = {"--silent", "--show-error", "--max-time", "20", url("index.html")};
        const auto started = Clock::now();
        const auto run = in_client(kCurl, arguments);
        const double took = seconds_since(started);
        if (run.succeeded() && run.output == kPage) {
            steps_.record({step, Outcome::Passed, "the page as served: " + first_line(run.output), seconds_text(took)});
        } else {
            fail(step, run.describe(kCurl, arguments));
        }
    }

    void large_file() {
        const std::string step = "curl of a 32 MiB file, b3sum compared";
        steps_.announce(step);
        if (stopping()) return;
        const fs::path fetched = rig_->host(rig::kClientHost).folder() / "fetched.bin";
        const std::vector<std::string> arguments = {"--silent", "--show-error",   "--max-time",     "150",
                                                    "--output", fetched.string(), url("sample.bin")};
        const auto started = Clock::now();
        const auto run = in_client(kCurl, arguments, 160s);
        const double took = seconds_since(started);
        if (!run.succeeded()) {
            fail(step, run.describe(kCurl, arguments));
            return;
        }
        const auto digest = in_client(kB3sum, {"--no-names", fetched.string()}, 60s);
        std::error_code error;
        fs::remove(fetched, error);
        const std::string got = first_line(digest.output);
        if (!digest.succeeded() || got != file_digest_) {
            fail(step, fmt::format("b3sum {} here, {} in the Home LAN", got, file_digest_));
            return;
        }
        steps_.record({step, Outcome::Passed, fmt::format("b3sum {}… on both ends", got.substr(0, 16)),
                       fmt::format("{}, {}", seconds_text(took), rate_text(8.0 * kFileSize / took))});
    }

    void iperf() {
        const std::string step = "iperf3 through the tunnel, 5 s";
        steps_.announce(step);
        if (stopping()) return;
        const std::string server(rig::kHomeLanAddress);
        rig::Program* program = rig_->host(rig::kHomeLanHost)
                                    .start({.name = "iperf3-server",
                                            .path = kIperf,
                                            .arguments = {"--server", "--one-off", "--bind", server, "--forceflush"}});
        const EndUnjudged end{program};
        if (program == nullptr || !program->wait_for_text("Server listening", 30s)) {
            fail(step, "the iperf3 server did not start");
            return;
        }
        const std::vector<std::string> arguments = {"--client", server, "--time", "5", "--json"};
        const auto run = in_client(kIperf, arguments, 40s);
        const auto report = nlohmann::json::parse(run.output, nullptr, false);
        const double received =
            report.is_discarded()
                ? 0.0
                : report.value(nlohmann::json::json_pointer("/end/sum_received/bits_per_second"), 0.0);
        const auto bytes = report.is_discarded() ? std::uint64_t{0}
                                                 : report.value(nlohmann::json::json_pointer("/end/sum_received/bytes"),
                                                                std::uint64_t{0});
        if (!run.succeeded() || received <= 0) {
            fail(step, run.describe(kIperf, arguments));
            return;
        }
        steps_.record(
            {step, Outcome::Passed, fmt::format("TCP, {:.1f} MiB received", bytes / 1048576.0), rate_text(received)});
        (void)program->wait(10s);
    }

    void share_file() {
        const std::string step = "file shared to the Home host's downloads";
        steps_.announce(step);
        if (stopping()) return;
        steps_.record({step, Outcome::NotCarried,
                       "not run: files go between the devices of a Home, sent and accepted on the window's Files "
                       "tab; the Home host keeps the Home's directory and no downloads folder, and "
                       "korvane-host --headless has no Files tab",
                       ""});
    }

    void disconnect() {
        const std::string step = "disconnect";
        steps_.announce(step);
        if (stopping()) return;
        const auto started = Clock::now();
        const rig::ProgramEnd end = session_->stop();
        const double took = seconds_since(started);
        const auto routes = in_client("/bin/ip", {"-4", "route", "show", "table", "all"}).output;
        const bool gone = routes.find("korvane0") == std::string::npos;
        if (end.process.clean() && session_->log().find("VPN stopped") != std::string::npos && gone) {
            steps_.record(
                {step, Outcome::Passed, "\"VPN stopped\"; korvane0 and its routes removed", seconds_text(took)});
        } else {
            fail(step,
                 fmt::format("korvane-host ended with {}; korvane0 {}", end.text(), gone ? "removed" : "still routed"));
        }
    }

    // Stops the programs as a user would: the client before its helper, the
    // Home host before its account service; the rig stops the rest.
    void stop_programs() {
        if (session_ != nullptr && !session_->ended()) (void)session_->stop();
        helper_.reset();
        if (home_ && home_->program != nullptr && !home_->program->ended()) (void)home_->program->stop();
        if (home_) home_->account.reset();
        if (!rig_) return;
        for (const auto name : {rig::kClientHost, rig::kHomeHost, rig::kHomeLanHost, rig::kRelayHost})
            rig_->host(name).stop_programs();
    }

    void keep_until_stopped() {
        std::printf("\n--keep: the network and its programs stay up. Enter a host with:\n");
        for (const auto name : {rig::kClientHost, rig::kRelayHost, rig::kHomeHost, rig::kHomeLanHost}) {
            const rig::Host& host = rig_->host(name);
            std::printf("  %-10s ip netns exec %s bash\n", host.name().c_str(), host.namespace_name().c_str());
        }
        // client and home-host have private /run and /etc: a program's own
        // namespaces show them (the helper's socket, the Home host's files).
        std::printf("  client, with its /run:     nsenter --target %d --net --mount bash\n", helper_->program().pid());
        std::printf("  home-host, with its /etc:  nsenter --target %d --net --mount bash\n", home_->program->pid());
        std::printf("Press Ctrl-C (or send SIGTERM) to take it down.\n");
        std::fflush(stdout);
        while (!stopping())
            std::this_thread::sleep_for(200ms);
    }

    void print_logs() const {
        std::printf("\nlogs of every process: %s\n", options_.logs.c_str());
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(options_.logs, error); !error && it != fs::end(it);
             it.increment(error)) {
            if (it->is_regular_file()) std::printf("  %s\n", it->path().c_str());
        }
        std::fflush(stdout);
    }

    Options options_;
    Steps steps_;
    std::atomic<int> rig_failures_{0};
    std::unique_ptr<rig::Rig> rig_;
    // Declared after the rig, so that they go first.
    std::unique_ptr<ts::RigHomeHost> home_;
    std::unique_ptr<ts::HelperInRigHost> helper_;
    rig::Program* device_ = nullptr;
    rig::Program* session_ = nullptr;
    fs::path files_;
    std::string file_digest_;
};

// The machine's network state as `ip` and `nft` show it (the rig's own
// comparison: links, routes, rules, the nftables ruleset) and its named
// network namespaces, one line each, for scripts/demo.sh to compare before
// and after. Of the namespaces our programs' tests name "korvane-…" only
// those a demonstration of process `demo` left are shown: tests running
// beside it (the rigs', the TCP stack's, the DNS tests') make and remove
// their own, and a rig removes what ended ones left.
int print_network_state(const std::string& demo) {
    const auto state = rig::own_network_state();
    if (!state) {
        std::fprintf(stderr, "demo: %s\n", state.error().c_str());
        return 1;
    }
    const auto part = [](const char* name, const std::vector<std::string>& lines) {
        for (const auto& line : lines)
            std::printf("%s: %s\n", name, line.c_str());
    };
    part("link", state->links);
    part("route", state->routes);
    part("rule", state->rules);
    part("nft", state->ruleset);
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        // A demonstration's are "korvane-tb-<pid>-<n>-<host>".
        const std::string own = "korvane-tb-" + demo + "-";
        if (name.rfind("korvane-", 0) == 0 && (demo.empty() || name.rfind(own, 0) != 0)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    part("netns", names);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argc <= 3 && std::string_view(argv[1]) == "--network-state")
        return print_network_state(argc == 3 ? argv[2] : "none");
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(
            "usage: korvane-demo --logs <folder> [--relays 1|2] [--keep]\n"
            "       korvane-demo --network-state [<pid>]\n",
            stderr);
        return 2;
    }
    if (const auto why = ts::rig_programs_unavailable(); !why.empty()) {
        std::fprintf(stderr, "demo: %s\n", why.c_str());
        return 1;
    }
    for (const auto& tool : {kPing, kDig, kCurl, kB3sum, kIperf}) {
        if (!fs::exists(tool)) {
            std::fprintf(stderr, "demo: %s is missing (scripts/setup.sh installs it)\n", tool.c_str());
            return 1;
        }
    }
    std::error_code error;
    fs::create_directories(options->logs, error);
    if (error) {
        std::fprintf(stderr, "demo: cannot make the log folder %s: %s\n", options->logs.c_str(),
                     error.message().c_str());
        return 1;
    }
    watch_signals();
    end_running_tools_on_stop();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Demo(*options).run();
}
