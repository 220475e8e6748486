// The service's session machine, served in this process on one end of a
// sequenced-packet socket pair, on a manual clock, over the recording Home
// network backend: deadlines, the rate limit, the states each request is
// allowed in, the computer's one Home connection, relay exclusions, every
// end of an active connection, the records a hostile caller sends, and the
// hand-over of a real TUN device.
#include "mesh_vpn/home_helper/server/helper_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/schema/generated/helper_protocol_generated.h"
#include "mesh_vpn/home_helper/server/helper_replies.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/ip_values.hpp"
#include "support/private_network.hpp"
#include "support/recording_home_backend.hpp"
#include "support/service_caller.hpp"

namespace korvane::mesh_vpn::home_helper::server {
namespace {

using namespace std::chrono_literals;
using platform::io::OwnedFd;
using platform::logging::TestSink;
using platform::runtime::CancellationToken;
using platform::runtime::JoinHandle;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using platform::runtime::Task;
using protocol::HelperFailureKind;
using protocol::HelperReply;
using protocol::HelperRequest;
using test_support::RecordingHomeBackend;
using test_support::ServiceCaller;
using test_support::wait_until;

constexpr uid_t kUser = 1000;
constexpr uid_t kOtherUser = 1001;
constexpr std::string_view kTarget = "mesh_vpn::home_helper::server";
constexpr std::string_view kBusyText = "Another Home connection is active on this computer";

using Record = std::optional<std::vector<std::uint8_t>>;

// A caller of one session.
struct Caller {
    ServiceCaller end;

