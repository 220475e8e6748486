// korvane-tunnel-bench: a Home client's traffic through one relay into the
// Home LAN, measured on the end-to-end rig side by side with the two
// references a user would pick instead, in one run:
//
//   bare      client → relay → home-host → home-lan, the namespaces routing
//             (target 192.168.78.2, a second address of home-lan)
//   wireguard wireguard-go in client and in home-host over the same veths,
//             home-host forwarding into the Home LAN (target 192.168.79.2)
//   korvane   the client's korvane0 (the real helper) → korvane-test-relay →
//             korvane-test-home-host → its user-space gateway → home-lan
//             (target 192.168.77.2)
//
// Before measuring, a 64 MiB file fetched with curl through each path must
// hash (b3sum) as the original does. Then rounds, each path in turn: iperf3
// TCP with 1 and 4 streams, 200 UDP round trips to an echo in home-lan
// (answered by this program in that namespace) and, where the path answers
// ICMP, ping -c 200 (the Korvane gateway answers none, not even at its
// tunnel address 10.77.0.1), and for korvane UDP at a fixed
// offered rate with its loss. The CPU time of every process of a path is
// read from /proc around each run. A round whose bare single-stream rate
// is below half of the best bare round is marked "machine busy" and left
// out of the medians. At the end: the Home host's resident memory with
// one admitted client and with more, and with --profile a perf profile of
// the busiest process during one more Korvane TCP run.
//
//   korvane-tunnel-bench [--rounds N] [--seconds S] [--clients N]
//                        [--udp-rate RATE] [--profile]
//
// Needs root; scripts/tunnel-bench.sh builds it with the programs it
// runs (the tunnel-bench preset) and runs it. The exit status is 0 when
// every path carried the file intact and the measurements ran, whatever
// the figures; 1 otherwise; 2 on a command-line error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "measure.hpp"
#include "support/eventually.hpp"
#include "support/rig_home.hpp"
#include "support/rig_programs.hpp"
#include "support/rig_support.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig = korvane::testbed::rig;
namespace ts = korvane::test_support;
namespace bt = korvane::bench::tunnel;
using namespace std::chrono_literals;

const fs::path kService = rig::built_program("mesh-vpn/korvane-host");
const fs::path kHomeHostProgram = rig::built_program("testbed/korvane-test-home-host");
const fs::path kIperf = "/usr/bin/iperf3";
const fs::path kPing = "/usr/bin/ping";
const fs::path kCurl = "/usr/bin/curl";
const fs::path kIp = "/bin/ip";
const fs::path kWg = "/usr/bin/wg";
const fs::path kWireguardGo = "/usr/bin/wireguard-go";
const fs::path kB3sum = "/usr/bin/b3sum";
const fs::path kPerf = "/usr/bin/perf";

// Not korvane-test-relay's seeds (0x52, 0x53); the first client's seed
// follows the host's, the admitted extra clients' the ones after it.
constexpr std::uint8_t kHostSeed = 0x61;
constexpr std::uint8_t kFirstClientSeed = 0x62;
constexpr std::array<std::uint8_t, 16> kHostId = {0x3f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x14, 0x71, 0x47};
constexpr std::uint64_t kSampleSize = 64ull * 1024 * 1024;
constexpr unsigned kSecondWebPort = 8080;

// Addresses of home-lan outside the Home LAN, so that the bare and
// WireGuard paths reach home-lan by routes of their own while korvane0
// holds the Home LAN's own prefix.
constexpr std::string_view kBareLanPrefix = "192.168.78.0/24";
constexpr std::string_view kBareTarget = "192.168.78.2";
constexpr std::string_view kWgLanPrefix = "192.168.79.0/24";
constexpr std::string_view kWgTarget = "192.168.79.2";
constexpr std::string_view kWgLink = "wgb0";
constexpr unsigned kWgPort = 51820;

