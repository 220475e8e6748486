// Replies of the service over real sequenced-packet socket pairs: what the
// caller receives, the one WARN per Failed reply, the session's decision
// after each reply, and the refusal with its grace period on a manual clock.
#include "mesh_vpn/home_helper/server/helper_replies.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace korvane::mesh_vpn::home_helper;
using namespace korvane::mesh_vpn::home_helper::server;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::platform::io::OwnedFd;
using korvane::platform::logging::Level;
using korvane::platform::logging::TestSink;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;
using protocol::HelperFailureKind;
using protocol::HelperReply;
using records::HelperSocket;
using Kind = HelperFailureKind;

using Bytes = std::vector<std::uint8_t>;

// Sends replies through the real helper functions into one end of a kernel socket pair and reads
// them back from the other end without blocking. The fixture owns both ends and a runtime on the
// current thread, and it drives each coroutine to its end before the test checks bytes, session
// decisions and captured log events. Refusals go through one shared coroutine that plays the
// caller and steps a manual clock, so the two-second limit is checked to the millisecond without
// real waiting.
constexpr std::string_view kTarget = "mesh_vpn::home_helper::server";

// The iteration itself holds a descriptor on /proc/self/fd, which is counted too. The result is
// therefore useful only for comparing two calls, where that extra entry cancels out.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The next record on the caller's end, without waiting: nothing when none is
// there, an empty buffer at the end of the stream.
std::optional<Bytes> receive_now(int fd) {
    Bytes buffer(65536);
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // An empty queue and a failed receive both end up here, so nothing means that no record could
    // be read at this moment.
    if (received < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
}

HelperReply decoded(const Bytes& record) {
    auto reply = protocol::decode_helper_reply(record);
    EXPECT_TRUE(reply) << (reply ? "" : korvane::mesh_vpn::errors::to_string(reply.error()));
    return reply.value_or(HelperReply{HelperReply::Acknowledged{}});
}

// The pointer refers into the reply passed in. Tests keep the decoded reply in a named variable
// first, because a temporary would be gone before the failure is read.
const protocol::HelperFailure* failure_of(const HelperReply& reply) {
    const auto* failed = std::get_if<HelperReply::Failed>(&reply.kind);
    return failed ? &failed->failure : nullptr;
}

// Being a coroutine lets block_on run the adoption inside the runtime. The descriptor is taken by
// value, so the coroutine owns it for as long as it runs.
Task<std::optional<HelperSocket>> adopt(OwnedFd fd) {
    auto socket = records::adopt_helper_socket(std::move(fd));
    if (!socket) co_return std::nullopt;
    co_return std::move(*socket);
}

class HelperReplies : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        caller_ = OwnedFd(fds[1]);
        auto adopted = runtime_.block_on(adopt(OwnedFd(fds[0])));
        // There are two layers to check: whether block_on delivered a result, and whether that
        // result holds a socket.
        ASSERT_TRUE(adopted && *adopted);
        service_.emplace(std::move(**adopted));
    }

    template <class T>
    T run(Task<T> task) {
        auto done = runtime_.block_on(std::move(task));
        EXPECT_TRUE(done) << done.error();
        return std::move(done.value());
    }

    // Declared first and so destroyed last: both socket ends are gone before the runtime they were
    // used with.
    Runtime runtime_{Runtime::current_thread()};
    std::optional<HelperSocket> service_;
    OwnedFd caller_;
};