    void send_bytes(std::span<const std::uint8_t> bytes, int descriptor = -1) const {
        iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        if (descriptor >= 0) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        ASSERT_EQ(::sendmsg(end.fd.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }
    void send(const HelperRequest& request) const {
        auto encoded = protocol::encode_helper_request(request);
        ASSERT_TRUE(encoded) << errors::to_string(encoded.error());
        send_bytes(encoded->bytes());
    }
    // The next record; nothing when none came within `limit`.
    Record receive(std::chrono::milliseconds limit = 20s) { return end.receive(limit); }
    // The next record with the descriptor that came along.
    std::pair<Record, OwnedFd> receive_with_descriptor() {
        std::vector<std::uint8_t> buffer(65536);
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        pollfd ready{end.fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) return {std::nullopt, OwnedFd()};
        const ssize_t got = ::recvmsg(end.fd.get(), &message, MSG_CMSG_CLOEXEC);
        if (got < 0) return {std::nullopt, OwnedFd()};
        buffer.resize(static_cast<std::size_t>(got));
        OwnedFd descriptor;
        if (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
            descriptor.reset(fd);
        }
        return {std::move(buffer), std::move(descriptor)};
    }
    std::optional<HelperReply> reply() {
        auto record = receive();
        if (!record || record->empty()) return std::nullopt;
        auto decoded = protocol::decode_helper_reply(*record);
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }
    // The caller's socket was closed by the session.
    bool closed() {
        auto record = receive();
        return record && record->empty();
    }
    void close() { end.fd.reset(); }
};

HelperRequest prepare() {
    return HelperRequest{HelperRequest::Prepare{}};
}
HelperRequest activate(std::vector<IpAddress> relays = test_support::ips({"203.0.113.5", "2001:db8::7"})) {
    auto activation = test_support::home_only();
    activation.relays = std::move(relays);
    return HelperRequest{HelperRequest::Activate{activation}};
}
HelperRequest add_relays(std::vector<IpAddress> relays) {
    return HelperRequest{HelperRequest::AddRelays{std::move(relays)}};
}
HelperRequest release() {
    return HelperRequest{HelperRequest::Release{}};
}
HelperRequest status() {
    return HelperRequest{HelperRequest::Status{}};
}

// `count` underlay addresses 198.51.100.1, .2, ... (then 198.51.101.x).
std::vector<IpAddress> relays(int count, int first = 1) {
    std::vector<IpAddress> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(asio::ip::make_address_v4(0xC6336400U + static_cast<unsigned>(i)));
    return out;
}

// The failure in `reply` as "Kind: message".
std::string failure(const std::optional<HelperReply>& reply) {
    if (!reply) return "no reply";
    const auto* failed = std::get_if<HelperReply::Failed>(&reply->kind);
    if (failed == nullptr) return "not a failure";
    return test_support::failure_line(failed->failure.kind(), failed->failure.message());
}
std::string failure(HelperFailureKind kind, std::string_view text) {
    return test_support::failure_line(kind, text);
}

// The StatusReport's state as it travels (1..3); 0 for anything else.
int status_on_the_wire(const Record& record) {
    if (!record || record->empty()) return 0;
    const auto* envelope = flatbuffers::GetRoot<schema::HelperEnvelope>(record->data());
    const auto* report = envelope->payload_as_StatusReport();
    return report == nullptr ? 0 : report->state();
}

// Sessions of one service on a manual clock.
struct SessionRun {
    SessionRun() { shared = new_service_shared_state({"/nonexistent", "korvane0"}, backend, clock); }
    ~SessionRun() {
        shutdown.cancel();
        for (auto& session : sessions)
            EXPECT_TRUE(wait_until([&] { return session.is_finished(); }));
    }

    Caller open(uid_t uid) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        auto slot = reserve_session_slot(shared, uid);
        EXPECT_TRUE(slot);
        sessions.push_back(runtime.spawn(serve(OwnedFd(pair[0]), shared, std::move(*slot), shutdown.child_token())));
        Caller caller;
        caller.end.fd.reset(pair[1]);
        return caller;
    }
    static Task<void> serve(OwnedFd fd, std::shared_ptr<ServiceSharedState> shared, SessionSlot slot,
                            CancellationToken token) {
        auto socket = records::adopt_helper_socket(std::move(fd));
        if (socket) co_await serve_session(std::move(*socket), std::move(shared), std::move(slot), std::move(token));
    }

    // Waits until every session sleeps on the clock (waits for a record or
    // a deadline), then moves the clock.
    void advance(platform::runtime::Duration by, std::size_t sleepers = 1) {
        ASSERT_TRUE(wait_until([&] { return clock->sleepers() == sleepers; }));
        clock->advance(by);
    }

    // An active Home connection for `caller`, its tunnel's descriptor taken.
    void activate_for(Caller& caller) {
        caller.send(prepare());
        ASSERT_TRUE(caller.reply() == HelperReply{HelperReply::Prepared{}});
        caller.send(activate());
        auto [record, tunnel] = caller.receive_with_descriptor();
        ASSERT_TRUE(record && !record->empty());
        EXPECT_TRUE(protocol::decode_helper_reply(*record)->is<HelperReply::Activated>());
        EXPECT_TRUE(tunnel);
    }

    // Whose Home connection a fresh session of another caller sees.
    int status_seen_by_a_stranger() {
        Caller stranger = open(4242);
        stranger.send(status());
        return status_on_the_wire(stranger.receive());
    }

    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::shared_ptr<RecordingHomeBackend> backend = std::make_shared<RecordingHomeBackend>();
    std::shared_ptr<ServiceSharedState> shared;
    CancellationToken shutdown;
    TestSink sink;
    Runtime runtime{Runtime::multi_thread(2, "session-test")};
    std::vector<JoinHandle<void>> sessions;
};

TEST(HelperSession, DeadlinesCloseSilentCallersAndExpirePreparedConnections) {
    SessionRun run;
    // A caller that sends nothing is closed 10 s after it was admitted, without a reply.
    Caller silent = run.open(kUser);
    run.advance(kFirstRecordWait - 1ms);
    EXPECT_EQ(silent.receive(100ms), std::nullopt);
    run.clock->advance(1ms);
    EXPECT_TRUE(silent.closed());

    // One that only asks for the state is closed 30 s after its last record.
    Caller asking = run.open(kUser);
    run.advance(5s);
    asking.send(status());
    EXPECT_EQ(status_on_the_wire(asking.receive()), 1);
    run.advance(kRecordGap - 1ms);
    EXPECT_EQ(asking.receive(100ms), std::nullopt);
    run.clock->advance(1ms);
    EXPECT_TRUE(asking.closed());

    // A prepared connection expires 300 s after its preflight; the caller may prepare again.
    Caller preparing = run.open(kUser);
    preparing.send(prepare());
    EXPECT_TRUE(preparing.reply() == HelperReply{HelperReply::Prepared{}});
    run.advance(kActivationWindow - 1ms);
    EXPECT_EQ(preparing.receive(100ms), std::nullopt);
    run.clock->advance(1ms);
    EXPECT_EQ(failure(preparing.reply()), failure(HelperFailureKind::Expired, kExpiredText));
    EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
    preparing.send(prepare());
    EXPECT_TRUE(preparing.reply() == HelperReply{HelperReply::Prepared{}});
    EXPECT_EQ(run.backend->preflights(), 2);
}

TEST(HelperSession, SeventeenRecordsInOneSecondEndTheSession) {
    SessionRun run;
    Caller caller = run.open(kUser);
    for (int i = 0; i < 16; ++i)
        caller.send(status());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(status_on_the_wire(caller.receive()), 1) << i;
    // A new window: sixteen more pass, the seventeenth ends the session.
    // Records sent past it are dropped unread, so the caller still reads
    // every reply, then the end (not a reset).
    run.advance(kRateWindow);
    for (int i = 0; i < 17; ++i)
        caller.send(status());
    // These may come after the session ended and then fail, as they should.
    const auto extra = protocol::encode_helper_request(status());
    ASSERT_TRUE(extra);
    for (int i = 0; i < 3; ++i)
        static_cast<void>(::send(caller.end.fd.get(), extra->bytes().data(), extra->bytes().size(), MSG_NOSIGNAL));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(status_on_the_wire(caller.receive()), 1) << i;
    EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::RateLimited, kRateLimitedText));
    EXPECT_TRUE(caller.closed());
}

TEST(HelperSession, RequestsOutsideTheirStateEndTheSessionAndUndoItsConnection) {
    enum class From { Idle, Prepared, Active };
    struct Row {
        const char* name;
        From from;
        HelperRequest request;
    };
    const Row rows[] = {
        {"prepare-when-prepared", From::Prepared, prepare()},
        {"prepare-when-active", From::Active, prepare()},
        {"activate-when-idle", From::Idle, activate()},
        {"activate-when-active", From::Active, activate()},
        {"relays-when-idle", From::Idle, add_relays(relays(1))},
        {"relays-when-prepared", From::Prepared, add_relays(relays(1))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRun run;
        Caller caller = run.open(kUser);
        if (row.from == From::Prepared) {
            caller.send(prepare());
            ASSERT_TRUE(caller.reply() == HelperReply{HelperReply::Prepared{}});
        } else if (row.from == From::Active) {
            run.activate_for(caller);
        }
        caller.send(row.request);
        EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::InvalidRequest, kInvalidStateText));
        EXPECT_TRUE(caller.closed());
        EXPECT_TRUE(wait_until([&] { return run.backend->tear_downs() == run.backend->activations(); }));
        EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
    }
    // Release is allowed in every state, also when there is nothing to release.
    SessionRun run;
    Caller idle = run.open(kUser);
    idle.send(release());
    EXPECT_TRUE(idle.reply() == HelperReply{HelperReply::Acknowledged{}});
}