struct Options {
    int rounds = 5;
    int seconds = 10;
    int clients = 16;
    std::string udp_rate = "300M";
    bool profile = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--profile") {
            options.profile = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (option == "--rounds") {
                options.rounds = std::stoi(value);
            } else if (option == "--seconds") {
                options.seconds = std::stoi(value);
            } else if (option == "--clients") {
                options.clients = std::stoi(value);
            } else if (option == "--udp-rate") {
                options.udp_rate = value;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (options.rounds < 1 || options.seconds < 1 || options.clients < 2 || options.clients > 64) return std::nullopt;
    return options;
}

bool g_failed = false;

void report_failure(const std::string& text) {
    g_failed = true;
    std::fprintf(stderr, "tunnel-bench: %s\n", text.c_str());
}

// A tool run in `host` that must succeed; its standard output, or none
// (reported).
std::optional<std::string> must_run(const rig::Host& host, const fs::path& tool, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = 30s) {
    const auto run = host.run_tool(tool, args, limit);
    if (!run.succeeded()) {
        report_failure("in " + host.name() + ": " + run.describe(tool, args));
        return std::nullopt;
    }
    return run.output;
}

// One process taking part in a path, by the name the table gives it.
struct Party {
    std::string name;
    pid_t pid = -1;
    // The relay's CPU is shown apart from the total.
    bool relay = false;
};

struct Path {
    std::string name;
    // Where iperf3 and curl go, and where ping goes.
    std::string target;
    std::string ping_target;
    std::vector<Party> parties;
};

// One run of one figure: its value (bits per second, or the median round
// trip in µs), the bytes it moved and each party's CPU time meanwhile.
struct Sample {
    double value = 0;
    double extra = 0;  // UDP: loss in percent; round trips: the 99th percentile
    double p90 = 0;
    // Round trips: ping's 50th, 90th and 99th percentiles, µs.
    std::array<double, 3> ping{};
    std::uint64_t bytes = 0;
    std::map<std::string, std::uint64_t> cpu;
    bool busy = false;
};

std::map<std::string, std::uint64_t> cpu_of(const Path& path) {
    std::map<std::string, std::uint64_t> cpu;
    for (const auto& party : path.parties)
        cpu[party.name] = bt::cpu_nanoseconds(party.pid).value_or(0);
    return cpu;
}

void take_cpu_delta(Sample& sample, const std::map<std::string, std::uint64_t>& before, const Path& path) {
    for (const auto& [name, after] : cpu_of(path))
        sample.cpu[name] = after - std::min(after, before.at(name));
}

std::optional<Sample> run_iperf(const rig::Host& client, const Path& path, int streams, int seconds,
                                std::optional<std::string> udp_rate) {
    std::vector<std::string> args = {
        "-c", path.target, "-J", "-t", std::to_string(seconds), "-P", std::to_string(streams)};
    // Datagrams that fit every path's MTU (korvane0 carries 1400 bytes).
    if (udp_rate) args.insert(args.end(), {"-u", "-b", *udp_rate, "-l", "1200"});
    // The iperf3 server takes one test at a time and may still be ending
    // the last one: a refused start is tried again.
    rig::ToolRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = cpu_of(path);
        run = client.run_tool(kIperf, args, std::chrono::seconds(seconds + 30));
        const auto result = bt::parse_iperf_report(run.output, udp_rate.has_value());
        if (!result) {
            std::this_thread::sleep_for(1s);
            continue;
        }
        Sample sample;
        take_cpu_delta(sample, before, path);
        // A UDP run's sum is the sender's: what arrived is what the loss
        // left of it.
        sample.value = result->bits_per_second * (1 - result->lost_percent / 100);
        sample.bytes =
            static_cast<std::uint64_t>(static_cast<double>(result->bytes) * (1 - result->lost_percent / 100));
        sample.extra = result->lost_percent;
        return sample;
    }
    report_failure(fmt::format("iperf3 over {} gave no report: {}", path.name, run.describe(kIperf, args)));
    return std::nullopt;
}

// A UDP echo in home-lan, answered by this process in that host's
// namespace: the round trip every path can carry (the Korvane gateway
// answers no ICMP, so ping cannot cross it into the Home LAN).
constexpr std::uint16_t kEchoPort = 7;

class UdpEcho {
public:
    // One socket per address, so that each answer leaves from the address
    // its probe went to (WireGuard's peer accepts only its allowed sources).
    UdpEcho(const rig::Host& host, std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
        thread_ = std::thread([this, &host] {
            const auto ran = host.run([this] { serve(); });
            if (!ran.empty()) report_failure("the UDP echo in " + host.name() + ": " + ran);
            ready_ = true;
        });
        // It binds first, then serves.
        for (int wait = 0; wait < 250 && !ready_; ++wait)
            std::this_thread::sleep_for(20ms);
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

private:
    void serve() {
        std::vector<pollfd> sockets;
        for (const auto& text : addresses_) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kEchoPort);
            ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error("bind " + text + ": " + std::strerror(errno));
            sockets.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        }
        ready_ = true;
        std::array<char, 2048> buffer{};
        while (!stop_) {
            if (::poll(sockets.data(), sockets.size(), 200) <= 0) continue;
            for (const auto& socket : sockets) {
                if (!(socket.revents & POLLIN)) continue;
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const auto got = ::recvfrom(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&peer), &length);
                if (got > 0)
                    ::sendto(socket.fd, buffer.data(), static_cast<std::size_t>(got), 0,
                             reinterpret_cast<sockaddr*>(&peer), length);
            }
        }
        for (const auto& socket : sockets)
            ::close(socket.fd);
    }

    std::vector<std::string> addresses_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 200 UDP round trips from `client` to the echo at `target`, 10 ms apart,
// each waited for at most 1 s; the answered ones' times in µs.
std::vector<double> udp_round_trips(const rig::Host& client, const std::string& target) {
    std::vector<double> times;
    const auto ran = client.run([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kEchoPort);
        ::inet_pton(AF_INET, target.c_str(), &address.sin_addr);
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        std::array<char, 64> probe{};
        std::array<char, 2048> answer{};
        for (std::uint32_t n = 0; n < 200; ++n) {
            std::memcpy(probe.data(), &n, sizeof n);
            const auto sent = std::chrono::steady_clock::now();
            if (::send(fd, probe.data(), probe.size(), 0) < 0) continue;
            // Late answers of earlier probes are skipped.
            while (true) {
                const auto got = ::recv(fd, answer.data(), answer.size(), 0);
                if (got < 0) break;
                std::uint32_t echoed = 0;
                std::memcpy(&echoed, answer.data(), sizeof echoed);
                if (got == static_cast<ssize_t>(probe.size()) && echoed == n) {
                    times.push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    });
    if (!ran.empty()) report_failure("the UDP round trips from " + client.name() + ": " + ran);
    return times;
}

// ping -c 200 to `path.ping_target` (none for a path that answers no
// ICMP), and 200 UDP round trips to the echo at its target.
std::optional<Sample> run_round_trips(const rig::Host& client, const Path& path) {
    Sample sample;
    if (!path.ping_target.empty()) {
        const std::vector<std::string> args = {"-n", "-c", "200", "-i", "0.01", "-W", "1", path.ping_target};
        const auto run = client.run_tool(kPing, args, 60s);
        const auto times = bt::parse_ping_times(run.output);
        if (times.size() < 100) {
            report_failure(fmt::format("ping over {} had {} of 200 answers: {}", path.name, times.size(),
                                       run.describe(kPing, args)));
            return std::nullopt;
        }
        sample.ping = {bt::percentile(times, 0.5), bt::percentile(times, 0.9), bt::percentile(times, 0.99)};
    }
    const auto before = cpu_of(path);
    const auto times = udp_round_trips(client, path.target);
    take_cpu_delta(sample, before, path);
    if (times.size() < 100) {
        report_failure(fmt::format("the UDP echo over {} answered {} of 200 probes", path.name, times.size()));
        return std::nullopt;
    }
    sample.value = bt::percentile(times, 0.5);
    sample.p90 = bt::percentile(times, 0.9);
    sample.extra = bt::percentile(times, 0.99);
    return sample;
}

// ---- Setting the paths up ---------------------------------------------------

std::string extra_client_host(int n) {
    return fmt::format("extra-{}", n);
}

// `extra_clients` more client hosts with system folders, each linked to the
// relay host (10.97.<n>.2, the relay 10.97.<n>.1), which routes them to the
// test relay's address: the Home clients that are admitted only for the
// Home host's memory, each with a helper of its own.
rig::Topology bench_topology(int extra_clients) {
    rig::Topology topology = rig::standard_topology();
    for (int n = 1; n <= extra_clients; ++n) {
        const std::string name = extra_client_host(n);
        topology.hosts.push_back({.name = name, .system_folders = true});
        topology.links.push_back({{name, {fmt::format("10.97.{}.2/24", n)}},
                                  {std::string(rig::kRelayHost), {fmt::format("10.97.{}.1/24", n)}}});
        topology.routes.push_back({name, "default", fmt::format("10.97.{}.1", n)});
    }
    for (auto& host : topology.hosts) {
        if (host.name == rig::kHomeHost) host.forwarding = true;
    }
    const std::string client(rig::kClientHost);
    const std::string relay(rig::kRelayHost);
    const std::string home(rig::kHomeHost);
    const std::string lan_address(rig::kHomeLanAddress);
    topology.routes.push_back({client, std::string(kBareLanPrefix), std::string(rig::kRelayClientSide)});
    topology.routes.push_back({relay, std::string(kBareLanPrefix), std::string(rig::kHomeHostAddress)});
    topology.routes.push_back({home, std::string(kBareLanPrefix), lan_address});
    topology.routes.push_back({home, std::string(kWgLanPrefix), lan_address});
    return topology;
}

// The bare and WireGuard targets as addresses of home-lan's loopback,
// which home-host routes to over the Home LAN link: the Home host's
// selected link keeps the one network its policy approved.
bool add_lan_targets(const rig::Host& lan) {
    return must_run(lan, kIp, {"address", "add", std::string(kBareTarget) + "/32", "dev", "lo"}) &&
           must_run(lan, kIp, {"address", "add", std::string(kWgTarget) + "/32", "dev", "lo"});
}

// wireguard-go in `host` with link wgb0 up at `address`, its peer at
// `endpoint` (or none, for the side that only answers).
struct WgEnd {
    rig::Program* program = nullptr;
    std::string public_key;
};

std::optional<std::string> wg_key(const rig::Host& host, const fs::path& file) {
    const auto key = must_run(host, kWg, {"genkey"});
    if (!key) return std::nullopt;
    std::ofstream(file) << *key;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto pub = must_run(host, "/bin/sh", {"-c", fmt::format("{} pubkey < '{}'", kWg.string(), file.string())});
    if (!pub) return std::nullopt;
    return pub->substr(0, pub->find('\n'));
}

rig::Program* start_wireguard_go(rig::Host& host) {
    auto* program = host.start({.name = "wireguard-go",
                                .path = kWireguardGo,
                                .arguments = {"-f", std::string(kWgLink)},
                                // This kernel may have WireGuard built in; the
                                // reference here is the user-space one.
                                .environment = {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"},
                                .ends_by_sigterm = true});
    if (program == nullptr) return nullptr;
    const bool up = ts::eventually(
        [&] {
            return host.run_tool(kIp, {"link", "show", "dev", std::string(kWgLink)}).succeeded();
        },
        20s, 200ms);
    if (!up) {
        report_failure("wireguard-go made no " + std::string(kWgLink) + " in " + host.name() + ":\n" + program->log());
        return nullptr;
    }
    return program;
}

// wireguard-go in client and home-host, client 10.99.0.2 and home-host
// 10.99.0.1, the client routing the WireGuard target prefix into it.
std::optional<std::pair<pid_t, pid_t>> start_wireguard(rig::Host& client, rig::Host& home) {
    const auto client_key = wg_key(client, client.folder() / "wg.key");
    const auto home_key = wg_key(home, home.folder() / "wg.key");
    if (!client_key || !home_key) return std::nullopt;
    auto* client_wg = start_wireguard_go(client);
    auto* home_wg = start_wireguard_go(home);
    if (client_wg == nullptr || home_wg == nullptr) return std::nullopt;
    const std::string link(kWgLink);
    const std::string port = std::to_string(kWgPort);
    const bool configured =
        must_run(home, kWg,
                 {"set", link, "private-key", (home.folder() / "wg.key").string(), "listen-port", port, "peer",
                  *client_key, "allowed-ips", "10.99.0.2/32"}) &&
        must_run(client, kWg,
                 {"set", link, "private-key", (client.folder() / "wg.key").string(), "listen-port", port, "peer",
                  *home_key, "allowed-ips", "10.99.0.0/24," + std::string(kWgLanPrefix), "endpoint",
                  std::string(rig::kHomeHostAddress) + ":" + port}) &&
        must_run(home, kIp, {"address", "add", "10.99.0.1/24", "dev", link}) &&
        must_run(client, kIp, {"address", "add", "10.99.0.2/24", "dev", link}) &&
        must_run(home, kIp, {"link", "set", link, "mtu", "1420", "up"}) &&
        must_run(client, kIp, {"link", "set", link, "mtu", "1420", "up"}) &&
        must_run(client, kIp, {"route", "add", std::string(kWgLanPrefix), "dev", link});
    if (!configured) return std::nullopt;
    return std::pair{client_wg->pid(), home_wg->pid()};
}

// The Home host with its device registry (every client confirmed) and its
// account service stand-in; then the helper and the first client with its
// saved Home. What the rest of the run needs of them.
struct KorvaneSide {
    std::optional<ts::RigHomeHost> host_run;
    rig::Program* home = nullptr;
    std::unique_ptr<ts::HelperInRigHost> helper;
    rig::Program* client = nullptr;
    std::vector<std::string> client_identities;
    std::string host_identity;

    // The client first: the helper removes korvane0 when it stops.
    ~KorvaneSide() {
        if (client != nullptr && !client->ended()) (void)client->stop();
        helper.reset();
    }
};

fs::path client_config(rig::Host& client, int n, const std::string& host_identity, const std::string& link) {
    return ts::write_home_client_config(client, fmt::format("client{}", n),
                                        static_cast<std::uint8_t>(kFirstClientSeed + n), host_identity, link);
}

bool start_korvane(rig::Rig& bench_rig, const Options& options, KorvaneSide& side) {
    rig::Host& home = bench_rig.host(rig::kHomeHost);
    rig::Host& client = bench_rig.host(rig::kClientHost);
    side.host_identity = ts::identity_of_seed(kHostSeed).text();
    const fs::path registry = home.folder() / "registry";
    for (int n = 0; n < options.clients; ++n) {
        const auto seed = static_cast<std::uint8_t>(kFirstClientSeed + n);
        side.client_identities.push_back(ts::identity_of_seed(seed).text());
        const auto why =
            ts::write_confirmed_device(registry, side.host_identity, side.client_identities.back(),
                                       fmt::format("Bench laptop {}", n), static_cast<std::uint8_t>(0x10 + n));
        if (!why.empty()) {
            report_failure("the device registry: " + why);
            return false;
        }
    }
    auto host_run = ts::start_rig_home_host(home, {.seed = kHostSeed,
                                                   .host_id = kHostId,
                                                   .registry = registry,
                                                   .environment = {"NO_COLOR=1", "SPDLOG_LEVEL=mesh_vpn=info,warn"},
                                                   .answers = 4096});
    if (!host_run) {
        report_failure(host_run.error());
        return false;
    }
    side.host_run.emplace(std::move(*host_run));
    side.home = side.host_run->program;
    side.helper = ts::HelperInRigHost::start(client);
    if (!side.helper) {
        report_failure("korvane-vpn-helper did not start");
        return false;
    }
    const fs::path config = client_config(client, 0, side.host_identity, "korvane0");
    side.client = client.start({.name = "korvane-host",
                                .path = kService,
                                .arguments = {"--headless", "--config", config.string()},
                                .environment = {"NO_COLOR=1", "SPDLOG_LEVEL=mesh_vpn=info,warn"}});
    if (side.client == nullptr) return false;
    if (!ts::wait_for_home_route(client, *side.client, 90s)) {
        report_failure("the Home LAN was never routed into korvane0:\n" + side.client->log() + "\nhelper:\n" +
                       side.helper->program().log() + "\nhome host:\n" + side.home->log());
        return false;
    }
    return true;
}

// ---- The table --------------------------------------------------------------

struct Figure {
    std::string name;
    // Per path name, one sample per round.
    std::map<std::string, std::vector<Sample>> samples;
};

std::vector<double> kept_values(const std::vector<Sample>& samples, const std::function<double(const Sample&)>& of) {
    std::vector<double> values;
    for (const auto& sample : samples) {
        if (!sample.busy) values.push_back(of(sample));
    }
    return values;
}

std::string spread_text(const std::vector<double>& values, const std::function<std::string(double)>& show) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fmt::format("{} ({} .. {})", show(bt::median(values)), show(*low), show(*high));
}

// CPU nanoseconds per MiB moved: per party, and the total without the relay.
std::string cpu_text(const Path& path, const std::vector<Sample>& samples) {
    std::string text;
    double total = 0;
    double relay = 0;
    for (const auto& party : path.parties) {
        const auto values = kept_values(samples, [&](const Sample& sample) {
            return sample.bytes ? static_cast<double>(sample.cpu.at(party.name)) / 1e3 /
                                      (static_cast<double>(sample.bytes) / (1024.0 * 1024.0))
                                : 0.0;
        });
        const double per_mib = bt::median(values);
        (party.relay ? relay : total) += per_mib;
        text += fmt::format("      {:<24} {:>9.0f} µs CPU/MiB\n", party.name, per_mib);
    }
    text += fmt::format("      {:<24} {:>9.0f} µs CPU/MiB (relay apart: {:.0f})\n", "total", total, relay);
    return text;
}

double total_cpu_per_mib(const Path& path, const std::vector<Sample>& samples) {
    double total = 0;
    for (const auto& party : path.parties) {
        if (party.relay) continue;
        total += bt::median(kept_values(samples, [&](const Sample& sample) {
            return sample.bytes ? static_cast<double>(sample.cpu.at(party.name)) / 1e3 /
                                      (static_cast<double>(sample.bytes) / (1024.0 * 1024.0))
                                : 0.0;
        }));
    }
    return total;
}

std::string ping_cpu_text(const Path& path, const std::vector<Sample>& samples) {
    std::string text = "      CPU over 200 UDP round trips:";
    for (const auto& party : path.parties) {
        const auto values = kept_values(samples, [&](const Sample& sample) { return sample.cpu.at(party.name) / 1e6; });
        text += fmt::format(" {} {:.0f} ms;", party.name, bt::median(values));
    }
    return text + "\n";
}

// The party with the most CPU time over a path's samples.
const Party* busiest(const Path& path, const std::vector<Sample>& samples) {
    const Party* found = nullptr;
    std::uint64_t most = 0;
    for (const auto& party : path.parties) {
        std::uint64_t sum = 0;
        for (const auto& sample : samples)
            sum += sample.cpu.at(party.name);
        if (found == nullptr || sum > most) {
            found = &party;
            most = sum;
        }
    }
    return found;
}

void profile(const rig::Host& client, const Path& path, const Party& party, int seconds, const fs::path& folder) {
    const fs::path data = folder / "perf.data";
    std::printf("\nprofile: perf record of %s (pid %d) during one more %s TCP run of %d s\n", party.name.c_str(),
                party.pid, path.name.c_str(), seconds);
    std::thread recorder([&] {
        const auto run = rig::run_to_end(rig::Namespaces{}, kPerf,
                                         {"record", "-q", "-g", "-F", "999", "-p", std::to_string(party.pid), "-o",
                                          data.string(), "--", "sleep", std::to_string(seconds)},
                                         std::chrono::seconds(seconds + 60));
        if (!run.succeeded()) report_failure(run.describe(kPerf, {"record"}));
    });
    std::this_thread::sleep_for(300ms);
    (void)run_iperf(client, path, 1, seconds, std::nullopt);
    recorder.join();
    const auto report = rig::run_to_end(
        rig::Namespaces{}, kPerf,
        {"report", "-i", data.string(), "--stdio", "--no-children", "--sort", "symbol", "-q", "-g", "none"}, 120s);
    int shown = 0;
    std::istringstream lines(report.output);
    std::string line;
    std::printf("top 15 functions of %s (self time):\n", party.name.c_str());
    while (shown < 15 && std::getline(lines, line)) {
        if (line.find('%') == std::string::npos) continue;
        // perf pads each line to its widest symbol and ends it with empty
        // columns.
        line.erase(line.find_last_not_of(" -") + 1);
        if (line.size() > 160) line = line.substr(0, 157) + "...";
        std::printf("  %s\n", line.c_str());
        ++shown;
    }
    if (shown == 0) std::printf("  (perf report showed nothing)\n%s\n", report.errors.c_str());
}

// iperf3 ends with status 1 on any signal: its end is taken unjudged
// before the rig would stop it.
struct EndUnjudged {
    rig::Program* program;
    ~EndUnjudged() {
        if (program == nullptr || program->ended()) return;
        ::kill(program->pid(), SIGKILL);
        (void)program->wait(10s);
    }
};

int run(const Options& options) {
    if (const auto why = ts::rig_programs_unavailable(); !why.empty()) {
        std::fprintf(stderr, "tunnel-bench: %s (scripts/tunnel-bench.sh builds with the tunnel-bench preset)\n",
                     why.c_str());
        return 1;
    }
    for (const auto& tool : {kIperf, kPing, kCurl, kWg, kWireguardGo, kB3sum}) {
        if (!fs::exists(tool)) {
            std::fprintf(stderr, "tunnel-bench: %s is missing (scripts/setup.sh installs it)\n", tool.c_str());
            return 1;
        }
    }
    const std::string load_at_start = bt::load_average();
    auto bench_rig = rig::Rig::start(bench_topology(options.clients - 1), report_failure);
    if (!bench_rig) return 1;
    rig::Host& client = bench_rig->host(rig::kClientHost);
    rig::Host& lan = bench_rig->host(rig::kHomeLanHost);
    rig::Host& home = bench_rig->host(rig::kHomeHost);
    const auto relays = rig::start_test_relays(*bench_rig, 1);
    if (!relays || !add_lan_targets(lan)) return 1;

    const fs::path files = bench_rig->folder() / "files";
    fs::create_directory(files);
    korvane::testbed::test::write_known_file(files / "sample.bin", kSampleSize, 147);
    const auto original = must_run(lan, kB3sum, {"--no-names", (files / "sample.bin").string()}, 120s);
    if (!original) return 1;
    const auto home_lan = rig::start_home_lan(*bench_rig, files);
    if (!home_lan) return 1;
    const UdpEcho echo(lan, {std::string(rig::kHomeLanAddress), std::string(kBareTarget), std::string(kWgTarget)});
    // A second web server on every address of home-lan, for the bare and
    // WireGuard paths' own addresses, and the iperf3 server.
    auto* web = lan.start({.name = "http-server-all",
                           .path = "/usr/bin/python3",
                           .arguments = {"-u", "-m", "http.server", std::to_string(kSecondWebPort), "--bind", "0.0.0.0",
                                         "--directory", files.string()},
                           .ends_by_sigterm = true});
    auto* iperf = lan.start({.name = "iperf3-server", .path = kIperf, .arguments = {"-s", "--forceflush"}});
    const EndUnjudged iperf_end{iperf};
    if (web == nullptr || !web->wait_for_line("Serving HTTP on", 30s) || iperf == nullptr ||
        !iperf->wait_for_text("Server listening", 30s)) {
        report_failure("the Home LAN's second web server or iperf3 did not start");
        return 1;
    }

    // WireGuard first: its link and routes in client are in place before
    // the helper makes korvane0.
    const auto wireguard = start_wireguard(client, home);
    if (!wireguard) return 1;
    KorvaneSide korvane;
    if (!start_korvane(*bench_rig, options, korvane)) return 1;

    std::vector<Path> paths = {
        {.name = "bare", .target = std::string(kBareTarget), .ping_target = std::string(kBareTarget), .parties = {}},
        {.name = "wireguard-go",
         .target = std::string(kWgTarget),
         .ping_target = std::string(kWgTarget),
         .parties = {{"wireguard-go client", wireguard->first}, {"wireguard-go home", wireguard->second}}},
        {.name = "korvane",
         .target = std::string(rig::kHomeLanAddress),
         .ping_target = {},
         .parties = {{"korvane-host", korvane.client->pid()},
                     {"korvane-test-home-host", korvane.home->pid()},
                     {"korvane-vpn-helper", korvane.helper->program().pid()},
                     {"korvane-test-relay", relays->program->pid(), true}}},
    };

    // The Home host's memory with one admitted client, then with more,
    // before any traffic: each further client a korvane-host --headless
    // with its own helper in a host of its own, admitted and idle; stopped
    // again before the measurements.
    std::string memory;
    {
        std::this_thread::sleep_for(3s);
        const auto rss_one = bt::resident_bytes(korvane.home->pid()).value_or(0);
        std::vector<std::unique_ptr<ts::HelperInRigHost>> helpers;
        std::vector<rig::Program*> extra;
        for (int n = 1; n < options.clients; ++n) {
            rig::Host& host = bench_rig->host(extra_client_host(n));
            auto helper = ts::HelperInRigHost::start(host);
            if (!helper) break;
            helpers.push_back(std::move(helper));
            const fs::path config = client_config(host, n, korvane.host_identity, "korvane0");
            extra.push_back(host.start({.name = "korvane-host",
                                        .path = kService,
                                        .arguments = {"--headless", "--config", config.string()},
                                        .environment = {"NO_COLOR=1", "SPDLOG_LEVEL=mesh_vpn=info,warn"}}));
        }
        const auto admitted_extra = [&] {
            std::size_t count = 0;
            for (auto* program : extra)
                count += program != nullptr && !program->ended() &&
                         program->log().find("Home admission accepted") != std::string::npos;
            return count;
        };
        ts::eventually([&] { return admitted_extra() == static_cast<std::size_t>(options.clients - 1); }, 120s, 200ms);
        // Their sessions settle (routes, DNS) before the reading.
        std::this_thread::sleep_for(5s);
        const std::size_t more = admitted_extra();
        const auto rss_many = bt::resident_bytes(korvane.home->pid()).value_or(0);
        const double per_client =
            more ? (static_cast<double>(rss_many) - static_cast<double>(rss_one)) / static_cast<double>(more) : 0.0;
        memory = fmt::format(
            "Home host memory: RSS {} bytes with 1 admitted client, {} bytes with {} admitted\n"
            "  ({} of {} further korvane-host --headless clients, each with its own helper in a host of its own, "
            "logged \"Home admission accepted\" and still ran; idle, no traffic yet; the Home host prints no count of "
            "its own)\n"
            "  per admitted client: {:.0f} bytes (RSS difference / {})\n",
            rss_one, rss_many, 1 + more, more, options.clients - 1, per_client, more);
        std::fputs(memory.c_str(), stderr);
        for (auto* program : extra) {
            if (program != nullptr) (void)program->stop();
        }
        // The latest first: each helper's stand-in logind was forked with
        // the earlier ones' stop pipes open.
        while (!helpers.empty())
            helpers.pop_back();
    }
    // The file through each path, hashed on both ends.
    std::printf("integrity: a %llu MiB file fetched with curl through each path, b3sum on both ends\n",
                static_cast<unsigned long long>(kSampleSize >> 20));
    for (const auto& path : paths) {
        const unsigned port = path.name == "korvane" ? rig::kHomeWebPort : kSecondWebPort;
        const std::string url = fmt::format("http://{}:{}/sample.bin", path.target, port);
        const fs::path fetched = client.folder() / ("fetched-" + path.name + ".bin");
        const auto started = std::chrono::steady_clock::now();
        if (!must_run(client, kCurl,
                      {"--silent", "--show-error", "--max-time", "120", "--output", fetched.string(), url}, 150s))
            return 1;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto digest = must_run(client, kB3sum, {"--no-names", fetched.string()}, 120s);
        if (!digest) return 1;
        const bool same = *digest == *original;
        std::printf("  %-13s %s  %s (%.1f s)\n", path.name.c_str(), digest->substr(0, 16).c_str(),
                    same ? "same as the original" : "DIFFERS from the original", seconds);
        if (!same) {
            report_failure("the file fetched over " + path.name + " is not the original");
            return 1;
        }
        fs::remove(fetched);
    }

    Figure tcp1{"TCP, 1 stream", {}};
    Figure tcp4{"TCP, 4 streams", {}};
    Figure ping{"round trips, 200 each (µs)", {}};
    Figure udp{"UDP at " + options.udp_rate + "bit/s offered", {}};
    for (int round = 1; round <= options.rounds; ++round) {
        std::fprintf(stderr, "round %d of %d (load %s)\n", round, options.rounds, bt::load_average().c_str());
        for (const auto& path : paths) {
            auto one = run_iperf(client, path, 1, options.seconds, std::nullopt);
            auto four = run_iperf(client, path, 4, options.seconds, std::nullopt);
            auto rtt = run_round_trips(client, path);
            if (korvane.client->ended()) {
                const std::string log = korvane.helper->program().log();
                report_failure("korvane-host ended during the " + path.name + " measurements; the helper's log:\n" +
                               log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
                return 1;
            }
            if (!one || !four || !rtt) return 1;
            tcp1.samples[path.name].push_back(*one);
            tcp4.samples[path.name].push_back(*four);
            ping.samples[path.name].push_back(*rtt);
            if (path.name == "korvane") {
                auto datagrams = run_iperf(client, path, 1, options.seconds, options.udp_rate);
                if (!datagrams) return 1;
                udp.samples[path.name].push_back(*datagrams);
            }
        }
    }
    // Rounds whose bare single-stream rate fell below half of the best one.
    const auto& bare = tcp1.samples["bare"];
    double best_bare = 0;
    for (const auto& sample : bare)
        best_bare = std::max(best_bare, sample.value);
    std::vector<bool> busy(bare.size());
    for (std::size_t n = 0; n < bare.size(); ++n)
        busy[n] = bare[n].value < best_bare / 2;
    for (Figure* figure : {&tcp1, &tcp4, &ping, &udp}) {
        for (auto& [name, samples] : figure->samples) {
            for (std::size_t n = 0; n < samples.size(); ++n)
                samples[n].busy = busy[n];
        }
    }

    korvane.home->write_input("counters\n");
    const auto counters = korvane.home->wait_for_line("counters ", 10s);

    const std::string load_at_end = bt::load_average();
    std::printf("\ntunnel benchmark, %d rounds of %d s, load at start %s, at end %s\n", options.rounds, options.seconds,
                load_at_start.c_str(), load_at_end.c_str());
    std::string busy_rounds;
    for (std::size_t n = 0; n < busy.size(); ++n) {
        if (busy[n]) busy_rounds += fmt::format(" {}", n + 1);
    }
    if (!busy_rounds.empty()) std::printf("machine busy in round(s)%s: left out of the medians\n", busy_rounds.c_str());
    std::printf("median (min .. max) of the rounds kept\n");
    for (Figure* figure : {&tcp1, &tcp4}) {
        std::printf("\n%s\n", figure->name.c_str());
        for (const auto& path : paths) {
            const auto& samples = figure->samples[path.name];
            std::printf(
                "  %-13s %s\n", path.name.c_str(),
                spread_text(kept_values(samples, [](const Sample& s) { return s.value; }), bt::rate_text).c_str());
            if (!path.parties.empty()) std::printf("%s", cpu_text(path, samples).c_str());
        }
    }
    std::printf("\n%s\n", ping.name.c_str());
    const auto micros = [](double value) { return fmt::format("{:.0f}", value); };
    for (const auto& path : paths) {
        const auto& samples = ping.samples[path.name];
        std::printf("  %-13s UDP echo p50 %s  p90 %s  p99 %s\n", path.name.c_str(),
                    spread_text(kept_values(samples, [](const Sample& s) { return s.value; }), micros).c_str(),
                    spread_text(kept_values(samples, [](const Sample& s) { return s.p90; }), micros).c_str(),
                    spread_text(kept_values(samples, [](const Sample& s) { return s.extra; }), micros).c_str());
        if (path.ping_target.empty()) {
            std::printf(
                "  %-13s ping     none: the gateway answers no ICMP, into the Home LAN or at its own "
                "address\n",
                "");
        } else {
            std::printf("  %-13s ping     p50 %s  p90 %s  p99 %s\n", "",
                        spread_text(kept_values(samples, [](const Sample& s) { return s.ping[0]; }), micros).c_str(),
                        spread_text(kept_values(samples, [](const Sample& s) { return s.ping[1]; }), micros).c_str(),
                        spread_text(kept_values(samples, [](const Sample& s) { return s.ping[2]; }), micros).c_str());
        }
        if (!path.parties.empty()) std::printf("%s", ping_cpu_text(path, samples).c_str());
    }
    std::printf("\n%s\n", udp.name.c_str());
    {
        const auto& path = paths.back();
        const auto& samples = udp.samples[path.name];
        std::printf("  %-13s delivered %s, loss %s %%\n", path.name.c_str(),
                    spread_text(kept_values(samples, [](const Sample& s) { return s.value; }), bt::rate_text).c_str(),
                    spread_text(kept_values(samples, [](const Sample& s) { return s.extra; }), [](double v) {
                        return fmt::format("{:.2f}", v);
                    }).c_str());
        std::printf("%s", cpu_text(path, samples).c_str());
    }
    std::printf("\n%s", memory.c_str());
    std::printf("Home host packet-path counters: %s\n", counters.value_or("(not printed)").c_str());

    // The goals beside the figures.
    const auto median_of = [&](Figure& figure, const std::string& path) {
        return bt::median(kept_values(figure.samples[path], [](const Sample& s) { return s.value; }));
    };
    const Path& wg_path = paths[1];
    const Path& kv_path = paths[2];
    const double kv_rate = median_of(tcp1, "korvane");
    const double wg_rate = median_of(tcp1, "wireguard-go");
    const double kv_cpu = total_cpu_per_mib(kv_path, tcp1.samples["korvane"]);
    const double wg_cpu = total_cpu_per_mib(wg_path, tcp1.samples["wireguard-go"]);
    const double kv_rtt = median_of(ping, "korvane");
    const double wg_rtt = median_of(ping, "wireguard-go");
    const bool rate_met = kv_rate >= 2 * wg_rate;
    const bool cpu_met = kv_cpu <= wg_cpu;
    const bool rtt_met = kv_rtt <= 300 && kv_rtt <= 0.5 * wg_rtt;
    std::printf("\ngoals (1 stream)\n");
    std::printf("  TCP >= 2x wireguard-go        %s vs %s = %.2fx  %s\n", bt::rate_text(kv_rate).c_str(),
                bt::rate_text(wg_rate).c_str(), wg_rate > 0 ? kv_rate / wg_rate : 0.0, rate_met ? "met" : "MISSED");
    std::printf("  CPU/byte <= wireguard-go      %.0f vs %.0f µs/MiB (relay apart)  %s\n", kv_cpu, wg_cpu,
                cpu_met ? "met" : "MISSED");
    std::printf("  RTT <= 300 µs and <= 0.5x wg  %.0f µs vs %.0f µs  %s\n", kv_rtt, wg_rtt, rtt_met ? "met" : "MISSED");
    const Party* limiting = busiest(kv_path, tcp1.samples["korvane"]);
    if ((!rate_met || !cpu_met || !rtt_met) && limiting != nullptr) {
        std::printf("  limiting stage: %s, the busiest Korvane process over the TCP runs (its CPU/MiB above)%s\n",
                    limiting->name.c_str(),
                    options.profile ? "" : "; scripts/tunnel-bench.sh --profile records it with perf");
        std::printf(
            "  (the Korvane client's engine logs its assigned bandwidth: \"VPN bandwidth assignment "
            "changed\" in korvane-host's log)\n");
    }
    std::fflush(stdout);
    if (options.profile && limiting != nullptr)
        profile(client, kv_path, *limiting, options.seconds, bench_rig->folder());

    // The services end as a user stops them.
    (void)korvane.client->stop();
    (void)korvane.home->stop();

    return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(
            "usage: korvane-tunnel-bench [--rounds N] [--seconds S] [--clients N (2..64)] [--udp-rate RATE] "
            "[--profile]\n",
            stderr);
        return 2;
    }
    return run(*options);
}
