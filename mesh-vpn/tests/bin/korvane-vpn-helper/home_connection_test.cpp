// korvane-vpn-helper as built, serving Home connections for real: as root in
// an isolated host whose /etc and /usr/bin are overlays (resolv.conf linked
// to the systemd-resolved stub, a stand-in resolvectl, and a stand-in for
// the resolver watch in place of setpriv), a root caller on the service's
// socket receives the tunnel's descriptor. Every way a connection ends must
// bring the kernel back to its first dumps.
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bin/korvane-vpn-helper/helper_process.hpp"
#include "mesh_vpn/home_helper/linux/native_home_backend.hpp"
#include "mesh_vpn/home_helper/linux/service_listener.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "native_home/linux/policy_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/isolated_host.hpp"
#include "support/service_caller.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
using home_helper::protocol::HelperReply;
using home_helper::protocol::HelperRequest;
using home_helper::protocol::HomeActivation;
using test_support::HelperOptions;
using test_support::HelperProcess;
using test_support::in_isolated_host;
using test_support::ServiceCaller;

const fs::path kSocketPath = "/run/korvane-vpnhelper.sock";
const fs::path kJournalFolder = "/run/korvane-vpn/native-policy";
constexpr std::string_view kReady = "Korvane VPN service ready";
const std::string kNetworkChanged = "The current network changed; reconnect Home to validate its routes and DNS";