TEST(HelperSession, OneHomeConnectionPerComputerAndStatusSaysWhose) {
    SessionRun run;
    Caller first = run.open(kUser);
    Caller same_user = run.open(kUser);
    Caller other_user = run.open(kOtherUser);
    for (Caller* caller : {&first, &same_user, &other_user}) {
        caller->send(status());
        EXPECT_EQ(status_on_the_wire(caller->receive()), 1);
    }
    first.send(prepare());
    ASSERT_TRUE(first.reply() == HelperReply{HelperReply::Prepared{}});
    // Prepared counts as active: 2 for the same account, 3 for another.
    first.send(status());
    EXPECT_EQ(status_on_the_wire(first.receive()), 2);
    same_user.send(status());
    EXPECT_EQ(status_on_the_wire(same_user.receive()), 2);
    other_user.send(status());
    EXPECT_EQ(status_on_the_wire(other_user.receive()), 3);
    // Nobody else prepares, the same user included; the sessions go on.
    for (Caller* caller : {&same_user, &other_user}) {
        caller->send(prepare());
        EXPECT_EQ(failure(caller->reply()), failure(HelperFailureKind::Busy, kBusyText));
    }
    first.send(release());
    EXPECT_TRUE(first.reply() == HelperReply{HelperReply::Acknowledged{}});
    other_user.send(prepare());
    EXPECT_TRUE(other_user.reply() == HelperReply{HelperReply::Prepared{}});
    EXPECT_EQ(run.backend->preflights(), 2);
}

TEST(HelperSession, RelayExclusionsStopAt128) {
    SessionRun run;
    Caller caller = run.open(kUser);
    run.activate_for(caller);
    // Only known relays: nothing to do.
    caller.send(add_relays(test_support::ips({"203.0.113.5", "2001:db8::7"})));
    EXPECT_TRUE(caller.reply() == HelperReply{HelperReply::Acknowledged{}});
    EXPECT_TRUE(run.backend->relay_additions().empty());
    // 2 + 126 = 128; the new ones alone reach the backend.
    auto more = relays(126);
    more.push_back(test_support::ip("203.0.113.5"));
    caller.send(add_relays(more));
    EXPECT_TRUE(caller.reply() == HelperReply{HelperReply::Acknowledged{}});
    ASSERT_EQ(run.backend->relay_additions().size(), 1U);
    EXPECT_EQ(run.backend->relay_additions()[0].size(), 126U);
    // The 129th is refused and changes nothing; the connection stays.
    caller.send(add_relays(relays(1, 200)));
    EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::Protocol, kRelayLimitText));
    EXPECT_EQ(run.backend->relay_additions().size(), 1U);
    caller.send(status());
    EXPECT_EQ(status_on_the_wire(caller.receive()), 2);
}