TEST_F(HelperReplies, EachReplyArrivesAsOneRecordAndEachFailureWarnsOnce) {
    std::string euros;
    // Each character takes three bytes, so 341 of them fill 1,023 bytes. A cut at 1,024 would keep
    // a lone first byte of the next one, which is why the expected text is 1,023 bytes long.
    for (int i = 0; i < 400; ++i)
        euros += "\xE2\x82\xAC";  // byte 1,024 is the middle of the 342nd
    // The failure column holds the kind and final text after conversion, cutting and defaults: a
    // route error keeps its text, a mesh error becomes State with a prefix, and an empty Busy text
    // gets a standard sentence. Rows without a failure must log nothing.
    const struct {
        std::string name;
        HelperReply reply;
        std::optional<std::pair<Kind, std::string>> failure;
    } rows[] = {
        {"route error", failure_reply_from_error(ServiceError{ServiceError::Route{"no route to 192.0.2.1"}}),
         std::pair{Kind::Route, std::string("no route to 192.0.2.1")}},
        {"mesh error", failure_reply_from_error(ServiceError{ServiceError::Mesh{"down"}}),
         std::pair{Kind::State, std::string("mesh transport error: down")}},
        {"1,100 ASCII bytes", new_failed_reply(Kind::Protocol, std::string(1100, 'x')),
         std::pair{Kind::Protocol, std::string(1024, 'x')}},
        {"character across byte 1,024", new_failed_reply_owned(Kind::Tunnel, euros),
         std::pair{Kind::Tunnel, euros.substr(0, 1023)}},
        {"empty text", new_failed_reply(Kind::Busy, ""),
         std::pair{Kind::Busy, std::string("Another Home connection is active on this computer")}},
        {"Prepared", HelperReply{HelperReply::Prepared{}}, std::nullopt},
        {"StatusReport",
         HelperReply{HelperReply::StatusReport{protocol::HelperServiceState::OtherAccountHomeConnection}},
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new sink for each row keeps the count of one event from including earlier rows.
        TestSink sink;
        // Failed replies continue the session as well; sending a failure is not by itself a reason
        // to end it.
        EXPECT_EQ(run(send_helper_reply(row.reply, *service_)), ReplyOutcome::Continue);
        const auto record = receive_now(caller_.get());
        ASSERT_TRUE(record);
        EXPECT_EQ(decoded(*record), row.reply);
        EXPECT_FALSE(receive_now(caller_.get())) << "one record per reply";

        const auto events = sink.events();
        if (!row.failure) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        const auto* failure = failure_of(row.reply);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind(), row.failure->first);
        EXPECT_EQ(failure->message(), row.failure->second);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, kTarget);
        EXPECT_EQ(events[0].level, Level::warn);
        EXPECT_EQ(events[0].message, "Home helper request failed");
        EXPECT_EQ(events[0].field("kind"), std::string(protocol::debug_form(row.failure->first)));
        EXPECT_EQ(events[0].field("reason"), row.failure->second);
    }
}

TEST_F(HelperReplies, TheSessionEndsWhenAReplyCannotGoOutOrTheStateRefusesTheRequest) {
    TestSink sink;
    // An interface name too long for one record cannot be encoded; nothing is sent.
    const HelperReply oversized{HelperReply::Activated{7, std::string(40000, 'n'), std::nullopt}};
    EXPECT_EQ(run(send_helper_reply(oversized, *service_)), ReplyOutcome::EndSession);
    EXPECT_EQ(sink.count(kTarget, "Home helper response encoding failed"), 1u);
    // This also shows that the stream is still open, since its end would give an empty buffer,
    // which counts as a value.
    EXPECT_FALSE(receive_now(caller_.get()));

    // A request the state does not allow: delivered, and still the end.
    EXPECT_EQ(run(reply_invalid_state(*service_)), ReplyOutcome::EndSession);
    const auto record = receive_now(caller_.get());
    ASSERT_TRUE(record);
    const HelperReply invalid = decoded(*record);
    const auto* failure = failure_of(invalid);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind(), Kind::InvalidRequest);
    EXPECT_EQ(failure->message(), kInvalidStateText);

    // A caller that has gone.
    caller_.reset();
    EXPECT_EQ(run(send_helper_reply(HelperReply{HelperReply::Acknowledged{}}, *service_)), ReplyOutcome::EndSession);
    EXPECT_EQ(sink.count(kTarget, "Home helper response delivery failed"), 1u);
    // One sink covers all three sends, and only the invalid-state reply is a Failed one. The
    // encoding and delivery failures log their own messages instead.
    EXPECT_EQ(sink.count(kTarget, "Home helper request failed"), 1u);
}

