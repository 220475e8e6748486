// A remote update of a Home host on the end-to-end rig: korvane-test-home-host
// runs as the Home host in home-host under uid 65534 (setpriv), started and
// restarted by korvane-test-updater as root beside it, with the update
// directory a root-owned tmpfs in home-host's own mount namespace and the
// host policy a root-owned "host.toml" there; korvane-test-admin in client
// manages it through korvane-test-relay. The administrator asks for host
// information, is refused what the host must refuse (another running version
// expected, no newer version, no apply challenge from the updater), offers
// the next version's build, sends its chunks and commits; a candidate
// changed on disk after its self-test is refused by the updater and the
// handed-over transfer ends failed; a second offer's candidate the updater
// installs, and it restarts the host, whose new process confirms its health,
// and the next host information reports the new version and the applied
// update. A recorded offer sent again through the relay gets the cached
// answer, byte for byte; after the restart and a new session it is refused
// as stale, and a follow-up of the old transfer is answered Restarted.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/rig_programs.hpp"
#include "testbed/rig/process.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace fs = std::filesystem;
namespace rig = testbed::rig;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uid_t kHostUser = 65534;
constexpr std::uint8_t kHostSeed = 0x41;
constexpr std::uint8_t kSigningSeed = 0xa1;
constexpr std::uint8_t kTransportSeed = 0xa2;
constexpr std::string_view kRunningVersion = "0.2.31";
constexpr std::string_view kNextVersion = "0.2.32";
const fs::path kUpdateDirectory = "/var/lib/korvane-host-update";

// The next release's host, from an unsanitised build: a sanitised program
// is larger than an update may be.
fs::path update_candidate() {
    if (const char* given = std::getenv("KORVANE_UPDATE_CANDIDATE")) return given;
    return KORVANE_UPDATE_CANDIDATE;
}

// korvane-test-admin's lines, one per command, read in order.
class AdminLines {
public:
    explicit AdminLines(rig::Program& admin) : admin_(admin) {}

    // The answer line of `command`; an object with "error" when none came.
    json run(const std::string& command, std::chrono::milliseconds limit = 60s) {
        if (!admin_.write_input(command + "\n")) return json{{"error", "the administrator is gone"}};
        const auto lines = admin_.wait_for_lines(kPrefix, seen_ + 1, limit);
        if (lines.size() <= seen_) return json{{"error", "no answer line for " + command}};
        return json::parse(std::string(kPrefix) + lines[seen_++]);
    }

private:
    static constexpr std::string_view kPrefix = "{\"command\":";
    rig::Program& admin_;
    std::size_t seen_ = 0;
};

std::string management_section(const std::string& host_identity) {
    return fmt::format(
        "[management]\nhost_identity = \"{}\"\n[[management.administrators]]\nsigning_identity = \"{}\"\n"
        "transport_identity = \"{}\"\n",
        host_identity, test_support::identity_of_seed(kSigningSeed).text(),
        test_support::identity_of_seed(kTransportSeed).text());
}

// In home-host's mount namespace: the update directory a root-owned tmpfs,
// the host policy root-owned in "/etc/korvane-host", the host's state folder
// its user's. Empty when it worked.
std::string arrange_home_host(const rig::Host& home, const std::string& policy_text) {
    std::string failure;
    const auto ran = home.run([&] {
        std::error_code error;
        fs::create_directories(kUpdateDirectory, error);
        if (error || ::mount("korvane-update", kUpdateDirectory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                             "mode=0755,uid=0,gid=0") != 0) {
            failure = "tmpfs on " + kUpdateDirectory.string();
            return;
        }
        const fs::path policy = "/etc/korvane-host/host.toml";
        std::ofstream(policy) << policy_text;
        if (::chown(policy.c_str(), 0, 0) != 0 || ::chmod(policy.c_str(), 0644) != 0) failure = "host.toml ownership";
        if (::chown("/var/lib/korvane-host", kHostUser, kHostUser) != 0) failure = "/var/lib/korvane-host ownership";
    });
    return ran.empty() ? failure : ran;
}