TEST(HelperSession, EveryEndOfAnActiveConnectionTearsItDown) {
    {
        SCOPED_TRACE("the caller closes");
        SessionRun run;
        Caller caller = run.open(kUser);
        run.activate_for(caller);
        caller.close();
        EXPECT_TRUE(wait_until([&] { return run.backend->tear_downs() == 1; }));
        EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
    }
    {
        SCOPED_TRACE("the service stops");
        SessionRun run;
        Caller caller = run.open(kUser);
        run.activate_for(caller);
        run.shutdown.cancel();
        EXPECT_TRUE(caller.closed());
        EXPECT_EQ(run.backend->tear_downs(), 1);
    }
    {
        SCOPED_TRACE("release");
        SessionRun run;
        Caller caller = run.open(kUser);
        run.activate_for(caller);
        run.backend->tear_down_failure = errors::ServiceError{errors::ServiceError::Route{"route stuck"}};
        caller.send(release());
        EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::Route, "route stuck"));
        EXPECT_EQ(run.backend->tear_downs(), 1);
        EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
    }
}

TEST(HelperSession, TheMonitorsEndUndoesTheConnectionAndTellsTheCaller) {
    struct Row {
        const char* name;
        std::expected<void, errors::ServiceError> ended;
        std::string expected;
    };
    const Row rows[] = {
        {"with-an-error", std::unexpected(errors::ServiceError{errors::ServiceError::Route{"Home route vanished"}}),
         failure(HelperFailureKind::Route, "Home route vanished")},
        {"without-an-error", {}, failure(HelperFailureKind::State, kMonitoringStoppedText)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRun run;
        Caller caller = run.open(kUser);
        run.activate_for(caller);
        run.backend->end_monitor(row.ended);
        EXPECT_EQ(failure(caller.reply()), row.expected);
        EXPECT_EQ(run.backend->tear_downs(), 1);
        EXPECT_EQ(run.sink.count(kTarget, "Home helper session ended"), 1U);
        // The session goes on, Idle.
        caller.send(status());
        EXPECT_EQ(status_on_the_wire(caller.receive()), 1);
    }
}

TEST(HelperSession, FailedOrLateNetworkOperationsGiveTheHomeConnectionBack) {
    SessionRun run;
    Caller caller = run.open(kUser);
    run.backend->preflight_failure = errors::ServiceError{errors::ServiceError::Config{"no usable network"}};
    caller.send(prepare());
    EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::Configuration, "no usable network"));
    EXPECT_EQ(run.status_seen_by_a_stranger(), 1);

    run.backend->preflight_failure.reset();
    run.backend->hold_activation();
    caller.send(prepare());
    ASSERT_TRUE(caller.reply() == HelperReply{HelperReply::Prepared{}});
    caller.send(activate());
    ASSERT_TRUE(wait_until([&] { return run.backend->activations_started() == 1; }));
    // Only the activation's time-out sleeps on the clock meanwhile.
    run.advance(kNetworkOperationLimit);
    EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::State, kOperationTimedOutText));
    EXPECT_EQ(run.backend->activations(), 0);
    EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
    // The operation outlasted the caller's 30 s between records, so the
    // session, Idle again, ends.
    EXPECT_TRUE(caller.closed());
}

TEST(HelperSession, ACallerGoneBeforeActivatedGetsItsActivationRolledBack) {
    SessionRun run;
    Caller caller = run.open(kUser);
    run.backend->hold_activation();
    caller.send(prepare());
    ASSERT_TRUE(caller.reply() == HelperReply{HelperReply::Prepared{}});
    caller.send(activate());
    ASSERT_TRUE(wait_until([&] { return run.backend->activations_started() == 1; }));
    caller.close();
    run.backend->release_activation();
    EXPECT_TRUE(wait_until([&] { return run.backend->tear_downs() == 1; }));
    EXPECT_TRUE(wait_until([&] { return run.sessions.back().is_finished(); }));
    EXPECT_EQ(run.backend->activations(), 1);
    EXPECT_EQ(run.sink.count(kTarget, "Home helper could not hand the tunnel to its client"), 1U);
    EXPECT_EQ(run.sink.count(kTarget, "Home helper request failed"), 0U);
    EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
}