// Runs a refusal, lets `caller` act once the refusal waits for the caller,
// and reports whether the refusal ended before the clock passed 2 s.
Task<bool> refusal(HelperSocket& service, ManualClock& clock, std::function<void()> caller) {
    // The refusal runs as its own task so that this coroutine can act as the caller meanwhile. It
    // borrows the socket and the clock, and the join below ends it before those references go.
    auto handle = korvane::platform::runtime::spawn(
        refuse_connection(service, Kind::NotAuthorized, "This account may not connect", clock));
    // The bound turns a refusal that never sleeps into a failed expectation instead of a hang.
    for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i)
        co_await korvane::platform::runtime::yield_now();
    EXPECT_EQ(clock.sleepers(), 1u) << "the refusal waits on the clock";
    caller();
    for (int i = 0; i < 100; ++i)
        co_await korvane::platform::runtime::yield_now();
    // The clock has not moved yet, so a refusal that is finished here was ended by what the caller
    // did.
    const bool early = handle.is_finished();
    // 1,999 ms plus the later 1 ms makes exactly 2,000 ms. A refusal still waiting must stay so
    // after the first step and may end only on the second.
    clock.advance(1999ms);
    for (int i = 0; i < 100; ++i)
        co_await korvane::platform::runtime::yield_now();
    EXPECT_EQ(handle.is_finished(), early) << "nothing ends it before 2 s";
    clock.advance(1ms);
    auto joined = co_await handle.join();
    EXPECT_TRUE(joined);
    co_return early;
}

TEST_F(HelperReplies, ARefusedCallerReadsTheReplyThenTheEndOfTheStream) {
    auto clock = ManualClock::create();
    std::optional<Bytes> reply;
    std::optional<Bytes> after;
    // Both reads come before the close, while the refusal still waits, so the end of the stream
    // seen here cannot come from the service dropping its socket.
    const bool early = run(refusal(*service_, *clock, [&] {
        reply = receive_now(caller_.get());
        after = receive_now(caller_.get());
        caller_.reset();
    }));
    EXPECT_TRUE(early) << "closing the caller ends the wait";
    ASSERT_TRUE(reply);
    const HelperReply refused = decoded(*reply);
    const auto* failure = failure_of(refused);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind(), Kind::NotAuthorized);
    EXPECT_EQ(failure->message(), "This account may not connect");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty()) << "the write side is shut after the reply";
}

TEST_F(HelperReplies, ASilentCallerIsLetGoAfterTwoSeconds) {
    auto clock = ManualClock::create();
    EXPECT_FALSE(run(refusal(*service_, *clock, [] {})));
    // The reply still waits for the caller; the service's socket is the caller's to drop.
    EXPECT_TRUE(receive_now(caller_.get()));
}

TEST_F(HelperReplies, ADescriptorSentDuringTheGracePeriodIsClosed) {
    auto clock = ManualClock::create();
    // Service and caller share this process, so a received descriptor left open would raise the
    // later count by one. The eventfd's own descriptor closes when the lambda returns.
    const std::size_t before = open_descriptors();
    const bool early = run(refusal(*service_, *clock, [&] {
        OwnedFd passed(::eventfd(0, EFD_CLOEXEC));
        const std::uint8_t byte = 1;
        // One byte of data keeps the record from being empty, which a receiver could not tell from
        // the end of the stream.
        iovec vector{const_cast<std::uint8_t*>(&byte), 1};
        // CMSG_SPACE includes the padding after the data, while CMSG_LEN below does not: with a
        // 16-byte header and 8-byte alignment, that is 24 against 20 bytes for one int.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // The control buffer and its length must be set first, because the macro returns null when
        // the length cannot hold a header.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = passed.get();
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        ASSERT_EQ(::sendmsg(caller_.get(), &message, MSG_NOSIGNAL), 1) << std::strerror(errno);
    }));
    EXPECT_TRUE(early) << "a record from the caller ends the wait";
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