TEST(EndToEndHomeUpdate, AnAdministratorUpdatesAHomeHostThroughTheRelayAndTheUpdaterRestartsIt) {
    if (const auto why = test_support::rig_programs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path candidate = update_candidate();
    if (!fs::is_regular_file(candidate))
        GTEST_SKIP() << "no next-version host at " << candidate
                     << " (cmake --preset update-candidate && ninja -C build/update-candidate korvane-test-home-host,"
                        " or name one in KORVANE_UPDATE_CANDIDATE)";
    auto rig = rig::Rig::start(rig::standard_topology(), [](const std::string& failure) { ADD_FAILURE() << failure; });
    ASSERT_TRUE(rig);
    const auto relays = rig::start_test_relays(*rig, 1);
    ASSERT_TRUE(relays);
    fs::create_directory(rig->folder() / "files");
    ASSERT_TRUE(rig::start_home_lan(*rig, rig->folder() / "files"));
    // The host's user reaches its files in the rig's folder.
    fs::permissions(rig->folder(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    rig::Host& home = rig->host(rig::kHomeHost);
    rig::Host& client = rig->host(rig::kClientHost);
    const fs::path own = home.folder() / "host-user";
    fs::create_directories(own / "registry");
    const std::string host_identity = test_support::write_identity(own / "host.key", kHostSeed);
    for (const auto& path : {own, own / "registry", own / "host.key"})
        ASSERT_EQ(::chown(path.c_str(), kHostUser, kHostUser), 0) << path;
    const std::string policy = test_support::home_lan_policy(home);
    ASSERT_FALSE(policy.empty());
    // One configuration, both the program's and the root-owned host policy.
    const fs::path config = test_support::write_program_config(
        own, "host", "gateway", "whitelist_enabled = true\n" + policy + management_section(host_identity));
    std::ifstream read_back(config);
    const std::string config_text{std::istreambuf_iterator<char>(read_back), {}};
    ASSERT_EQ(arrange_home_host(home, config_text), "");

    // The program the updater replaces starts as a link to the build's own,
    // which a rename replaces without touching the build.
    const fs::path program = home.folder() / "program" / "korvane-test-home-host";
    fs::create_directories(program.parent_path());
    fs::create_symlink(rig::built_program("testbed/korvane-test-home-host"), program);
    auto* updater = home.start(
        {.name = "korvane-test-updater",
         .path = rig::built_program("testbed/korvane-test-updater"),
         .arguments = {"--install", program.string(), "--host-user", fmt::format("{}:{}", kHostUser, kHostUser), "--",
                       "/usr/bin/setpriv", "--reuid", std::to_string(kHostUser), "--regid", std::to_string(kHostUser),
                       "--clear-groups", "--", program.string(), "--config", "/etc/korvane-host/host.toml",
                       "--registry", (own / "registry").string(), "--host-folder", "/etc/korvane-host"},
         .environment = {"NO_COLOR=1"},
         .input = true,
         .stop_within = 40s});
    ASSERT_NE(updater, nullptr);
    ASSERT_EQ(updater->wait_for_line("identity ", 30s), std::optional<std::string>(host_identity)) << updater->log();
    ASSERT_TRUE(updater->wait_for_text("first relay ready", 60s)) << updater->log();

    const fs::path signing_key = client.folder() / "admin-signing.key";
    const fs::path transport_key = client.folder() / "admin-transport.key";
    test_support::write_identity(signing_key, kSigningSeed);
    test_support::write_identity(transport_key, kTransportSeed);
    auto* admin = client.start({.name = "korvane-test-admin",
                                .path = rig::built_program("testbed/korvane-test-admin"),
                                .arguments = {"--signing-key", signing_key.string(), "--transport-key",
                                              transport_key.string(), "--host", host_identity},
                                .environment = {"NO_COLOR=1"},
                                .input = true});
    ASSERT_NE(admin, nullptr);
    ASSERT_TRUE(admin->wait_for_text("ready", 60s)) << admin->log();
    AdminLines lines(*admin);
    const std::string offer = "begin " + candidate.string() + " ";

    // The session opens; the updater answered the host's challenge request.
    json info = lines.run("info");
    ASSERT_EQ(info.value("answer", ""), "HostInfo") << info.dump() << "\n" << updater->log() << "\n" << admin->log();
    EXPECT_EQ(info["release_version"], kRunningVersion);
    EXPECT_EQ(info["update_state"], 0);
    EXPECT_TRUE(info["helper_available"].get<bool>()) << info.dump();
    EXPECT_FALSE(info["apply_challenge"].is_null()) << info.dump();

    // What the host refuses before any file is made.
    struct Refused {
        std::string command;
        std::string rejection;
    };
    for (const Refused& row : {Refused{offer + std::string(kNextVersion) + " 0.2.30", "VersionConflict"},
                               Refused{offer + std::string(kRunningVersion) + " 0.2.30", "DowngradeRejected"}}) {
        const json answer = lines.run(row.command);
        EXPECT_EQ(answer.value("answer", ""), "Reject") << row.command << ": " << answer.dump();
        EXPECT_EQ(answer.value("rejection", ""), row.rejection) << row.command << ": " << answer.dump();
    }
    // Without an apply challenge from the updater.
    ASSERT_TRUE(updater->write_input("challenges off\n"));
    ASSERT_TRUE(updater->wait_for_text("challenges off", 10s)) << updater->log();
    json refused = lines.run(offer + std::string(kNextVersion));
    EXPECT_EQ(refused.value("rejection", ""), "HelperUnavailable") << refused.dump();
    ASSERT_TRUE(updater->write_input("challenges on\n"));
    ASSERT_TRUE(updater->wait_for_text("challenges on", 10s)) << updater->log();

    // A candidate changed on disk after its self-test: the updater's own
    // digest check refuses it and leaves the host running, and the next host
    // information retires the handed-over transfer as failed with the
    // updater's code.
    info = lines.run("info");
    ASSERT_FALSE(info["apply_challenge"].is_null()) << info.dump();
    const json spoiled = lines.run(offer + std::string(kNextVersion));
    ASSERT_EQ(spoiled.value("answer", ""), "UpdateAck") << spoiled.dump() << "\n" << updater->log();
    ASSERT_EQ(lines.run("chunks", 600s).value("state", 0), 3) << updater->log();
    ASSERT_EQ(home.run([] {
        const int fd = ::open((kUpdateDirectory / "inbox/staging/korvane-host.candidate").c_str(), O_RDWR | O_CLOEXEC);
        char byte = 0;
        if (fd < 0 || ::pread(fd, &byte, 1, 4096) != 1) throw std::runtime_error("cannot read the staged candidate");
        byte = static_cast<char>(byte ^ 0x5a);
        const bool written = ::pwrite(fd, &byte, 1, 4096) == 1;
        ::close(fd);
        if (!written) throw std::runtime_error("cannot change the staged candidate");
    }),
              "");
    EXPECT_EQ(lines.run("commit").value("state", 0), 4);
    const auto refusal = updater->wait_for_line("apply-refused ", 30s);
    ASSERT_TRUE(refusal) << updater->log();
    EXPECT_TRUE(refusal->starts_with("ArtifactHashMismatch")) << *refusal;
    info = lines.run("info");
    EXPECT_EQ(info["update_state"], 8) << info.dump();
    EXPECT_EQ(info["last_terminal_state"], 8) << info.dump();
    EXPECT_EQ(info["last_terminal_rejection"], "ArtifactHashMismatch") << info.dump();
    EXPECT_EQ(info["last_terminal_transfer_id"], spoiled["transfer_id"]) << info.dump();
    EXPECT_EQ(info["release_version"], kRunningVersion);
    EXPECT_EQ(updater->log().find("restarted"), std::string::npos) << updater->log();

    // A new session with a fresh challenge, and the offer; sent again as
    // recorded, it gets the same answer record.
    info = lines.run("info");
    ASSERT_FALSE(info["apply_challenge"].is_null()) << info.dump();
    const json begun = lines.run(offer + std::string(kNextVersion));
    ASSERT_EQ(begun.value("answer", ""), "UpdateAck") << begun.dump() << "\n" << updater->log();
    EXPECT_EQ(begun["state"], 1);
    EXPECT_EQ(begun["next_sequence"], 0);
    const fs::path recorded = client.folder() / "begin.record";
    ASSERT_EQ(lines.run("save " + recorded.string()).value("saved", ""), recorded.string());
    const json replayed = lines.run("send " + recorded.string());
    EXPECT_EQ(replayed.value("answer", ""), "UpdateAck") << replayed.dump();
    EXPECT_EQ(replayed["record_blake3"], begun["record_blake3"]) << replayed.dump();

    // Every chunk; the last answer reports the candidate unpacked and its
    // self-test passed.
    const json staged = lines.run("chunks", 600s);
    ASSERT_EQ(staged.value("answer", ""), "UpdateAck") << staged.dump() << "\n" << updater->log();
    EXPECT_EQ(staged["state"], 3) << staged.dump();
    EXPECT_EQ(staged["next_sequence"], staged["chunks_sent"]) << staged.dump();
    EXPECT_EQ(staged["transfer_id"], begun["transfer_id"]);

    const json committed = lines.run("commit");
    ASSERT_EQ(committed.value("answer", ""), "UpdateAck") << committed.dump() << "\n" << updater->log();
    EXPECT_EQ(committed["state"], 4);
    ASSERT_EQ(updater->wait_for_line("installed ", 60s), std::optional<std::string>(kNextVersion)) << updater->log();
    ASSERT_TRUE(updater->wait_for_text("restarted", 60s)) << updater->log();
    ASSERT_EQ(updater->wait_for_line("healthy ", 60s), std::optional<std::string>(kNextVersion)) << updater->log();
    EXPECT_EQ(updater->wait_for_lines("identity ", 2, 30s).size(), 2u) << updater->log();
    // The new process has joined the relay once its log says so a second time.
    const auto occurrences = [&](std::string_view text) {
        const std::string log = updater->log();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(test_support::eventually([&] { return occurrences("first relay ready") >= 2; }, 60s, 200ms))
        << updater->log();

    // The new process: the new version, the update applied.
    info = lines.run("info");
    ASSERT_EQ(info.value("answer", ""), "HostInfo") << info.dump() << "\n" << updater->log();
    EXPECT_EQ(info["release_version"], kNextVersion);
    EXPECT_EQ(info["update_state"], 6) << info.dump();
    EXPECT_EQ(info["last_terminal_state"], 6) << info.dump();
    EXPECT_EQ(info["last_terminal_transfer_id"], begun["transfer_id"]) << info.dump();

    // The old session's offer is stale now, and its transfer is gone.
    const json stale = lines.run("send " + recorded.string());
    EXPECT_EQ(stale.value("rejection", ""), "StaleBoot") << stale.dump();
    const json restarted = lines.run("resume");
    EXPECT_EQ(restarted.value("rejection", ""), "Restarted") << restarted.dump();

    admin->close_input();
    const auto admin_end = admin->wait(30s);
    ASSERT_TRUE(admin_end) << admin->log();
    EXPECT_TRUE(admin_end->process.clean()) << admin_end->text() << "\n" << admin->log();
    const rig::ProgramEnd end = updater->stop();
    EXPECT_TRUE(end.process.clean()) << end.text() << "\n" << updater->log();
    EXPECT_TRUE(updater->wait_for_text("status Stopped", 5s)) << updater->log();
}

}  // namespace
}  // namespace korvane::mesh_vpn
