// `korvane-host --service-status` run as a child process in a private mount
// namespace (a tmpfs on /run), with the stand-in service listening at the
// real socket path: the line printed and the exit status for each kind of
// answer, for a missing service and for a socket another user owns; and the
// status lines themselves.
#include "mesh_vpn/helper_client/service_status.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "support/foreign_listener.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/test_helper_server.hpp"

namespace korvane::mesh_vpn::helper_client {
namespace {

using home_helper::protocol::HelperReply;
using home_helper::protocol::HelperServiceState;
using platform::io::OwnedFd;
using test_support::Bytes;

const std::string kProgram = std::string(KORVANE_BINARY_DIR) + "/mesh-vpn/korvane-host";
const std::string kSocketPath(home_helper::records::kHelperSocketPath);

// Runs `body` on a thread of its own inside a mount namespace made for it,
// with a fresh tmpfs on /run; children it starts see the same /run. Empty
// when `body` ran; otherwise why it could not.
std::string in_private_run(const std::function<void()>& body) {
    if (::geteuid() != 0) return "making a mount namespace needs root";
    std::string unavailable;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            unavailable = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here reaches the machine's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            unavailable = std::string("mount: ") + std::strerror(errno);
            return;
        }
        body();
    }).join();
    return unavailable;
}

enum class Service { Missing, OtherUser, Answers, ClosesWithoutAnswer };

struct Row {
    const char* name;
    Service service;
    Bytes answer;
    int status;
    std::string out;
    std::string err;
};

Bytes status_report(HelperServiceState state) {
    return test_support::encoded_reply(HelperReply{HelperReply::StatusReport{state}});
}

TEST(KernelPeerServiceStatus, PrintsOneLineForEachOutcome) {
    const std::string not_running =
        errors::native_home_unavailable_text(errors::NativeHomeUnavailable::HelperUnavailable) + "\n";
    const std::vector<Row> rows = {
        {"no Home connection", Service::Answers, status_report(HelperServiceState::NoHomeConnection), 0,
         "Korvane VPN service is running; no Home connection is active\n", ""},
        {"own Home connection", Service::Answers,
         test_support::fixture({{"payload_type", "StatusReport"}, {"payload", {{"state", 2}}}}), 0,
         "Korvane VPN service is running; your Home connection is active\n", ""},
        {"another account", Service::Answers, status_report(HelperServiceState::OtherAccountHomeConnection), 0,
         "Korvane VPN service is running; another account's Home connection is active\n", ""},
        {"no socket", Service::Missing, {}, 1, "", not_running},
        {"socket of another user",
         Service::OtherUser,
         {},
         1,
         "",
         "security validation failed: The Korvane VPN service socket is not owned by the system service\n"},
        {"closed without answer",
         Service::ClosesWithoutAnswer,
         {},
         1,
         "",
         "service state error: The Korvane VPN service ended the Home connection\n"},
        {"failed", Service::Answers,
         test_support::fixture(
             {{"payload_type", "Failed"}, {"payload", {{"kind", 4}, {"message", "Try again in a minute"}}}}),
         1, "", "service state error: Try again in a minute\n"},
        {"unexpected answer", Service::Answers, test_support::encoded_reply(HelperReply{HelperReply::Acknowledged{}}),
         1, "", "VPN protocol error: The Korvane VPN service sent an unexpected answer\n"},
        {"malformed answer", Service::Answers, Bytes{0xff, 0, 0, 0, 'R', 'L', 'H', 'H', 0, 0, 0, 0}, 1, "",
         "VPN protocol error: malformed Korvane VPN service message\n"},
    };
    const auto unavailable = in_private_run([&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            std::optional<test_support::TestHelperServer> server;
            std::optional<test_support::ForeignListener> foreign;
            std::thread serving;
            if (row.service == Service::OtherUser) {
                foreign.emplace(kSocketPath, 65534);
                ASSERT_TRUE(foreign->listening);
            } else if (row.service != Service::Missing) {
                server.emplace(kSocketPath);
                std::optional<Bytes> answer;
                if (row.service == Service::Answers) answer = row.answer;
                serving = std::thread([&server, answer] { server->answer_one(answer); });
            }
            const auto result = test_support::run_program(kProgram, {"--service-status"}, {});
            if (serving.joinable()) serving.join();
            ::unlink(kSocketPath.c_str());
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.out, row.out);
            EXPECT_EQ(result.err, row.err);
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
}  // namespace korvane::mesh_vpn::helper_client
