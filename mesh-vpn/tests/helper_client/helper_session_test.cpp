// The helper client against a stand-in service on a real sequenced-packet
// socket in a temporary folder, driven step by step on a current-thread
// runtime with a manual clock: calls in order and their queue, the reply
// deadline, the end of a connection, published state changes, bad replies,
// relay exclusions, release, descriptors, and a real TUN device from a test
// namespace that answers an echo request.
#include "mesh_vpn/helper_client/helper_session.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "support/private_network.hpp"
#include "support/temp_folder.hpp"
#include "support/test_helper_server.hpp"

namespace korvane::mesh_vpn::helper_client {
namespace {

using namespace std::chrono_literals;
using errors::ServiceError;
using home_helper::protocol::HelperFailureKind;
using home_helper::protocol::HelperServiceState;
using home_helper::protocol::new_helper_failure;
using platform::io::OwnedFd;
using platform::runtime::JoinHandle;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_support::Bytes;
using test_support::encoded_reply;
using test_support::outcome;
using test_support::read_request;
using test_support::TestHelperServer;

using Opened = std::expected<HelperSession, ServiceError>;
using Answered = std::expected<HelperAnswer, ServiceError>;
using Done = std::expected<void, ServiceError>;

// Expected errors are written in the form `outcome` prints, the error kind around its text;
// success prints as an empty string.
const std::string kEnded = R"(State("The Korvane VPN service ended the Home connection"))";

// Counts the entries of /proc/self/fd. The directory stream being read has a descriptor of its own
// and is counted too, but equally in each call, so only differences between two counts mean
// anything.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Spawned tasks hand their value back through a default-constructed slot.
Task<std::optional<Opened>> open_held(HelperEndpoint endpoint, std::shared_ptr<ManualClock> clock) {
    co_return co_await open_helper_session(std::move(endpoint), std::move(clock));
}

// Takes the session out and empties the caller's slot before releasing, so the task holds the only
// HelperSession while the release runs, and the next open() starts from an empty slot.
Task<Done> release(std::optional<HelperSession>* session) {
    auto taken = std::move(**session);
    session->reset();
    co_return co_await release_helper_session(std::move(taken));
}

// Wraps the wait so that it can be spawned. The session is held by pointer, so it must stay in
// place until the task has ended.
Task<Done> wait_change(HelperSession* session, Task<Done> packet_service) {
    co_return co_await wait_helper_state_change(*session, std::move(packet_service));
}

// A stand-in packet service: runs until `stop` is notified, and records in
// `dropped` that it ended without returning.
struct Dropped {
    bool* flag;
    bool returned = false;
    // Runs when the coroutine frame is destroyed, whether the body finished or the frame was
    // discarded while suspended. `returned` tells the two apart, and `flag` must outlive the
    // frame.
    ~Dropped() {
        if (!returned) *flag = true;
    }
};

// `stop` is taken by value and lives in the frame. The test notifies its own copy, so the copies
// have to share one signal.
Task<Done> packet_service(platform::runtime::Notify stop, bool* dropped) {
    Dropped guard{dropped};
    co_await stop.notified();
    // Must be set before co_return, because the guard is destroyed on the way out and would
    // otherwise report a normal end as a drop.
    guard.returned = true;
    co_return std::unexpected(ServiceError{ServiceError::Tun{"device gone"}});
}

HelperReply failed(HelperFailureKind kind, std::string_view text) {
    return HelperReply{HelperReply::Failed{new_helper_failure(kind, text)}};
}

HelperReply status(HelperServiceState state) {
    return HelperReply{HelperReply::StatusReport{state}};
}

const HelperReply kAcknowledged{HelperReply::Acknowledged{}};
const HelperReply kPrepared{HelperReply::Prepared{}};

// Members are destroyed in reverse order, so the session goes first and the runtime last, after
// everything that may still refer to it.
class HelperClient : public ::testing::Test {
protected:
    // Tasks move only while the test drives this runtime, so between two settle() calls the queue
    // and the socket hold still and can be checked exactly.
    Runtime runtime{Runtime::current_thread()};
    test_support::TempFolder folder;
    TestHelperServer server{(folder.path() / "helper.sock").string()};
    // Time passes only through advance(), so a reply deadline cannot run out by itself on a slow
    // machine.
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::optional<HelperSession> session;

    // The runtime's reactor keeps descriptors of its own from its first use
    // on; they are open before any test counts descriptors.
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // Both ends of the pair are closed when SetUp returns: this one by its owner, the other
        // when the adopted socket is discarded. Only what the reactor opened for itself remains.
        OwnedFd other(pair[1]);
        runtime.block_on(register_once(OwnedFd(pair[0])));
    }

    // A coroutine, because adopting the socket registers it with the runtime that runs the code.
    // The result is reduced to a bool, so the adopted socket is closed right away.
    static Task<bool> register_once(OwnedFd descriptor) {
        co_return home_helper::records::adopt_helper_socket(std::move(descriptor)).has_value();
    }

    void settle() { runtime.run_until_idle(); }

    // Drives the runtime until nothing can move, then takes the task's value. The outer layer is
    // empty while the task still runs, the inner one when it ended without a value. Both then give
    // T{}, and for Done that is a success, so the EXPECT above the return is what records an
    // unfinished task.
    template <class T>
    T finish(JoinHandle<T>& handle) {
        settle();
        auto result = handle.try_join();
        EXPECT_TRUE(result.has_value()) << "the task has not finished";
        if (!result || !*result) return T{};
        return std::move(**result);
    }

    // Opens a session with `service` (the fixture's server by default) and
    // accepts its connection.
    void open(TestHelperServer* service = nullptr) {
        if (service == nullptr) service = &server;
        auto opening = runtime.spawn(open_held(service->endpoint(), clock));
        auto opened = finish(opening);
        ASSERT_TRUE(opened.has_value());
        ASSERT_EQ(outcome(*opened), "");
        // Replaces any session still in the slot, so a loop may open one connection after another.
        // References into the old session are invalid from here on.
        session.emplace(std::move(**opened));
        // Accepting last works because a Unix socket's connect completes once it is in the
        // listener's backlog, so the client does not wait for this call.
        ASSERT_TRUE(service->accept());
    }

    // Only spawns the call. The request leaves when the runtime is next driven, which lets a test
    // line up several calls before any of them starts.
    JoinHandle<Answered> call(HelperRequest request) {
        return runtime.spawn(call_helper_service(session->shared, std::move(request)));
    }

    // The kind of each request the server has received so far.
    std::vector<std::size_t> request_kinds() {
        // Each look takes the records that arrived since the last one: the deadline test reads {4}
        // and then expects an empty list. A record that does not decode is entered as 99, so it
        // shows up as a mismatch and is not lost.
        std::vector<std::size_t> kinds;
        for (const auto& record : server.requests()) {
            auto request = read_request(record);
            kinds.push_back(request ? request->kind.index() : 99);
        }
        return kinds;
    }
};

// The numbers are the indexes of the request's variant, the same ones request_kinds() reports, so
// a test can use one list for what it sends and what it expects. A number without a case of its
// own gives Status, whose index is 4.
HelperRequest request_of(std::size_t kind) {
    switch (kind) {
        case 0: return {HelperRequest::Prepare{}};
        case 2: return {HelperRequest::AddRelays{{test_support::ip("203.0.113.9")}}};
        case 3: return {HelperRequest::Release{}};
        default: return {HelperRequest::Status{}};
    }
}

TEST_F(HelperClient, CallsAreSentOneAtATimeAndAnsweredInOrder) {
    open();
    // Neighbouring requests differ in kind, so a request sent out of turn would show up in
    // request_kinds().
    const std::vector<std::size_t> kinds = {0, 4, 3, 2, 4, 0};
    const std::vector<HelperReply> replies = {kPrepared,
                                              status(HelperServiceState::OtherAccountHomeConnection),
                                              kAcknowledged,
                                              failed(HelperFailureKind::Busy, "fourth"),
                                              status(HelperServiceState::OwnHomeConnection),
                                              failed(HelperFailureKind::Route, "sixth")};
    std::vector<JoinHandle<Answered>> calls;
    for (auto kind : kinds)
        calls.push_back(call(request_of(kind)));
    settle();
    // One in flight, four queued, the sixth waiting for room.
    EXPECT_EQ(session->calls.free_slots(), 0u);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Exactly one new request may be visible here. In round 0 the server sees {0}; answering
        // it finishes call 0 and lets request 4 leave, which round 1 then finds. Two entries would
        // mean that a request left before the previous answer came.
        EXPECT_EQ(request_kinds(), std::vector<std::size_t>{kinds[i]}) << "request " << i;
        ASSERT_TRUE(server.send(encoded_reply(replies[i])));
        settle();
        EXPECT_TRUE(calls[i].is_finished()) << "call " << i;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto answer = finish(calls[i]);
        // A Failed reply, as for the fourth and sixth calls, still counts as an answered call: it
        // arrives as the reply and does not become the call's error.
        ASSERT_EQ(outcome(answer), "") << i;
        EXPECT_EQ(answer->reply, replies[i]) << i;
    }
}

TEST_F(HelperClient, ASilentServiceRunsOutOfTimeAndLaterCallsWaitBehind) {
    open();
    auto first = call(request_of(4));
    settle();
    EXPECT_EQ(request_kinds(), std::vector<std::size_t>{4});
    // One second short of the deadline the call must still be pending; the next advance reaches
    // the deadline exactly and must end it.
    clock->advance(kHelperReplyDeadline - 1s);
    settle();
    EXPECT_FALSE(first.is_finished());
    clock->advance(1s);
    EXPECT_EQ(outcome(finish(first)), R"(State("The Korvane VPN service did not answer in time"))");

    // If this request left now, the late status could be taken for its answer. It has to wait
    // until the first call's reply has arrived, even though that call has already given up.
    auto second = call(request_of(0));
    settle();
    EXPECT_TRUE(request_kinds().empty()) << "sent while the first call is unanswered";
    // The late answer goes nowhere; then the next request leaves.
    ASSERT_TRUE(server.send(encoded_reply(status(HelperServiceState::NoHomeConnection))));
    settle();
    EXPECT_EQ(request_kinds(), std::vector<std::size_t>{0});
    ASSERT_TRUE(server.send(encoded_reply(kPrepared)));
    auto answer = finish(second);
    ASSERT_EQ(outcome(answer), "");
    // Getting Prepared and not the earlier status shows that the late answer was not handed to
    // this call.
    EXPECT_EQ(answer->reply, kPrepared);
}

TEST_F(HelperClient, AnEndedConnectionAnswersWithThePublishedFailureOrTheEndedError) {
    struct Row {
        const char* name;
        std::optional<HelperReply> published;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"nothing published", std::nullopt, kEnded},
        {"failure published", failed(HelperFailureKind::RateLimited, "too many requests"),
         R"(State("too many requests"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a service and socket path of its own, so a connection closed in one row
        // has no effect on the next.
        TestHelperServer service((folder.path() / row.name).string());
        open(&service);
        HelperSession& s = *session;
        if (row.published) {
            ASSERT_TRUE(service.send(encoded_reply(*row.published)));
        }
        // Lets the client read the published failure while no call is open, so it is stored as a
        // state change. Without this the record could be taken as the reply to the call below.
        settle();
        auto pending = runtime.spawn(call_helper_service(s.shared, request_of(4)));
        settle();
        service.close_connection();
        EXPECT_EQ(outcome(finish(pending)), row.error);
        // A closed session fails at once.
        auto later = runtime.spawn(call_helper_service(s.shared, request_of(4)));
        EXPECT_EQ(outcome(finish(later)), row.error);
    }
}

TEST_F(HelperClient, UnaskedRecordsAreStateChanges) {
    struct Row {
        const char* name;
        std::optional<HelperReply> record;  // nothing: the service closes
        bool with_descriptor;
        std::string error;
    };
    // The first row's failure is recognised by its text and becomes an error kind of its own,
    // where other published failures become State errors. The second row carries a descriptor
    // nobody asked for, which the client must close.
    const std::vector<Row> rows = {
        {"network changed", failed(HelperFailureKind::Configuration, home_helper::protocol::kCurrentNetworkChangedText),
         false,
         R"(HomeNetworkPolicyEnded("The current network changed; reconnect Home to validate its routes and DNS"))"},
        {"stray acknowledged", kAcknowledged, true,
         R"(Protocol("The Korvane VPN service sent an unexpected message"))"},
        {"service closed", std::nullopt, false, kEnded},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestHelperServer service((folder.path() / row.name).string());
        // Taken after the service has its listening socket, so that socket is in both counts and
        // only what the connection opened can make a difference.
        const auto baseline = open_descriptors();
        {
            open(&service);
            HelperSession& s = *session;
            platform::runtime::Notify stop;
            bool dropped = false;
            auto waiting = runtime.spawn(wait_change(&s, packet_service(stop, &dropped)));
            settle();
            EXPECT_FALSE(waiting.is_finished());
            // Any descriptor would do here. Sending it gives the receiver a duplicate, while this
            // one closes at the end of the scope, so a duplicate the client kept would show in the
            // final count.
            OwnedFd extra(::eventfd(0, EFD_CLOEXEC));
            if (row.record) {
                ASSERT_TRUE(service.send(encoded_reply(*row.record), row.with_descriptor ? extra.get() : -1));
            } else {
                service.close_connection();
            }
            EXPECT_EQ(outcome(finish(waiting)), row.error);
            // The packet service was suspended and never notified, so its frame can only have gone
            // because the wait discarded it when the state change arrived.
            EXPECT_TRUE(dropped) << "the packet service was not dropped";
            if (row.record) {
                // The same change is also left in the session's state, where later calls find it.
                // The borrow ends with this block, before the session is reset.
                const auto published = s.state.borrow();
                ASSERT_TRUE(published.has_value());
                if (row.with_descriptor) {
                    EXPECT_EQ(*published, new_helper_failure(HelperFailureKind::InvalidRequest,
                                                             "The Korvane VPN service sent an unexpected message"));
                }
            }
            service.close_connection();
            // The session has to go before the count, and the settle() that follows lets its
            // connection task finish and close the socket.
            session.reset();
        }
        settle();
        EXPECT_EQ(open_descriptors(), baseline) << "a descriptor was left open";
    }
}

TEST_F(HelperClient, ThePacketServiceEndingFirstGivesItsResult) {
    open();
    platform::runtime::Notify stop;
    bool dropped = false;
    auto waiting = runtime.spawn(wait_change(&*session, packet_service(stop, &dropped)));
    settle();
    // The other way round from the state change tests: the packet service returns by itself, its
    // Tun error passes through unchanged, and the guard reports no drop.
    stop.notify_one();
    EXPECT_EQ(outcome(finish(waiting)), R"(Tun("device gone"))");
    EXPECT_FALSE(dropped);
}

TEST_F(HelperClient, BadRepliesGiveTheirErrors) {
    platform::logging::TestSink sink("mesh_vpn::home_helper::client=warn");
    const Bytes good = encoded_reply(status(HelperServiceState::NoHomeConnection));
    Bytes oversized = good;
    // One byte over the limit, built from a valid record, so its size is the only thing wrong with
    // it.
    oversized.resize(home_helper::protocol::kMaxHelperMessageBytes + 1);
    // A correctly encoded message going the wrong way: the client must refuse a request where it
    // expects a reply.
    const auto request = home_helper::protocol::encode_helper_request(request_of(4));
    ASSERT_TRUE(request.has_value());
    struct Row {
        const char* name;
        Bytes record;
        std::string error;
    };
    // Only the oversized record ends the connection, so its call gets the ended error. The others
    // are read whole and fail in decoding, which gives the malformed error.
    const std::vector<Row> rows = {
        {"oversized", oversized, kEnded},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
         test_support::kMalformed},
        {"a request", Bytes(request->bytes().begin(), request->bytes().end()), test_support::kMalformed},
        {"TunnelPacket", test_support::fixture({{"payload_type", "TunnelPacket"}, {"payload", {{"packet", {1, 2}}}}}),
         test_support::kMalformed},
        {"unknown tag", test_support::with_payload_type(good, 12), test_support::kMalformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestHelperServer service((folder.path() / row.name).string());
        open(&service);
        HelperSession& s = *session;
        auto answer = runtime.spawn(call_helper_service(s.shared, request_of(4)));
        settle();
        // Sent after the request has left, so the record is read as the answer to this call and
        // not as an unasked state change.
        ASSERT_TRUE(service.send(row.record));
        EXPECT_EQ(outcome(finish(answer)), row.error);
        session.reset();
        settle();
    }
    // The oversized record ended its connection, with the reason in the log.
    ASSERT_EQ(sink.count("mesh_vpn::home_helper::client", "Korvane VPN service connection failed"), 1u);
}

TEST_F(HelperClient, RelayExclusionsAreRecordedBeforeActivationAndSentOnceAfter) {
    open();
    auto shared = session->shared;
    // Spawns one round of adding relays. The texts are literals of this test, so the parsed
    // address is used without a check.
    auto add = [&](std::vector<std::string> texts) {
        std::vector<SocketAddress> relays;
        for (const auto& text : texts)
            relays.push_back(*platform::records::parse_socket_address(text));
        return runtime.spawn(add_helper_relays(shared, std::move(relays)));
    };
    auto known = [&] {
        std::vector<std::string> texts;
        for (const auto& address : shared->relays.known)
            texts.push_back(address.to_string());
        return texts;
    };
    // Loopback relays succeed without being recorded: the list checked after the next call holds
    // none of these three.
    auto loopback = add({"127.0.0.1:443", "127.9.9.9:1", "[::1]:443"});
    EXPECT_EQ(outcome(finish(loopback)), "");
    auto before = add({"[2001:db8::7]:443", "203.0.113.5:443", "203.0.113.5:80"});
    EXPECT_EQ(outcome(finish(before)), "");
    EXPECT_EQ(known(), (std::vector<std::string>{"203.0.113.5", "2001:db8::7"}));
    EXPECT_TRUE(server.requests().empty());

    // Set directly instead of going through an Activate call, since only the behaviour on each
    // side of this flag matters here.
    shared->relays.activated = true;
    const std::vector<std::string> offered = {"[2001:db8::9]:443", "203.0.113.5:443", "198.51.100.1:443",
                                              "127.0.0.1:443"};
    const auto expected_request =
        HelperRequest{HelperRequest::AddRelays{{test_support::ip("198.51.100.1"), test_support::ip("2001:db8::9")}}};
    // The refusal comes first on purpose. It must leave the known list at two entries, so the
    // second round sends the same request again; the acknowledgement then raises the list to four.
    for (const auto& reply : {failed(HelperFailureKind::Route, "no route"), kAcknowledged}) {
        auto adding = add(offered);
        settle();
        auto records = server.requests();
        ASSERT_EQ(records.size(), 1u);
        auto request = read_request(records[0]);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(std::get<HelperRequest::AddRelays>(request->kind).relays,
                  std::get<HelperRequest::AddRelays>(expected_request.kind).relays);
        ASSERT_TRUE(server.send(encoded_reply(reply)));
        const bool acknowledged = reply.is<HelperReply::Acknowledged>();
        EXPECT_EQ(outcome(finish(adding)), acknowledged ? "" : R"(Route("no route"))");
        EXPECT_EQ(known().size(), acknowledged ? 4u : 2u);
    }
    // All non-loopback addresses are known now, so the call succeeds without sending anything.
    auto again = add(offered);
    EXPECT_EQ(outcome(finish(again)), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HelperClient, ReleaseEndsTheSessionWhateverTheAnswer) {
    const auto baseline = open_descriptors();
    struct Row {
        const char* name;
        HelperReply reply;
        bool with_descriptor;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"acknowledged", kAcknowledged, false, ""},
        {"failed", failed(HelperFailureKind::State, "nothing to release"), false, R"(State("nothing to release"))"},
        {"prepared with a descriptor", kPrepared, true,
         R"(Protocol("The Korvane VPN service sent an unexpected answer"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        // Empties the fixture's slot, so the next row's open() begins without an old session,
        // whichever answer this release receives.
        auto releasing = runtime.spawn(release(&session));
        settle();
        EXPECT_EQ(request_kinds(), std::vector<std::size_t>{3});
        OwnedFd extra(::eventfd(0, EFD_CLOEXEC));
        ASSERT_TRUE(server.send(encoded_reply(row.reply), row.with_descriptor ? extra.get() : -1));
        // The service's failure and an unfitting answer are both reported, yet the checks after
        // this demand that the connection is gone in these rows too.
        EXPECT_EQ(outcome(finish(releasing)), row.error);
        settle();
        // The connection task is gone: the service sees the socket close.
        EXPECT_FALSE(server.next_request(1000).has_value());
        server.close_connection();
    }
    EXPECT_EQ(open_descriptors(), baseline) << "a descriptor was left open";
}

TEST_F(HelperClient, NothingListeningMeansTheServiceDoesNotRun) {
    platform::logging::TestSink sink("mesh_vpn::home_helper::client=warn");
    // No socket was ever made at this path, so connecting fails at once. The caller gets the one
    // error for an unavailable helper, and the log gets a single warning.
    HelperEndpoint nowhere{(folder.path() / "absent.sock").string(), 0};
    auto opening = runtime.spawn(open_held(nowhere, clock));
    auto opened = finish(opening);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(outcome(*opened), "NativeHome(HelperUnavailable)");
    EXPECT_EQ(sink.count("mesh_vpn::home_helper::client", "Korvane VPN service is unavailable"), 1u);
}

// An IPv4 echo request from 10.77.0.2 to 10.77.0.1 with its checksums.
Bytes echo_request() {
    // 20 bytes of IPv4 header and 8 of ICMP make the total length of 28. Both checksum fields
    // start as zero, which the calculation below requires. The last four bytes are the identifier
    // and sequence number, by which the reply is recognised.
    Bytes packet = {0x45, 0, 0,  28, 0x12, 0x34, 0, 0, 64, 1, 0,    0,    10, 77,
                    0,    2, 10, 77, 0,    1,    8, 0, 0,  0, 0xbe, 0xef, 0,  1};
    // The Internet checksum: add the 16-bit big-endian words, fold carries back in, and store the
    // complement. The header words add up to 0xabee, so 0x5411 is stored at bytes 10 and 11; the
    // ICMP words give 0xc6f0 and so 0x390f at 22 and 23. Ranges must have an even length, since
    // two bytes are read per step.
    auto checksum = [&](std::size_t from, std::size_t to, std::size_t at) {
        std::uint32_t sum = 0;
        for (std::size_t i = from; i < to; i += 2)
            sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        packet[at] = static_cast<std::uint8_t>(~sum >> 8);
        packet[at + 1] = static_cast<std::uint8_t>(~sum);
    };
    checksum(0, 20, 10);
    checksum(20, 28, 22);
    return packet;
}

Task<std::expected<Bytes, errors::IoError>> ping(std::shared_ptr<tun::TunDevice> device) {
    const Bytes request = echo_request();
    auto written = co_await device->write_packet(request);
    if (!written) co_return std::unexpected(written.error());
    for (;;) {
        // A fresh buffer for each packet, cut to the length read, so the size check below sees the
        // real packet and no bytes of an earlier one.
        Bytes packet(2048);
        auto got = co_await device->read_packet(packet);
        if (!got) co_return std::unexpected(got.error());
        packet.resize(*got);
        // The kernel may send other packets first (router solicitations).
        if (packet.size() >= 28 && packet[0] >> 4 == 4 && packet[9] == 1) co_return packet;
    }
}

// Attaching registers the descriptor with the runtime the task runs on.
Task<std::optional<std::expected<tun::TunPacketDevice, ServiceError>>> attach(OwnedFd descriptor, std::string name,
                                                                              std::uint32_t index) {
    co_return attach_home_tunnel_fd(std::move(descriptor), std::move(name), index);
}

TEST(KernelPeerHelperClient, AnActivatedTunnelBecomesThePacketDevice) {
    // Everything runs in a network namespace of its own, so the interface and its address do not
    // touch the machine's network. The result is empty when the body could run, otherwise it is
    // the reason for the skip at the end.
    const auto unavailable = test_support::in_private_network([] {
        OwnedFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(tun) << "/dev/net/tun: " << std::strerror(errno);
        ifreq request{};
        std::strncpy(request.ifr_name, "kvhome0", IFNAMSIZ - 1);
        // IFF_NO_PI leaves out the four-byte prefix the kernel would put before each packet.
        // Without it, byte 0 would not be the IP version that ping() looks at.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        ASSERT_EQ(::ioctl(tun.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
        test_support::ip_batch({"addr add 10.77.0.1/24 dev kvhome0", "link set kvhome0 up"});
        const auto index = ::if_nametoindex("kvhome0");
        ASSERT_NE(index, 0u);

        const auto baseline = open_descriptors();
        {
            Runtime runtime(Runtime::current_thread());
            test_support::TempFolder folder;
            TestHelperServer server((folder.path() / "helper.sock").string());
            auto opened = runtime.block_on(open_held(server.endpoint(), ManualClock::create()));
            // Three layers: block_on's result, the slot of open_held and the opening itself. Each
            // must be present before the session is moved out.
            ASSERT_TRUE(opened && *opened && **opened);
            HelperSession session = std::move(***opened);
            ASSERT_TRUE(server.accept());
            auto calling = runtime.spawn(
                call_helper_service(session.shared, HelperRequest{HelperRequest::Activate{test_support::home_only()}}));
            runtime.run_until_idle();
            ASSERT_EQ(server.requests().size(), 1u);
            HelperReply activated{HelperReply::Activated{index, "kvhome0", std::nullopt}};
            ASSERT_TRUE(server.send(encoded_reply(activated), tun.get()));
            // The message holds a duplicate of the descriptor, so the test can close its own. From
            // here on the client's copy is what keeps the interface alive.
            tun.reset();
            runtime.run_until_idle();
            auto answer = calling.try_join();
            ASSERT_TRUE(answer && *answer && **answer);
            HelperAnswer& reply = ***answer;
            ASSERT_TRUE(reply.record.descriptor);
            const auto& fields = std::get<HelperReply::Activated>(reply.reply.kind);
            // The descriptor is moved out of the answer and owned by the attach task, while the
            // name and index are copied from the reply's fields.
            auto attached = runtime.block_on(
                attach(std::move(reply.record.descriptor), fields.interface_name, fields.interface_index));
            ASSERT_TRUE(attached && *attached);
            auto& device = **attached;
            ASSERT_EQ(outcome(device), "");
            EXPECT_EQ(device->interface_name, "kvhome0");
            EXPECT_EQ(device->interface_index, index);
            auto echoed = runtime.block_on(ping(device->device));
            ASSERT_TRUE(echoed && *echoed);
            const Bytes& packet = **echoed;
            // Bytes 12 to 19 are the source and destination addresses, and they must be swapped
            // compared with the request.
            EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 20), (Bytes{10, 77, 0, 1, 10, 77, 0, 2}));
            // ICMP type 0 is an echo reply; the request was type 8.
            EXPECT_EQ(packet[20], 0) << "not an echo reply";
            EXPECT_EQ(Bytes(packet.begin() + 24, packet.begin() + 28), (Bytes{0xbe, 0xef, 0, 1}));
        }
        // The test's own TUN descriptor went to the client, which closed it.
        EXPECT_EQ(open_descriptors(), baseline - 1) << "a descriptor was left open";
        // With its last descriptor closed, the TUN interface is gone.
        EXPECT_EQ(::if_nametoindex("kvhome0"), 0u);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(HelperClientTunnel, ADescriptorThatIsNoDeviceIsRefused) {
    Runtime runtime(Runtime::current_thread());
    // An empty descriptor stands for a reply that carried none worth using. The system's reason
    // must end up in the Tun error, with the name and index given here making no difference.
    auto attached = runtime.block_on(attach(OwnedFd(), "kvhome0", 3));
    ASSERT_TRUE(attached && *attached);
    EXPECT_EQ(outcome(**attached),
              R"(Tun("cannot attach the Home tunnel from the Korvane VPN service: Bad file descriptor"))");
}

}  // namespace
}  // namespace korvane::mesh_vpn::helper_client