// Descriptors of this process whose link in /proc/self/fd reads `name`.
int open_descriptors_to(const std::string& name) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == name) ++count;
    }
    return count;
}

// Descriptors of this process that refer to the pipe `inode`.
int open_descriptors_of(ino_t inode) {
    return open_descriptors_to("pipe:[" + std::to_string(inode) + "]");
}

TEST(HelperSession, HostileRecordsGetTheirTextAndLeaveNothingApplied) {
    auto status_record = protocol::encode_helper_request(status());
    ASSERT_TRUE(status_record);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool with_descriptor;
        std::string_view text;
    };
    const Row rows[] = {
        {"oversized", std::vector<std::uint8_t>(protocol::kMaxHelperMessageBytes + 1, 0x41), false,
         "VPN protocol error: Korvane VPN service message exceeds its size limit"},
        {"garbage", std::vector<std::uint8_t>(64, 0xAB), false,
         "VPN protocol error: malformed Korvane VPN service message"},
        {"descriptor", std::vector<std::uint8_t>(status_record->bytes().begin(), status_record->bytes().end()), true,
         "VPN protocol error: Korvane VPN service sent unexpected descriptors"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRun run;
        Caller caller = run.open(kUser);
        run.activate_for(caller);
        int pipe_ends[2];
        ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        OwnedFd read_end(pipe_ends[0]);
        struct stat seen {};
        ASSERT_EQ(::fstat(read_end.get(), &seen), 0);
        caller.send_bytes(row.bytes, row.with_descriptor ? pipe_ends[1] : -1);
        ::close(pipe_ends[1]);
        EXPECT_EQ(failure(caller.reply()), failure(HelperFailureKind::InvalidRequest, row.text));
        EXPECT_TRUE(caller.closed());
        EXPECT_TRUE(wait_until([&] { return run.backend->tear_downs() == 1; }));
        // Only our read end is left of the pipe.
        EXPECT_TRUE(wait_until([&] { return open_descriptors_of(seen.st_ino) == 1; }));
        EXPECT_EQ(run.status_seen_by_a_stranger(), 1);
    }
}

TEST(KernelPeerHelperSession, TheCallerGetsItsOwnDescriptorOfTheRealTunnel) {
    const auto skipped = test_support::in_private_network([] {
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
        SessionRun run;
        run.backend->open_tunnel = [] {
            OwnedFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
            ifreq request{};
            std::strncpy(request.ifr_name, "korvane0", IFNAMSIZ - 1);
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            EXPECT_EQ(::ioctl(tun.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
            return tun;
        };
        Caller caller = run.open(kUser);
        caller.send(prepare());
        ASSERT_TRUE(caller.reply() == HelperReply{HelperReply::Prepared{}});
        caller.send(activate());
        auto [record, tunnel] = caller.receive_with_descriptor();
        ASSERT_TRUE(record && !record->empty());
        auto reply = protocol::decode_helper_reply(*record);
        ASSERT_TRUE(reply);
        const auto* activated = std::get_if<HelperReply::Activated>(&reply->kind);
        ASSERT_NE(activated, nullptr);
        EXPECT_EQ(activated->interface_name, "korvane0");
        EXPECT_EQ(activated->interface_index, 7U);
        EXPECT_EQ(activated->data_channel, std::nullopt);
        ASSERT_TRUE(tunnel);

        // The same device, through a descriptor of the caller's own.
        const int service_tunnel = run.backend->newest_tunnel();
        EXPECT_NE(tunnel.get(), service_tunnel);
        struct stat received {
        }, kept{};
        ASSERT_EQ(::fstat(tunnel.get(), &received), 0);
        ASSERT_EQ(::fstat(service_tunnel, &kept), 0);
        EXPECT_EQ(received.st_dev, kept.st_dev);
        EXPECT_EQ(received.st_ino, kept.st_ino);
        // The service closes its duplicate once it is sent: this process
        // (service and caller) then holds the device twice, not three times.
        EXPECT_TRUE(wait_until([] { return open_descriptors_to("/dev/net/tun") == 2; }));
        // Closing it leaves the service's device in place.
        tunnel.reset();
        EXPECT_GE(::fcntl(service_tunnel, F_GETFD), 0);
        EXPECT_NE(::if_nametoindex("korvane0"), 0U);
        // The service closes its device on its own thread once the session
        // ends, which the caller's socket closing starts: an order the
        // thread checker cannot see. The backend's lock, which the tear-down
        // takes before the device goes, puts this test's reads of the
        // descriptor before that close.
        EXPECT_EQ(run.backend->newest_tunnel(), service_tunnel);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_helper::server