void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// Overlays on /etc and /usr/bin inside the isolated host's mount namespace.
void stand_in_system() {
    for (const char* folder : {"/run/overlay/etc", "/run/overlay/etc-work", "/run/overlay/bin", "/run/overlay/bin-work",
                               "/run/systemd/resolve"})
        fs::create_directories(folder);
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0,
                      "lowerdir=/etc,upperdir=/run/overlay/etc,workdir=/run/overlay/etc-work"),
              0)
        << std::strerror(errno);
    ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", 0,
                      "lowerdir=/usr/bin,upperdir=/run/overlay/bin,workdir=/run/overlay/bin-work"),
              0)
        << std::strerror(errno);
    write_file("/run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
    fs::remove("/etc/resolv.conf");
    fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf");
    fs::remove("/usr/bin/resolvectl");
    fs::copy_file(std::string(KORVANE_TEST_DIR) + "/native_home/linux/resolver/resolvectl_stand_in.sh",
                  "/usr/bin/resolvectl");
    fs::permissions("/usr/bin/resolvectl", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The resolver watch: its banner, then silence until it is stopped.
    fs::remove("/usr/bin/setpriv");
    write_file("/usr/bin/setpriv", "#!/bin/sh\necho 'Monitoring bus message stream.' >&2\nexec sleep 600\n",
               fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::string run_ip(const std::vector<std::string>& arguments) {
    return test_support::ip(arguments);
}

// The kernel's state as the tools print it.
std::string dumps() {
    return native_home::linux::test::kernel_dumps() + run_ip({"-j", "link"}) + run_ip({"-j", "addr"}) +
           test_support::run_program("/usr/sbin/nft", {"-j", "list", "ruleset"}, {}).out;
}

void send_request(ServiceCaller& caller, const HelperRequest& request) {
    auto encoded = home_helper::protocol::encode_helper_request(request);
    ASSERT_TRUE(encoded);
    ASSERT_GT(::send(caller.fd.get(), encoded->bytes().data(), encoded->bytes().size(), MSG_NOSIGNAL), 0);
}

struct Answer {
    std::optional<HelperReply> reply;
    platform::io::OwnedFd descriptor;
};

// The next reply with the descriptor it carries, if any.
Answer receive_answer(ServiceCaller& caller) {
    Answer answer;
    pollfd ready{caller.fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return answer;
    std::vector<std::uint8_t> buffer(65536);
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(caller.fd.get(), &message, MSG_CMSG_CLOEXEC);
    if (got <= 0) return answer;
    for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
            answer.descriptor.reset(fd);
        }
    }
    auto reply = home_helper::protocol::decode_helper_reply(std::span(buffer.data(), static_cast<std::size_t>(got)));
    if (reply) answer.reply = std::move(*reply);
    return answer;
}

template <class Kind>
bool is(const Answer& answer) {
    return answer.reply && std::holds_alternative<Kind>(answer.reply->kind);
}

std::string failure_text(const Answer& answer) {
    if (!answer.reply) return "no reply";
    const auto* failed = std::get_if<HelperReply::Failed>(&answer.reply->kind);
    return failed == nullptr ? "not a failure" : failed->failure.message();
}

HomeActivation internet_activation() {
    auto activation = test_support::home_internet();
    activation.relays = test_support::ips({"203.0.113.5"});
    return activation;
}

std::unique_ptr<HelperProcess> start_service() {
    auto service = std::make_unique<HelperProcess>(HelperOptions{});
    EXPECT_TRUE(service->wait_for_output(kReady)) << service->out() << service->err();
    return service;
}

// A caller with an active Home connection and the tunnel's descriptor.
struct Connection {
    ServiceCaller caller;
    platform::io::OwnedFd tunnel;
    std::uint32_t index = 0;
};

Connection connect_and_activate(const HomeActivation& activation) {
    Connection connection;
    auto [caller, error] = ServiceCaller::connect(kSocketPath);
    EXPECT_EQ(error, 0) << std::strerror(error);
    connection.caller = std::move(caller);
    send_request(connection.caller, HelperRequest{HelperRequest::Prepare{}});
    const auto prepared = receive_answer(connection.caller);
    EXPECT_TRUE(is<HelperReply::Prepared>(prepared)) << failure_text(prepared);
    send_request(connection.caller, HelperRequest{HelperRequest::Activate{activation}});
    auto activated = receive_answer(connection.caller);
    EXPECT_TRUE(is<HelperReply::Activated>(activated)) << failure_text(activated);
    if (is<HelperReply::Activated>(activated)) {
        const auto& reply = std::get<HelperReply::Activated>(activated.reply->kind);
        EXPECT_EQ(reply.interface_name, "korvane0");
        connection.index = reply.interface_index;
    }
    EXPECT_TRUE(activated.descriptor);
    connection.tunnel = std::move(activated.descriptor);
    return connection;
}

bool back_to(const std::string& before) {
    return test_support::wait_until([&] { return dumps() == before; }, std::chrono::seconds(10));
}

bool journal_recorded() {
    if (!fs::exists(kJournalFolder)) return false;
    for (const auto& entry : fs::directory_iterator(kJournalFolder))
        if (entry.path().extension() == ".fb") return true;
    return false;
}

std::size_t rules_at(std::uint32_t priority) {
    std::size_t count = 0;
    for (const char* family : {"-4", "-6"}) {
        const auto rules = nlohmann::json::parse(run_ip({"-j", family, "rule"}));
        for (const auto& rule : rules)
            if (rule.value("priority", 0U) == priority) ++count;
    }
    return count;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Writes an ICMP echo from 10.77.0.1 to the tunnel's address into the
// descriptor; true when the kernel's echo reply comes back through it.
bool echo_answered(int tunnel, const char* own_address) {
    std::array<std::uint8_t, 28> packet{};
    packet[0] = 0x45;
    packet[3] = packet.size();
    packet[8] = 64;
    packet[9] = IPPROTO_ICMP;
    ::inet_pton(AF_INET, "10.77.0.1", packet.data() + 12);
    ::inet_pton(AF_INET, own_address, packet.data() + 16);
    const auto ip_sum = checksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(ip_sum >> 8);
    packet[11] = static_cast<std::uint8_t>(ip_sum);
    packet[20] = ICMP_ECHO;
    packet[25] = 7;  // identifier 7, sequence 0
    const auto icmp_sum = checksum(packet.data() + 20, 8);
    packet[22] = static_cast<std::uint8_t>(icmp_sum >> 8);
    packet[23] = static_cast<std::uint8_t>(icmp_sum);
    if (::write(tunnel, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) return false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        pollfd ready{tunnel, POLLIN, 0};
        if (::poll(&ready, 1, 200) != 1) return false;
        std::array<std::uint8_t, 2048> seen{};
        const auto got = ::read(tunnel, seen.data(), seen.size());
        if (got >= 28 && (seen[0] >> 4) == 4 && seen[9] == IPPROTO_ICMP && seen[20] == ICMP_ECHOREPLY) return true;
    }
    return false;
}

enum class End { Release, CloseClient, Sigterm };

TEST(KernelPeerHelperProgram, HomeInternetIsAppliedAndEveryEndBringsBackTheFirstDumps) {
    const auto skipped = in_isolated_host([] {
        stand_in_system();
        const auto before = dumps();
        for (const End end : {End::Release, End::CloseClient, End::Sigterm}) {
            SCOPED_TRACE(static_cast<int>(end));
            auto service = start_service();
            auto connection = connect_and_activate(internet_activation());
            ASSERT_TRUE(connection.tunnel);
            const auto link = nlohmann::json::parse(run_ip({"-j", "-d", "link", "show", "korvane0"}));
            EXPECT_EQ(link[0]["mtu"], 1280);
            EXPECT_EQ(link[0]["linkinfo"]["info_kind"], "tun");
            EXPECT_NE(run_ip({"-j", "addr", "show", "korvane0"}).find("fd77:a4c1:5e29::c8"), std::string::npos);
            EXPECT_NE(test_support::run_program("/usr/sbin/nft", {"list", "tables"}, {})
                          .out.find("korvane-dns-" + std::to_string(connection.index)),
                      std::string::npos);
            EXPECT_EQ(rules_at(10000), 2U);
            EXPECT_EQ(rules_at(9999), 1U);
            EXPECT_NE(run_ip({"route", "show", "203.0.113.5"}).find("proto 242"), std::string::npos);
            EXPECT_TRUE(echo_answered(connection.tunnel.get(), "10.77.0.200"));

            send_request(connection.caller,
                         HelperRequest{HelperRequest::AddRelays{test_support::ips({"198.51.100.9"})}});
            const auto added = receive_answer(connection.caller);
            EXPECT_TRUE(is<HelperReply::Acknowledged>(added)) << failure_text(added);
            EXPECT_EQ(rules_at(9999), 2U);
            EXPECT_NE(run_ip({"route", "show", "198.51.100.9"}), "");

            switch (end) {
                case End::Release: {
                    send_request(connection.caller, HelperRequest{HelperRequest::Release{}});
                    const auto released = receive_answer(connection.caller);
                    EXPECT_TRUE(is<HelperReply::Acknowledged>(released)) << failure_text(released);
                    break;
                }
                case End::CloseClient: connection.caller.fd.reset(); break;
                case End::Sigterm:
                    service->signal(SIGTERM);
                    EXPECT_EQ(service->wait_for_exit(), std::optional<int>(0)) << service->out();
                    break;
            }
            // The caller still holds its descriptor of the tunnel.
            EXPECT_TRUE(back_to(before)) << service->out();
            EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, HomeOnlyRoutesGoThroughTheTunnelWithoutRules) {
    const auto skipped = in_isolated_host([] {
        stand_in_system();
        const auto before = dumps();
        auto service = start_service();
        auto connection = connect_and_activate(test_support::home_only());
        ASSERT_TRUE(connection.tunnel) << service->out() << service->err();
        EXPECT_NE(run_ip({"route", "show", "192.168.1.0/24"}).find("metric 5"), std::string::npos);
        EXPECT_EQ(rules_at(10000), 0U);
        EXPECT_EQ(rules_at(9999), 0U);
        send_request(connection.caller, HelperRequest{HelperRequest::Release{}});
        EXPECT_TRUE(is<HelperReply::Acknowledged>(receive_answer(connection.caller)));
        EXPECT_TRUE(back_to(before));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, AnAddressAddedUnderAnActiveConnectionEndsItAndUndoesIt) {
    const auto skipped = in_isolated_host([] {
        stand_in_system();
        const auto before = dumps();
        auto service = start_service();
        auto connection = connect_and_activate(internet_activation());
        run_ip({"addr", "add", "192.0.2.77/24", "dev", "kv0"});
        EXPECT_EQ(failure_text(receive_answer(connection.caller)), kNetworkChanged);
        run_ip({"addr", "del", "192.0.2.77/24", "dev", "kv0"});
        EXPECT_TRUE(back_to(before));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, AKilledServicesConnectionIsUndoneByItsGuardianOrTheNextStart) {
    const auto skipped = in_isolated_host([] {
        stand_in_system();
        const auto before = dumps();
        for (const bool internet : {true, false}) {
            SCOPED_TRACE(internet);
            auto service = start_service();
            auto connection = connect_and_activate(internet ? internet_activation() : test_support::home_only());
            ASSERT_TRUE(journal_recorded());
            service->signal(SIGKILL);
            service->wait_for_exit();
            // The caller keeps its descriptor: only the guardian's undo removes
            // the tunnel.
            EXPECT_TRUE(back_to(before));
            EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerHelperProgram, AnActivateWhileIdleOrACallerGoneBeforeActivatedChangesNothing) {
    const auto skipped = in_isolated_host([] {
        stand_in_system();
        const auto before = dumps();
        auto service = start_service();
        {
            auto [caller, error] = ServiceCaller::connect(kSocketPath);
            ASSERT_EQ(error, 0);
            send_request(caller, HelperRequest{HelperRequest::Activate{internet_activation()}});
            const auto answer = receive_answer(caller);
            EXPECT_NE(failure_text(answer), "not a failure");
            EXPECT_FALSE(answer.descriptor);
            EXPECT_EQ(dumps(), before);
        }
        {
            auto [caller, error] = ServiceCaller::connect(kSocketPath);
            ASSERT_EQ(error, 0);
            send_request(caller, HelperRequest{HelperRequest::Prepare{}});
            EXPECT_TRUE(is<HelperReply::Prepared>(receive_answer(caller)));
            send_request(caller, HelperRequest{HelperRequest::Activate{internet_activation()}});
            caller.fd.reset();
        }
        // The activation ran on; its hand-over failed and undid it.
        auto [caller, error] = ServiceCaller::connect(kSocketPath);
        ASSERT_EQ(error, 0);
        std::optional<home_helper::protocol::HelperServiceState> state;
        for (int attempt = 0; attempt < 100; ++attempt) {
            state = test_support::ask_status(caller);
            if (state != home_helper::protocol::HelperServiceState::OwnHomeConnection) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(state, home_helper::protocol::HelperServiceState::NoHomeConnection);
        EXPECT_EQ(dumps(), before) << service->out();
        EXPECT_FALSE(journal_recorded());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The service's library in a forked child whose observer stops the change
// named `step` before it is made (and tells `stopped`), for SIGKILL there.
pid_t serve_until(const std::string& step, int stopped) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child != 0) return child;
    auto tools = home_helper::linux::system_home_network_tools();
    tools.guardian_program = test_support::kHelperProgram;
    tools.observer = [step, stopped](std::string_view change) {
        if (change != step) return;
        static_cast<void>(::write(stopped, "s", 1));
        for (;;)
            ::pause();
    };
    platform::runtime::Runtime runtime(platform::runtime::Runtime::multi_thread(2, "service"));
    const platform::runtime::CancellationToken shutdown;
    runtime.block_on(home_helper::linux::serve_listener(home_helper::linux::ServicePaths::system(),
                                                        platform::runtime::system_clock(), shutdown,
                                                        home_helper::linux::native_home_network_backend(tools)));
    std::_Exit(0);
}

ServiceCaller connect_when_listening() {
    ServiceCaller connected;
    EXPECT_TRUE(test_support::wait_until([&] {
        auto [caller, error] = ServiceCaller::connect(kSocketPath);
        if (error != 0) return false;
        connected = std::move(caller);
        return true;
    }));
    return connected;
}

// The route guardians `parent` started (from any of its threads).
std::set<pid_t> guardians_of(pid_t parent) {
    std::set<pid_t> found;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) {
            std::ifstream command("/proc/" + std::to_string(child) + "/cmdline");
            const std::string line(std::istreambuf_iterator<char>(command), {});
            if (line.find("--native-home-route-guardian") != std::string::npos) found.insert(child);
        }
    }
    return found;
}

struct KillCase {
    bool internet;
    const char* step;
};

// Stops the service before `step`, kills it (and its guardian when
// `guardian_too`) while the caller keeps its connection and descriptor,
// and expects the kernel back at `before` with no journal left.
void expect_undone_after_kill(const KillCase& c, bool guardian_too, const std::string& before) {
    int stopped[2];
    ASSERT_EQ(::pipe(stopped), 0);
    const pid_t service = serve_until(c.step, stopped[1]);
    ::close(stopped[1]);
    auto caller = connect_when_listening();
    send_request(caller, HelperRequest{HelperRequest::Prepare{}});
    const auto prepared = receive_answer(caller);
    ASSERT_TRUE(is<HelperReply::Prepared>(prepared)) << failure_text(prepared);
    send_request(
        caller, HelperRequest{HelperRequest::Activate{c.internet ? internet_activation() : test_support::home_only()}});
    Answer activated;
    if (std::string_view(c.step) == "relays") {
        activated = receive_answer(caller);
        ASSERT_TRUE(is<HelperReply::Activated>(activated)) << failure_text(activated);
        send_request(caller, HelperRequest{HelperRequest::AddRelays{test_support::ips({"198.51.100.9"})}});
    }
    char byte = 0;
    EXPECT_EQ(::read(stopped[0], &byte, 1), 1);
    ::close(stopped[0]);
    const auto guardians = guardians_of(service);
    EXPECT_EQ(guardians.size(), 1U);
    for (const pid_t guardian : guardians) {
        // Its lock (and journal folder), its socket and the service's
        // standard error; nothing of the tunnel, the DNS guard or the
        // service's other descriptors.
        const fs::path fds = "/proc/" + std::to_string(guardian) + "/fd";
        const auto socket = fs::read_symlink(fds / "1");
        EXPECT_EQ(socket.string().rfind("socket:", 0), 0U) << socket;
        for (const auto& entry : fs::directory_iterator(fds)) {
            if (entry.path().filename() == "2") continue;
            const auto target = fs::read_symlink(entry.path());
            EXPECT_TRUE(target == socket || target == kJournalFolder || target.parent_path() == kJournalFolder)
                << entry.path() << " -> " << target;
        }
        if (guardian_too) ::kill(guardian, SIGKILL);
    }
    ::kill(service, SIGKILL);
    int status = 0;
    ::waitpid(service, &status, 0);
    if (guardian_too) {
        // The next start undoes what the journal records.
        auto next = start_service();
        EXPECT_TRUE(back_to(before)) << next->out();
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait_for_exit(), std::optional<int>(0));
    } else {
        EXPECT_TRUE(back_to(before));
    }
    // The record goes once everything it names is undone.
    EXPECT_TRUE(test_support::wait_until([] { return !journal_recorded(); }, std::chrono::seconds(10)));
}

TEST(KernelPeerHelperProgram, AServiceKilledBeforeEachChangeIsUndoneByItsGuardianOrTheNextStart) {
    const auto skipped = in_isolated_host([] {
        stand_in_system();
        const auto before = dumps();
        const KillCase cases[] = {
            {true, "tunnel"},   {true, "DNS guard"}, {true, "routes"},  {true, "policy routing"},
            {true, "link DNS"}, {true, "relays"},    {false, "tunnel"}, {false, "DNS guard"},
            {false, "routes"},  {false, "link DNS"}, {false, "relays"},
        };
        for (const auto& c : cases) {
            for (const bool guardian_too : {false, true}) {
                SCOPED_TRACE(std::string(c.internet ? "internet " : "home-only ") + c.step +
                             (guardian_too ? " with the guardian" : ""));
                expect_undone_after_kill(c, guardian_too, before);
            }
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn
