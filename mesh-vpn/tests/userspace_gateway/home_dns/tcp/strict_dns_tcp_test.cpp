// The pieces of a client's DNS-over-TCP connection on their own: the frame
// assembler fed hostile input in any chunks, the local side's wait and its
// fixed order of sources, and the join of the connection's two halves.
#include "mesh_vpn/userspace_gateway/home_dns/tcp/connection/strict_dns_tcp.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/frame_input.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/input_wait.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"
#include "platform/runtime/notify.hpp"
#include "support/private_network.hpp"
#include "support/test_unbound.hpp"
#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::testing::AuthorizationFixture;
using admission::home_authorization::testing::outcome_text;
using errors::ServiceError;
using testing::Bytes;

// These texts are compared whole with the rendered errors, prefix included, so a change to the
// wording or to the kind of error shows up here as a failed row.
constexpr const char* kFrameInvalid = "VPN protocol error: Home DNS TCP frame is incomplete or has an invalid length";
constexpr const char* kCancelled = "service state error: Home DNS forwarding was cancelled";
constexpr const char* kClientTimedOut = "connection to Home DNS client timed out";
constexpr const char* kResolverTimedOut = "connection to Home DNS resolver timed out";
constexpr const char* kReadmission = "Home authorization needs to be renewed";

// --- The frame assembler -------------------------------------------------

// Feeds `stream` in chunks of the given sizes (the last size repeats),
// holding a fresh reservation whenever a frame may start, until the stream
// is used up or the assembler fails. Time moves by `step` before each
// chunk.
struct Fed {
    // Bodies without their two-byte prefix, in the order they were completed. Frames finished
    // before a failure stay here beside the error.
    std::vector<Bytes> frames;
    std::string error;  // empty: none
    // The assembler's state after the last chunk, kept so that a test can look at a frame left
    // unfinished.
    HomeDnsTcpInput input;
    // A chunk after which no frame is under way records a default Instant. A chunk on which the
    // assembler fails records nothing, so this may be shorter than the number of chunks fed.
    std::vector<rt::Instant> deadlines;  // the frame deadline after each chunk
};

// `chunks` must not be empty and its last size must not be zero, or the outer loop could not
// advance. The budget is shared by all calls, while each call gets a device share of its own, so
// one stream's reservations do not count against another stream's device.
Fed feed_in_chunks(const Bytes& stream, const std::vector<std::size_t>& chunks, rt::Duration step = 0s) {
    static const auto budget = testing::roomy_budget();
    const auto device = home_budget::new_home_device_share();
    Fed fed;
    rt::Instant now{};
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size(); ++k) {
        now += step;
        // The first min stays on the last size once the list is used up, the second cuts the chunk
        // to what is left. With sizes {1, 1, 1000} and a 40-byte stream the chunks are 1, 1 and 38
        // bytes.
        const std::size_t size = std::min(chunks[std::min(k, chunks.size() - 1)], stream.size() - at);
        std::span<const std::uint8_t> bytes(stream.data() + at, size);
        at += size;
        // One call need not use up the chunk: it reports how many bytes it took, and the rest is
        // offered again. That is how two frames in one segment come out as two entries, with the
        // reservation looked at again before the second one starts.
        while (!bytes.empty()) {
            if (!fed.input.reservation)
                fed.input.reservation.emplace(*home_budget::reserve_home_flow_budget(budget, device));
            // All bytes of a chunk carry the same `now`, so a frame that starts in the middle of a
            // chunk is timed from that chunk's arrival.
            auto taken = feed_home_dns_tcp_input(fed.input, bytes, now);
            if (!taken) {
                fed.error = errors::to_string(taken.error());
                return fed;
            }
            // Taking nothing without an error would leave `bytes` unchanged and spin this loop for
            // good.
            EXPECT_GT(taken->taken, 0u);
            if (taken->frame) fed.frames.push_back(std::move(taken->frame->body));
            bytes = bytes.subspan(taken->taken);
        }
        fed.deadlines.push_back(fed.input.frame_deadline.value_or(rt::Instant{}));
    }
    return fed;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The same frames must come out however the stream is cut, and a zero length must be refused
// wherever it stands, without losing the frames before it.
TEST(HomeDnsTcpInput, AssemblesFramesFromAnyChunksAndRefusesBrokenOnes) {
    const Bytes q1 = testing::dns_query(1, "nas.home.test");
    const Bytes q2 = testing::dns_query(2, "printer.home.test");
    const Bytes largest(65'535, 0x5A);
    // `under_way` is compared for rows without an error; in the failing rows its value is just
    // filler.
    struct Row {
        const char* name;
        Bytes stream;
        std::vector<std::size_t> chunks;
        std::vector<Bytes> frames;
        const char* error;  // "" for none
        bool under_way;     // a frame unfinished at the end
    };
    // In the boundary row the first chunk is q1.size() + 3 bytes: two of prefix, the whole body,
    // and one byte of the next prefix, so the second prefix is itself split. In the last row the
    // prefix 0x0010 announces 16 bytes and three arrive, which leaves the frame open without an
    // error.
    const std::vector<Row> rows{
        {"whole frame in one chunk", testing::framed(q1), {1000}, {q1}, "", false},
        {"prefix split over two segments", testing::framed(q1), {1, 1, 1000}, {q1}, "", false},
        {"one byte at a time", concat({testing::framed(q1), testing::framed(q2)}), {1}, {q1, q2}, "", false},
        {"two frames in one segment", concat({testing::framed(q1), testing::framed(q2)}), {1000}, {q1, q2}, "", false},
        {"a frame boundary inside a chunk",
         concat({testing::framed(q1), testing::framed(q2)}),
         {q1.size() + 3, 1000},
         {q1, q2},
         "",
         false},
        {"the largest frame", testing::framed(largest), {7000}, {largest}, "", false},
        {"a one-byte frame", {0, 1, 0xEE}, {1}, {{0xEE}}, "", false},
        {"prefix 0x0000", {0, 0, 1, 2, 3}, {1000}, {}, kFrameInvalid, false},
        {"prefix 0x0000 split", {0, 0}, {1}, {}, kFrameInvalid, false},
        {"prefix 0x0000 after a frame", concat({testing::framed(q1), {0, 0}}), {1000}, {q1}, kFrameInvalid, false},
        {"stops after one prefix byte", {0x00}, {1}, {}, "", true},
        {"stops inside the body", {0x00, 0x10, 1, 2, 3}, {2, 1}, {}, "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fed fed = feed_in_chunks(row.stream, row.chunks);
        EXPECT_EQ(fed.frames, row.frames);
        EXPECT_EQ(fed.error, row.error);
        // The frame deadline exists exactly as long as a frame is under way. A deadline left over
        // from a finished frame would later time out a client that owes nothing.
        if (!*row.error) {
            EXPECT_EQ(fed.input.frame_under_way(), row.under_way);
            EXPECT_EQ(fed.input.frame_deadline.has_value(), row.under_way);
        }
    }
}

TEST(HomeDnsTcpInput, ABodyIsAllocatedOnlyOnceItsPrefixIsComplete) {
    // A hostile client announcing the largest frame byte by byte costs
    // nothing until the second prefix byte; then exactly what it announced.
    Fed one = feed_in_chunks({0xFF}, {1});
    // A single prefix byte already counts as a frame under way, so its time is running although no
    // body exists yet.
    EXPECT_TRUE(one.input.frame_under_way());
    EXPECT_EQ(one.input.body.capacity(), 0u);
    Fed two = feed_in_chunks({0xFF, 0xFF, 1}, {1});
    // The body gets its full announced size at once and `body_filled` tells how much of it is
    // real. Here the prefix 0xFFFF gives 65,535 bytes, of which one has arrived, so the size alone
    // never shows that a frame is complete.
    EXPECT_EQ(two.input.body.size(), 65'535u);
    EXPECT_EQ(two.input.body_filled, 1u);
}

TEST(HomeDnsTcpInput, AFramesTimeRunsFromItsFirstByteAndTricklingDoesNotExtendIt) {
    const Bytes q = testing::dns_query(7, "nas.home.test");
    // A prefix, then one byte per second: the deadline stays 5 s after the
    // first prefix byte (fed at 1 s).
    Fed trickled = feed_in_chunks(testing::framed(q), {2, 1}, 1s);
    // The sixth chunk is fed at 6 s, the very moment of the deadline, and is still taken. The
    // assembler just states the deadline; ending the connection on it is left to the side that
    // waits.
    ASSERT_GE(trickled.deadlines.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_EQ(trickled.deadlines[k], rt::Instant{} + 1s + kHomeDnsFrameLimit) << k;
    // Each frame's time starts with its own first byte, not when the one
    // before it ended.
    Fed later = feed_in_chunks(concat({testing::framed(q), {0x00}}), {q.size() + 2, 1}, 3s);
    // The first chunk, at 3 s, holds exactly the whole first frame. The lone prefix byte follows
    // at 6 s, so the second deadline counts from 6 s and not from 3 s.
    EXPECT_EQ(later.frames.size(), 1u);
    EXPECT_EQ(later.deadlines.back(), rt::Instant{} + 6s + kHomeDnsFrameLimit);
}

// The reservation is asked for before any byte is looked at: the refused prefix leaves no trace in
// the input, so a client cannot open a frame that no budget covers.
TEST(HomeDnsTcpInput, BytesWithoutAReservationAreRefused) {
    HomeDnsTcpInput input;
    const Bytes bytes{0, 4};
    auto fed = feed_home_dns_tcp_input(input, bytes, rt::Instant{});
    ASSERT_FALSE(fed);
    EXPECT_EQ(errors::to_string(fed.error()), "service state error: Home DNS input has no query reservation");
    EXPECT_FALSE(input.frame_under_way());
}

// --- The local side's wait ----------------------------------------------

// A client stream the test fills by hand; a read with nothing there waits.
class HandFedStream final : public HomeDnsStream {
public:
    // The chunk is queued before the wake-up, because a woken reader looks at the queue again at
    // once. An empty chunk must not be pushed: it would be read as zero bytes, which means the end
    // of the stream.
    void push(Bytes bytes) {
        chunks_.push_back(std::move(bytes));
        arrived_.notify_waiters();
    }
    // Chunks pushed earlier are still delivered first, since the end is looked at once the queue
    // is empty.
    void end() {
        ended_ = true;
        arrived_.notify_waiters();
    }
    // Counts reads that found a chunk. Looks that found nothing, or the end, are left out, so a
    // test can tell a real read from a hit in the read buffer.
    std::size_t reads = 0;

    // Looks first and waits second, then looks again after each wake-up. Nothing suspends between
    // the failed look and the start of the wait, so on the fixture's single thread no push can
    // slip in between and be missed.
    rt::Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> destination) override {
        for (;;) {
            if (auto now = try_read_some(destination)) co_return std::move(*now);
            auto arrived = arrived_.notified();
            co_await std::move(arrived);
        }
    }
    // Claims that everything was written and drops it; the wait tests look at the reading side
    // alone.
    rt::Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
        co_return bytes.size();
    }
    rt::Task<std::expected<void, IoError>> flush() override { co_return std::expected<void, IoError>{}; }
    // Three results have to stay apart: no value means nothing is there yet, zero means the stream
    // has ended, and a positive count is data. A destination smaller than the front chunk takes a
    // part, and the rest stays for the next read.
    std::optional<std::expected<std::size_t, IoError>> try_read_some(std::span<std::uint8_t> destination) override {
        if (chunks_.empty()) {
            if (ended_) return std::size_t{0};
            return std::nullopt;
        }
        ++reads;
        Bytes& front = chunks_.front();
        const std::size_t count = std::min(destination.size(), front.size());
        std::copy_n(front.begin(), count, destination.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
        if (front.empty()) chunks_.pop_front();
        return count;
    }

private:
    std::deque<Bytes> chunks_;
    bool ended_ = false;
    rt::Notify arrived_;
};

// The cases follow the order of the alternatives in the event variant. Reordering or inserting an
// alternative there shifts the names here, and the rows below would then fail with misleading
// texts.
std::string event_name(const std::expected<HomeDnsTcpInputEvent, ServiceError>& event) {
    if (!event) return errors::to_string(event.error());
    switch (event->index()) {
        case 0: return "deadline";
        case 1: return "answer";
        case 2: return "answers closed";
        case 3: return "input";
        default: return "input ended";
    }
}

// The order is token, deadline, answer, closed answers, input. From row to row the stronger
// sources are taken away, so each expected event is the strongest one still ready.
TEST(HomeDnsTcpInputWait, LooksAtItsSourcesInAFixedOrder) {
    struct Row {
        const char* name;
        bool cancelled;
        bool deadline_passed;
        bool answer;
        bool answers_closed;
        bool reading;
        bool input;        // bytes waiting on the stream
        bool input_ended;  // the stream at its end
        const char* expected;
    };
    // In the last row bytes wait on the stream but the pass has no client to read from. With a
    // deadline that has passed the wait must still end, and must not report those bytes.
    const std::vector<Row> rows{
        {"everything ready", true, true, true, false, true, true, false, kCancelled},
        {"all but the token", false, true, true, false, true, true, false, "deadline"},
        {"an answer and input", false, false, true, false, true, true, false, "answer"},
        {"closed answers before input", false, false, false, true, true, true, false, "answers closed"},
        {"input only", false, false, false, false, true, true, false, "input"},
        {"the client closed", false, false, false, false, true, false, true, "input ended"},
        {"input the pass does not read", false, true, false, false, false, true, false, "deadline"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AuthorizationFixture f;
        HomeAuthorization authorization = f.client_side(f.binding(24h));
        rt::CancellationToken cancel;
        if (row.cancelled) cancel.cancel();
        auto [answer_tx, answer_rx] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);
        auto stream = std::make_shared<HandFedStream>();
        HomeDnsReadBuffer client(stream);
        if (row.input) stream->push({0, 12});
        if (row.input_ended) stream->end();
        const auto budget = testing::roomy_budget();
        if (row.answer) {
            ASSERT_TRUE(answer_tx.try_send(HomeDnsTcpAnswer{
                {1, 2, 3}, *home_budget::reserve_home_flow_budget(budget, home_budget::new_home_device_share())}));
        }
        // Moving the sender into a local of this block destroys it at the closing brace. It is the
        // channel's one sender, so the receiver then sees the queue as closed, not merely empty.
        if (row.answers_closed) {
            auto closing = std::move(answer_tx);
        }
        // A deadline equal to the present moment already counts as passed. The other one lies 1 s
        // ahead on a manual clock that this test does not advance, so it cannot fire.
        const std::optional<rt::Instant> deadline =
            row.deadline_passed ? std::optional(f.clock->now()) : std::optional(f.clock->now() + 1s);
        // The wait holds plain pointers to the token, the receiver and the read buffer, so all
        // three have to outlive each pass made with it. A null client stands for a pass that does
        // not read.
        const HomeDnsTcpInputWait wait{&cancel, deadline, &answer_rx, row.reading ? &client : nullptr};

        // The look without waiting and the wait agree.
        auto polled = poll_home_dns_tcp_input(authorization, wait);
        // The outer optional says whether a look found anything at all; a cancellation is
        // something found, and comes as the error inside it.
        ASSERT_TRUE(polled.has_value());
        EXPECT_EQ(event_name(*polled), row.expected);
        // The look took the answer out of the queue. It is put back so that the waiting call below
        // starts from the same state; otherwise it would find the next weaker source and the two
        // would seem to disagree.
        if (polled->has_value() && std::holds_alternative<HomeDnsTcpAnswer>(**polled)) {
            ASSERT_TRUE(answer_tx.try_send(std::move(std::get<HomeDnsTcpAnswer>(**polled))));
        }
        auto waited = f.runtime.block_on(read_home_dns_tcp_input(authorization, wait));
        ASSERT_TRUE(waited.has_value());
        EXPECT_EQ(event_name(*waited), row.expected);
    }
}

// One wait description is used for several passes in a row, with the read buffer carrying over
// what an earlier pass has read.
TEST(HomeDnsTcpInputWait, WaitsForTheFirstSourceAndKeepsWhatItRead) {
    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding(24h));
    rt::CancellationToken cancel;
    auto [answer_tx, answer_rx] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);
    auto stream = std::make_shared<HandFedStream>();
    HomeDnsReadBuffer client(stream);

    // Nothing ready: the deadline ends the wait, exactly when it passes.
    HomeDnsTcpInputWait wait{&cancel, f.clock->now() + 5s, &answer_rx, &client};
    EXPECT_FALSE(poll_home_dns_tcp_input(authorization, wait).has_value());
    auto pass = f.runtime.spawn(read_home_dns_tcp_input(authorization, wait));
    // One millisecond short of the deadline the pass must still be waiting, and the next
    // millisecond must end it. A wait that rounds its timer either way fails one of the two
    // checks.
    f.advance(5s - 1ms);
    EXPECT_FALSE(pass.is_finished());
    f.advance(1ms);
    auto passed = f.runtime.block_on(pass.join());
    ASSERT_TRUE(passed && *passed);
    EXPECT_EQ(event_name(**passed), "deadline");

    // Input arriving during a wait is reported; a second pass finds it in
    // the buffer without reading again.
    wait.deadline.reset();
    auto reading = f.runtime.spawn(read_home_dns_tcp_input(authorization, wait));
    f.runtime.run_until_idle();
    EXPECT_FALSE(reading.is_finished());
    stream->push({0, 5});
    f.runtime.run_until_idle();
    auto read = f.runtime.block_on(reading.join());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(event_name(**read), "input");
    EXPECT_EQ(stream->reads, 1u);
    auto again = f.runtime.block_on(read_home_dns_tcp_input(authorization, wait));
    ASSERT_TRUE(again);
    EXPECT_EQ(event_name(*again), "input");
    // The count still stands at 1, so the second pass reported the two buffered bytes without
    // touching the stream. Reporting input does not consume it: that is the caller's step, through
    // `consume`.
    EXPECT_EQ(stream->reads, 1u);
    EXPECT_EQ(client.buffered().size(), 2u);

    // The authorization's end wins over everything, ready or not.
    client.consume(2);
    stream->push({0, 5});
    admission::home_authorization::cancel_home_authorization(authorization);
    // The look without waiting reports nothing here, although input is ready: it withholds the
    // bytes and leaves the authorization's error to the waiting call. A caller must therefore go
    // on to the wait after an empty look and not take it to mean that all is quiet.
    EXPECT_FALSE(poll_home_dns_tcp_input(authorization, wait).has_value());
    auto ended = f.runtime.block_on(read_home_dns_tcp_input(authorization, wait));
    ASSERT_TRUE(ended);
    EXPECT_EQ(event_name(*ended), "Home authorization needs to be renewed");
}

// A host socket's pass parks on the socket's readiness and takes the bytes
// only once they are there: a pass an answer wins leaves no wait behind,
// the next one reads what came meanwhile, and the end of the stream is
// seen the same way.
TEST(HomeDnsTcpInputWait, OnAHostSocketWaitsForReadinessAndReadsWhatCame) {
    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding(24h));
    rt::CancellationToken cancel;
    auto [answer_tx, answer_rx] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);
    testing::LoopbackConnection connection;
    // The descriptor is passed as a parameter and the lambda captures nothing, so the coroutine
    // does not depend on the temporary lambda object. It returns the bare stream, and the test
    // wraps that in a read buffer of its own.
    auto adopted = f.runtime.block_on([](int fd) -> rt::Task<std::shared_ptr<HomeDnsStream>> {
        HomeDnsReadBuffer socket = co_await testing::adopt(fd);
        co_return socket.stream();
    }(connection.take_service_end()));
    ASSERT_TRUE(adopted.has_value());
    HomeDnsReadBuffer client(*adopted);
    // As the local side reads: further ahead than one prefix.
    client.read_ahead(16);
    // Makes sure that the readiness path is the one under test. Without a readable source the
    // passes below could succeed another way and prove nothing about it.
    ASSERT_TRUE(client.stream()->readable_source().has_value());
    // There is no deadline, so a wake-up that gets lost shows as a pass that never ends instead of
    // being hidden by a timeout.
    const HomeDnsTcpInputWait wait{&cancel, std::nullopt, &answer_rx, &client};

    // Waiting, an answer wins; the socket's wait goes with the pass.
    auto answered = f.runtime.spawn(read_home_dns_tcp_input(authorization, wait));
    f.runtime.run_until_idle();
    EXPECT_FALSE(answered.is_finished());
    const auto budget = testing::roomy_budget();
    ASSERT_TRUE(answer_tx.try_send(HomeDnsTcpAnswer{
        {1, 2, 3}, *home_budget::reserve_home_flow_budget(budget, home_budget::new_home_device_share())}));
    auto answer = f.runtime.block_on(answered.join());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(event_name(**answer), "answer");
    // The pass that the answer won must not have read from the socket, or bytes could be lost with
    // the abandoned wait.
    EXPECT_TRUE(client.buffered().empty());

    // Bytes that arrive during the next pass are read by it, all of them.
    auto reading = f.runtime.spawn(read_home_dns_tcp_input(authorization, wait));
    f.runtime.run_until_idle();
    EXPECT_FALSE(reading.is_finished());
    connection.send({0, 5, 1});
    auto read = f.runtime.block_on(reading.join());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(event_name(**read), "input");
    // Three bytes are more than a prefix, so this also shows that the read went as far ahead as it
    // was allowed to.
    EXPECT_EQ(client.buffered().size(), 3u);

    // The client's end wakes a waiting pass as well.
    client.consume(3);
    auto ending = f.runtime.spawn(read_home_dns_tcp_input(authorization, wait));
    f.runtime.run_until_idle();
    EXPECT_FALSE(ending.is_finished());
    connection.close_sending();
    auto ended = f.runtime.block_on(ending.join());
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(event_name(**ended), "input ended");
}

// --- The join of the two halves ------------------------------------------

// A half that ends when the test releases it, or when the halves' token
// fires (then with "cancelled"); it records which.
struct ScriptedHalf {
    // Must be notified by the test; until then, or until the token fires, the half stays parked.
    rt::Notify release;
    std::expected<void, ServiceError> outcome;
    bool saw_cancel = false;
    bool ended = false;

    rt::Task<std::expected<void, ServiceError>> run(rt::CancellationToken token) {
        // Both waits are made before the select, with the token at index 0, which is what the
        // check after it relies on.
        auto cancelled = token.cancelled();
        auto released = release.notified();
        auto woke = co_await rt::select(std::move(cancelled), std::move(released));
        // Set on both ways out, so `ended` alone does not tell a release from a cancellation;
        // `saw_cancel` does.
        ended = true;
        if (woke.index() == 0) {
            saw_cancel = true;
            co_return std::unexpected(ServiceError{ServiceError::State{"cancelled"}});
        }
        co_return outcome;
    }
};

// A protocol error is rendered with the prefix "VPN protocol error: ", which is why the expected
// texts below are longer than the text given here.
std::expected<void, ServiceError> failed(const char* text) {
    return std::unexpected(ServiceError{ServiceError::Protocol{text}});
}

TEST(HomeDnsTcpHalves, AFailureCancelsTheOtherHalfAndASuccessWaitsForIt) {
    enum class First { local, upstream };
    struct Row {
        const char* name;
        First first;
        std::expected<void, ServiceError> first_outcome;
        std::expected<void, ServiceError> second_outcome;
        bool second_cancelled;
        const char* expected;
    };
    // Where the second half is cancelled its own outcome is never returned, so that column is left
    // empty. The half then ends with "cancelled", yet the row expects the first half's error: the
    // join must report the cause and not its consequence.
    const std::vector<Row> rows{
        {"local fails", First::local, failed("local broke"), {}, true, "VPN protocol error: local broke"},
        {"upstream fails", First::upstream, failed("upstream broke"), {}, true, "VPN protocol error: upstream broke"},
        {"local ends well, upstream ends well", First::local, {}, {}, false, "ok"},
        {"local ends well, upstream fails later", First::local, {}, failed("late"), false, "VPN protocol error: late"},
        {"upstream ends well, local fails later",
         First::upstream,
         {},
         failed("late"),
         false,
         "VPN protocol error: late"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rt::Runtime runtime{rt::Runtime::current_thread("halves-test")};
        rt::CancellationToken forwarder;
        // The halves share a child of the forwarder's token. The join cancels this child on a
        // failure, and a cancellation does not climb to the parent, so one broken connection
        // leaves the forwarder running.
        const rt::CancellationToken halves_token = forwarder.child_token();
        ScriptedHalf local;
        ScriptedHalf upstream;
        ScriptedHalf& first = row.first == First::local ? local : upstream;
        ScriptedHalf& second = row.first == First::local ? upstream : local;
        first.outcome = row.first_outcome;
        second.outcome = row.second_outcome;
        auto joined =
            runtime.spawn(join_home_dns_tcp_halves(halves_token, local.run(halves_token), upstream.run(halves_token)));
        // Lets both halves reach their select before the first one is released, so the order in
        // which they end is the row's and not the scheduler's.
        runtime.run_until_idle();
        first.release.notify_one();
        runtime.run_until_idle();
        EXPECT_TRUE(first.ended);
        // After a failure the other half has to be gone already, although nobody released it.
        // After a success it must still be running.
        EXPECT_EQ(second.ended, row.second_cancelled);
        EXPECT_EQ(halves_token.is_cancelled(), row.second_cancelled);
        EXPECT_FALSE(forwarder.is_cancelled());
        if (!row.second_cancelled) {
            // The other half goes on until it ends by itself.
            EXPECT_FALSE(joined.is_finished());
            second.release.notify_one();
            runtime.run_until_idle();
        }
        EXPECT_EQ(second.saw_cancel, row.second_cancelled);
        ASSERT_TRUE(joined.is_finished());
        auto result = runtime.block_on(joined.join());
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(outcome_text(**result), row.expected);
    }
}

// --- One whole connection ------------------------------------------------

// The resolver side as a test double: it answers each query with the
// query's bytes and the response bit set (or with `answer_size` bytes),
// and, while `hold` is set, keeps each query until released. It ends well
// when the query queue closes, with "cancelled" when the halves' token
// fires.
struct ResolverDouble {
    bool hold = false;
    // Zero means that the answer keeps the length of its query.
    std::size_t answer_size = 0;
    rt::Notify release;
    // `received` goes up when a query is taken from the queue and `handed` once its answer is in
    // the answer queue. While one query is in work, `received` is therefore exactly one ahead.
    std::atomic<int> received{0};
    std::atomic<int> handed{0};
    bool observed = false;
    bool token_is_a_child = false;

    // The returned function holds a plain pointer to this double, so the double has to stay alive
    // as long as the connection runs. The two flags are set when the connection starts its
    // resolver side, before the first query.
    HomeDnsTcpUpstreamHalf half(const rt::CancellationToken& forwarder) {
        return [this, forwarder](HomeDnsResolverContext context, rt::mpsc::Receiver<HomeDnsTcpQuery> queries,
                                 rt::mpsc::Sender<HomeDnsTcpAnswer> answers) {
            observed = context.observer != nullptr;
            token_is_a_child = !context.cancel.is_cancelled() && !forwarder.is_cancelled();
            return run(std::move(context), std::move(queries), std::move(answers));
        };
    }

    rt::Task<std::expected<void, ServiceError>> run(HomeDnsResolverContext context,
                                                    rt::mpsc::Receiver<HomeDnsTcpQuery> queries,
                                                    rt::mpsc::Sender<HomeDnsTcpAnswer> answers) {
        const auto cancelled = [] { return std::unexpected(home_dns_cancelled_error()); };
        for (;;) {
            auto stop = context.cancel.cancelled();
            auto next = queries.receive();
            auto woke = co_await rt::select(std::move(stop), std::move(next));
            if (woke.index() == 0) co_return cancelled();
            std::optional<HomeDnsTcpQuery> query = std::move(std::get<1>(woke));
            // An empty result means that the queue is closed and drained. It is the good ending,
            // which the local side brings about once the client sends no more.
            if (!query) co_return std::expected<void, ServiceError>{};
            ++received;
            if (hold) {
                // The token is waited for during the hold as well; without it a cancelled
                // connection would hang here until the test released the query.
                auto stop_holding = context.cancel.cancelled();
                auto released = release.notified();
                auto held = co_await rt::select(std::move(stop_holding), std::move(released));
                if (held.index() == 0) co_return cancelled();
            }
            Bytes message = query->message;
            // Byte 2 holds the response bit in its top bit, so a message needs at least three
            // bytes. The ID in bytes 0 and 1 stays, and the client can match the answer to its
            // query.
            message[2] |= 0x80;
            if (answer_size) message.resize(answer_size, 0x77);
            // The query's reservation travels on with the answer, so the query keeps counting
            // against the device until the answer is dealt with. The send waits while the queue is
            // full, which is how a slow client holds the resolver side back.
            auto send = send_home_dns_tcp_answer(context.authorization, context.cancel, answers,
                                                 HomeDnsTcpAnswer{std::move(message), std::move(query->reservation)});
            auto sent = co_await std::move(send);
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            ++handed;
        }
    }
};

// Records nothing, hands out tokens.
class CountingStore final : public HomeDnsObservationStore {
public:
    std::expected<HomeDnsObservationToken, ServiceError> next_home_dns_observation(
        home_runtime::HomeDnsTransport transport) override {
        // Counts up before use, so the first token carries 1.
        return HomeDnsObservationToken{++ordinal, transport};
    }
    std::expected<void, ServiceError> record_home_dns_observation(const HomeDnsObservationToken&,
                                                                  const home_runtime::HomeDnsOutcome&) override {
        return {};
    }
    std::uint64_t ordinal = 0;
};

// `serve_home_dns_tcp_with` over the service end of a loopback connection
// whose other end the test plays as the client, on the fixture's manual
// clock, with the resolver double.
struct ServeRig {
    // A static coroutine with parameters by value: they live in its own frame, and the task refers
    // to none of the constructor's locals.
    static rt::Task<std::expected<void, ServiceError>> start(int fd, HomeAuthorization authorization,
                                                             HomeDnsTcpContext context, rt::CancellationToken token,
                                                             HomeDnsTcpUpstreamHalf upstream) {
        HomeDnsReadBuffer client = co_await testing::adopt(fd);
        auto serve = serve_home_dns_tcp_with(std::move(client), std::move(authorization), std::move(context),
                                             std::move(token), std::move(upstream));
        co_return co_await std::move(serve);
    }

    // `small_buffers`: the client's receive and the service's send buffer
    // as small as the kernel allows, so a client that does not read stops
    // the service's writes soon.
    explicit ServeRig(bool observed = false, bool small_buffers = false) {
        // The stream made from this descriptor does the reading. The number is kept beside it to
        // ask the kernel how much is still unread.
        const int service_end = link.take_service_end();
        service_fd = service_end;
        if (small_buffers) {
            const int small = 4096;
            ::setsockopt(service_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(link.test_end(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        // Small sends leave at once instead of being gathered, so a test that sends single bytes
        // really delivers them one at a time.
        const int on = 1;
        ::setsockopt(link.test_end(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        HomeDnsTcpContext context;
        context.resolvers = std::make_shared<const HomeDnsResolverSet>();
        context.budget = budget;
        context.device = device;
        // The presence of a store is what makes a client observed; without one the connection gets
        // no observer.
        if (observed) context.observations = store;
        service.emplace(
            f.runtime.spawn(start(service_end, authorization, context, forwarder, resolver.half(forwarder))));
        f.runtime.run_until_idle();
    }

    // Sends, and lets the service take the bytes before the clock moves.
    void send(const Bytes& bytes) {
        link.send(bytes);
        // The clock is manual, so bytes still in the kernel when a test advances it would be
        // stamped with the later time. Waiting until nothing is unread ties each frame's first
        // byte to the moment it was sent.
        testing::pump_until(f.runtime, [&] { return link.unread_by_service(service_fd) == 0; });
        f.runtime.run_until_idle();
    }

    // The next `count` bytes the client receives.
    Bytes receive(std::size_t count) {
        Bytes got;
        std::atomic<bool> done{false};
        // The client's read blocks, and the service can write only while this thread turns the
        // runtime. Reading here directly would leave both waiting for each other, so the read gets
        // a thread of its own.
        std::thread reader([&] {
            got = link.receive(count);
            done = true;
        });
        testing::pump_until(f.runtime, [&] { return done.load(); });
        // The join comes before `got` is used, so the buffer is no longer shared when it is
        // returned.
        reader.join();
        return got;
    }

    bool finished() {
        f.runtime.run_until_idle();
        return service->is_finished();
    }

    std::string outcome() {
        if (!testing::pump_until(f.runtime, [&] { return service->is_finished(); })) return "still running";
        auto joined = f.runtime.block_on(service->join());
        if (!joined || !joined->has_value()) return "aborted";
        return outcome_text(**joined);
    }

    // Zero after the end of a connection shows that each query gave its reservation back, on
    // whichever way it ended.
    std::uint64_t held() const { return testing::dns_tcp_queries(*budget, *device); }

    // Has to stay ahead of `authorization`, which is built from it. Members are initialized in the
    // order they are declared, and the constructor body starts the service when all of them exist.
    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding(24h));
    std::shared_ptr<home_budget::HomeBudget> budget = testing::roomy_budget();
    std::shared_ptr<home_budget::HomeDeviceShare> device = home_budget::new_home_device_share();
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
    rt::CancellationToken forwarder;
    testing::LoopbackConnection link;
    // The socket the service adopted (for its unread count).
    int service_fd = -1;
    ResolverDouble resolver;
    std::optional<rt::JoinHandle<std::expected<void, ServiceError>>> service;
};

// Sets the bit before framing, as byte 2 is counted from the start of the message; in the framed
// bytes it would be byte 4. The query comes by value, so the caller's copy stays as it was.
Bytes answer_to(Bytes query) {
    query[2] |= 0x80;
    return testing::framed(query);
}

TEST(StrictHomeDnsTcp, ClientsThatSplitBatchTrickleOrCloseAreServedAsTheyDeserve) {
    const Bytes q1 = testing::dns_query(0x1111, "nas.home.test");
    const Bytes q2 = testing::dns_query(0x2222, "printer.home.test");
    enum class Step { send, advance, receive, close };
    struct Action {
        Step step;
        Bytes bytes = {};
        rt::Duration time = 0s;
    };
    struct Row {
        const char* name;
        std::vector<Action> actions;
        const char* expected;
    };
    Bytes both = testing::framed(q1);
    const Bytes second = testing::framed(q2);
    both.insert(both.end(), second.begin(), second.end());
    Bytes body(q1.begin(), q1.end());
    // The prefix goes out as a zero byte and the length in one byte, so the query must be shorter
    // than 256 bytes. Sent at 0 s, it is followed by body bytes at 1, 2, 3 and 4 s, and the last
    // step stops at 4.999 s.
    std::vector<Action> trickle{{Step::send, {0, static_cast<std::uint8_t>(q1.size())}}};
    for (std::size_t k = 0; k < 4; ++k) {
        trickle.push_back({Step::advance, {}, 1s});
        trickle.push_back({Step::send, {body[k]}});
    }
    trickle.push_back({Step::advance, {}, 999ms});
    const Bytes f1 = testing::framed(q1);
    // The rows that end in a client timeout stop 1 ms short of it, and the loop below adds that
    // last millisecond. In the row that closes right after its query the answer must still arrive:
    // the end of the client's sending does not end the connection.
    const std::vector<Row> rows{
        {"prefix split over two segments",
         {{Step::send, {f1[0]}},
          {Step::advance, {}, 2s},
          {Step::send, Bytes(f1.begin() + 1, f1.end())},
          {Step::receive, answer_to(q1)},
          {Step::close}},
         "ok"},
        {"two frames in one segment",
         {{Step::send, both}, {Step::receive, answer_to(q1)}, {Step::receive, answer_to(q2)}, {Step::close}},
         "ok"},
        {"closes right after its query",
         {{Step::send, testing::framed(q1)}, {Step::close}, {Step::receive, answer_to(q1)}},
         "ok"},
        {"prefix 0x0000", {{Step::send, {0, 0}}}, kFrameInvalid},
        // The frame's 5 s run from the prefix's first byte.
        {"one byte per second after a prefix", trickle, kClientTimedOut},
        {"silent", {{Step::advance, {}, 4999ms}}, kClientTimedOut},
        {"silent after an answer",
         {{Step::send, testing::framed(q2)}, {Step::receive, answer_to(q2)}, {Step::advance, {}, 4999ms}},
         kClientTimedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row gives it its own clock, budget and connection, so no time or
        // reservation carries over.
        ServeRig r;
        for (const Action& action : row.actions) {
            switch (action.step) {
                case Step::send: r.send(action.bytes); break;
                case Step::advance: r.f.advance(action.time); break;
                case Step::receive: EXPECT_EQ(r.receive(action.bytes.size()), action.bytes); break;
                case Step::close: r.link.close_sending(); break;
            }
        }
        // Compared as strings, since two `const char*` would be compared by address. The service
        // must still run at 4.999 s and be over at 5 s, which fixes the limit from both sides.
        if (std::string(row.expected) == kClientTimedOut) {
            EXPECT_FALSE(r.finished());
            r.f.advance(1ms);
        }
        EXPECT_EQ(r.outcome(), row.expected);
        EXPECT_EQ(r.held(), 0u);
    }
}

TEST(StrictHomeDnsTcp, AClientThatNeverReadsEndsTheWriteAfterFiveSeconds) {
    ServeRig r(false, true);
    // The largest possible answers fill the small socket buffers after a few writes, so the stall
    // comes before the eight queries are used up.
    r.resolver.answer_size = 65'535;
    Bytes queries;
    for (std::uint16_t id = 1; id <= 8; ++id) {
        const Bytes frame = testing::framed(testing::dns_query(id, "nas.home.test"));
        queries.insert(queries.end(), frame.begin(), frame.end());
    }
    // Sent directly and not through the rig's `send`, which waits until the service has read
    // everything; a service stalled in a write may leave queries unread.
    r.link.send(queries);
    // The resolver side gets ahead of the client by one answer at most:
    // once the write into the full stream stalls, one answer waits in the
    // answer queue and the resolver side is stuck handing over the next.
    int stalled_at = -1;
    testing::pump_until(r.f.runtime, [&] {
        const int handed = r.resolver.handed.load();
        // One query must be in work, received but not handed on. That is also true for a moment
        // during normal progress, so the count then has to stand still over 20 further turns
        // before it is taken for a stall.
        if (r.resolver.received.load() != handed + 1) return false;
        for (int i = 0; i < 20; ++i) {
            r.f.runtime.run_until_idle();
            std::this_thread::sleep_for(1ms);
        }
        if (r.resolver.handed.load() != handed) return false;
        stalled_at = handed;
        return true;
    });
    // Two answers have been handed on when the resolver side is stuck at the earliest: one being
    // written and one in the queue. Fewer than eight shows that it really was held back.
    EXPECT_GE(stalled_at, 2);
    EXPECT_LT(stalled_at, 8);
    EXPECT_FALSE(r.finished());
    // The sleeps above passed real time alone, so the write's limit began on an unmoved clock and
    // these 5 s use it up exactly.
    r.f.advance(5s);
    EXPECT_EQ(r.outcome(), kResolverTimedOut);
    EXPECT_EQ(r.held(), 0u);
}

// Each phase parks the connection at a different wait. Either stop has to reach it there, end it
// with its own error and give back the reservations held at that point.
TEST(StrictHomeDnsTcp, TheAuthorizationsEndOrTheForwardersStopEndsEveryPhase) {
    enum class Phase { idle, mid_frame, resolving, writing, draining };
    enum class By { authorization, forwarder };
    struct Row {
        const char* name;
        Phase phase;
        By by;
        const char* expected;
    };
    std::vector<Row> rows;
    const std::vector<std::pair<const char*, Phase>> phases{{"idle", Phase::idle},
                                                            {"mid-frame", Phase::mid_frame},
                                                            {"resolving", Phase::resolving},
                                                            {"writing", Phase::writing},
                                                            {"draining", Phase::draining}};
    // Five phases with two ways to stop each give ten rows.
    for (const auto& [name, phase] : phases) {
        rows.push_back({name, phase, By::authorization, kReadmission});
        rows.push_back({name, phase, By::forwarder, kCancelled});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.by == By::authorization ? ", authorization" : ", forwarder"));
        ServeRig r(false, row.phase == Phase::writing);
        const Bytes query = testing::framed(testing::dns_query(5, "nas.home.test"));
        switch (row.phase) {
            case Phase::idle: break;
            // Five bytes are the prefix and three bytes of the body, so the frame stays open and
            // holds a reservation.
            case Phase::mid_frame: r.send(Bytes(query.begin(), query.begin() + 5)); break;
            case Phase::resolving:
                r.resolver.hold = true;
                r.send(query);
                break;
            case Phase::writing:
                r.resolver.answer_size = 65'535;
                // No one reads on the client's side, so the large answers pile up and the service
                // stays inside a write.
                for (std::uint16_t id = 1; id <= 4; ++id)
                    r.link.send(testing::framed(testing::dns_query(id, "nas.home.test")));
                break;
            case Phase::draining:
                // The query is held by the resolver double and the client then closes its sending
                // side. The local side has no more input and is left waiting for the outstanding
                // answer.
                r.resolver.hold = true;
                r.send(query);
                r.link.close_sending();
                break;
        }
        // Stopping too early would test the idle phase under another name, so each phase waits for
        // its own sign: a reservation held, a query received, or two answers handed on. Idle needs
        // none.
        testing::pump_until(r.f.runtime, [&] {
            if (row.phase == Phase::mid_frame) return r.held() == 1;
            if (row.phase == Phase::resolving || row.phase == Phase::draining) return r.resolver.received.load() == 1;
            if (row.phase == Phase::writing) return r.resolver.handed.load() >= 2;
            return true;
        });
        r.f.runtime.run_until_idle();
        EXPECT_FALSE(r.finished());
        if (row.by == By::authorization)
            admission::home_authorization::cancel_home_authorization(r.authorization);
        else
            r.forwarder.cancel();
        // The text tells which of the two stops was seen: an ended authorization asks for renewal,
        // a stopped forwarder reports a cancellation.
        EXPECT_EQ(r.outcome(), row.expected);
        EXPECT_EQ(r.held(), 0u);
    }
}

TEST(StrictHomeDnsTcp, AnObservedClientGetsOneObserverAndTheLongerIdleTime) {
    for (const bool observed : {false, true}) {
        SCOPED_TRACE(observed ? "observed" : "not observed");
        ServeRig r(observed);
        // The flag is set when the connection starts its resolver side, which the rig's
        // constructor has already waited for, so it can be read without sending a query.
        EXPECT_EQ(r.resolver.observed, observed);
        EXPECT_TRUE(r.resolver.token_is_a_child);
        // The idle limit is 10 s for an observed client and 5 s otherwise. It is checked 1 ms
        // before and exactly at the limit, so mixing up the two fails in either row.
        r.f.advance(observed ? 10s - 1ms : 5s - 1ms);
        EXPECT_FALSE(r.finished());
        r.f.advance(1ms);
        EXPECT_EQ(r.outcome(), kClientTimedOut);
        // The connection's token is the forwarder's child: the forwarder
        // goes on.
        EXPECT_FALSE(r.forwarder.is_cancelled());
    }
}

// Hands out tokens and keeps every outcome recorded.
class RecordingStore final : public HomeDnsObservationStore {
public:
    std::expected<HomeDnsObservationToken, ServiceError> next_home_dns_observation(
        home_runtime::HomeDnsTransport transport) override {
        // One mutex covers the counter and the list, so tokens stay unique and a record cannot
        // collide with a reader, whichever thread calls.
        std::lock_guard lock(mutex_);
        return HomeDnsObservationToken{++ordinal_, transport};
    }
    std::expected<void, ServiceError> record_home_dns_observation(
        const HomeDnsObservationToken&, const home_runtime::HomeDnsOutcome& outcome) override {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(outcome);
        return {};
    }
    // Returns a copy made under the lock, so the caller can go through it while further outcomes
    // are being recorded.
    std::vector<home_runtime::HomeDnsOutcome> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t ordinal_ = 0;
    std::vector<home_runtime::HomeDnsOutcome> outcomes_;
};

// The real resolver side against unbound: an observed client's outcomes
// reach its store through the connection's observer; an unobserved one
// records nothing.
TEST(KernelPeerStrictHomeDnsTcp, AnObservedConnectionsOutcomesReachTheStore) {
    // The text that comes back is the reason why the private network could not be set up. An empty
    // one means that the body ran.
    const std::string unavailable = test_support::in_private_network([] {
        std::string why;
        test_support::TestUnbound::Options options;
        // In a static zone unbound answers names it has no data for with a name error by itself.
        // That gives the two different codes, 0 and 3, without asking any other server.
        options.server_lines =
            "  local-zone: \"home.test.\" static\n"
            "  local-data: \"nas.home.test. 300 IN A 192.0.2.20\"\n";
        auto unbound = test_support::TestUnbound::start(options, why);
        // A fatal assertion returns from this lambda alone, which is why the lambda returns
        // nothing.
        ASSERT_TRUE(unbound) << why;
        for (const bool observed : {false, true}) {
            SCOPED_TRACE(observed ? "observed" : "not observed");
            rt::Runtime runtime{rt::Runtime::current_thread("strict-dns-tcp-test")};
            admission::home_authorization::PeerSessionBinding binding;
            // This test talks to a real process, so it runs on the system clock; an hour leaves
            // the authorization valid far beyond the exchange.
            binding.session_expiry = rt::system_clock()->now() + 1h;
            const auto authorization = admission::home_authorization::create_active_home_authorization(
                rt::system_clock(), admission::home_authorization::HomeLeaseRecord{}, binding);
            auto store = std::make_shared<RecordingStore>();
            HomeDnsTcpContext context;
            auto resolvers = std::make_shared<HomeDnsResolverSet>();
            resolvers->addresses = {tcpip::ip_wire::IpEndpoint{tcpip::ip_wire::Ipv4Address(127, 0, 0, 53), 53}};
            context.resolvers = resolvers;
            context.budget = testing::roomy_budget();
            context.device = home_budget::new_home_device_share();
            if (observed) context.observations = store;

            testing::LoopbackConnection link;
            std::vector<Bytes> answers;
            // The client's calls block, so it has its own thread while this one drives the
            // service. Both queries go out before the first answer is read.
            std::thread client([&] {
                link.send(testing::framed(testing::dns_query(0x0A01, "nas.home.test")));
                link.send(testing::framed(testing::dns_query(0x0A02, "gone.home.test")));
                for (int k = 0; k < 2; ++k) {
                    const Bytes prefix = link.receive(2);
                    // A short prefix means that the connection ended early. Leaving the loop still
                    // reaches the close below, and the count of answers then reports the failure.
                    if (prefix.size() != 2) break;
                    // The length comes high byte first: a prefix of 0x01 0x02 gives 256 + 2 = 258
                    // bytes.
                    answers.push_back(link.receive((std::size_t{prefix[0]} << 8) | prefix[1]));
                }
                // Without this the service would wait for another query until its idle limit and
                // end with a timeout instead of "ok".
                link.close_sending();
            });
            // The coroutine reads its captures through the lambda object, so the lambda has a name
            // and outlives the `block_on` below. The descriptor is taken when the lambda is made,
            // before the service starts.
            auto serve = [&, fd = link.take_service_end()]() -> rt::Task<std::expected<void, ServiceError>> {
                HomeDnsReadBuffer stream = co_await testing::adopt(fd);
                auto serving = serve_home_dns_tcp_with(std::move(stream), authorization, context,
                                                       rt::CancellationToken(), run_home_dns_tcp_upstream);
                co_return co_await std::move(serving);
            };
            auto served = runtime.block_on(serve());
            // Joined ahead of the assertions, because a fatal one returns at once and destroying a
            // thread that is still joinable ends the program. The join also makes `answers` ready
            // to be read here.
            client.join();
            ASSERT_TRUE(served);
            EXPECT_EQ(outcome_text(*served), "ok");
            ASSERT_EQ(answers.size(), 2u);
            // A's answer has no error; gone.home.test is a name error.
            std::vector<int> codes;
            for (const Bytes& answer : answers)
                codes.push_back(answer.size() > 3 ? answer[3] & 0x0F : -1);
            // Sorted, so the check does not depend on which query was answered first.
            std::sort(codes.begin(), codes.end());
            EXPECT_EQ(codes, (std::vector<int>{0, 3}));

            // An outcome may reach the store after the connection itself has ended, so the runtime
            // is turned until both are there. The unobserved run has nothing to wait for.
            testing::pump_until(runtime, [&] { return !observed || store->outcomes().size() == 2; });
            std::vector<std::uint16_t> recorded;
            for (const auto& outcome : store->outcomes()) {
                EXPECT_FALSE(outcome.failed);
                // An outcome without a code becomes 999, which matches neither expected value and
                // so fails the comparison instead of passing as code 0.
                recorded.push_back(outcome.response_code.value_or(999));
            }
            std::sort(recorded.begin(), recorded.end());
            EXPECT_EQ(recorded, observed ? (std::vector<std::uint16_t>{0, 3}) : std::vector<std::uint16_t>{});
        }
    });
    // The skip stands in the test body because skipping returns from the function it is written
    // in; inside the lambda it would leave just the lambda.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
