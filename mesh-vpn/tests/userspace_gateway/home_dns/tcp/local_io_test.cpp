/*
 * Drives the local side of a Home DNS TCP connection over a real loopback socket, while the test
 * plays the resolver through the query and answer queues. A case builds a LocalRig, sends raw
 * bytes from the client end, takes the queries that come out and hands back answers that carry the
 * same reservation. It then compares the service's final text and the number of reservations still
 * held. Time moves by hand through the fixture's advance, so limits are checked to the
 * millisecond, and the runtime is pumped before state is read.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/logging/test_sink.hpp"
#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::testing::AuthorizationFixture;
using errors::ServiceError;
using testing::Bytes;
using testing::LoopbackConnection;

// Both texts are compared whole with the service's outcome. An idle connection and a stalled frame
// share the first one; a frame cut short by the client's close gives the second.
constexpr const char* kClientTimedOut = "connection to Home DNS client timed out";
constexpr const char* kFrameInvalid = "VPN protocol error: Home DNS TCP frame is incomplete or has an invalid length";

// The local side over the service end of a loopback connection whose other
// end is the client; the test plays the resolver side on the two queues.
struct LocalRig {
    // Being static and taking everything by value, the coroutine keeps its arguments in its own
    // frame and has no pointer to the rig. The socket is adopted as its first step, so that
    // happens inside the spawned task.
    static rt::Task<std::expected<void, ServiceError>> start(
        int fd, HomeAuthorization authorization, std::shared_ptr<home_budget::HomeBudget> budget,
        std::shared_ptr<home_budget::HomeDeviceShare> device, rt::CancellationToken cancel,
        rt::mpsc::Sender<HomeDnsTcpQuery> queries, rt::mpsc::Receiver<HomeDnsTcpAnswer> answers, bool observed) {
        HomeDnsReadBuffer client = co_await testing::adopt(fd);
        auto run =
            run_home_dns_tcp_local_io(std::move(authorization), std::move(budget), std::move(device), std::move(cancel),
                                      std::move(client), std::move(queries), std::move(answers), observed);
        co_return co_await std::move(run);
    }

    // Splits the two queues: the service gets the query sender and the answer receiver, the rig
    // keeps the opposite ends. The last step gives the task its first run, so a case that sends
    // nothing starts with the service already waiting.
    explicit LocalRig(bool observed = false) {
        auto [query_tx, query_rx] = rt::mpsc::channel<HomeDnsTcpQuery>(kHomeDnsTcpQuerySlots);
        auto [answer_tx, answer_rx] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);
        queries.emplace(std::move(query_rx));
        answers.emplace(std::move(answer_tx));
        service.emplace(f.runtime.spawn(start(link.take_service_end(), authorization, budget, device, cancel,
                                              std::move(query_tx), std::move(answer_rx), observed)));
        f.runtime.run_until_idle();
    }

    // Polls the queue between runs of the runtime. An empty and a closed queue look alike here:
    // both give no query once pump_until stops trying, so callers must check the result.
    std::optional<HomeDnsTcpQuery> next_query() {
        std::optional<HomeDnsTcpQuery> query;
        testing::pump_until(f.runtime, [&] {
            auto got = queries->try_receive();
            if (got) query = std::move(*got);
            return query.has_value();
        });
        return query;
    }

    // Answers `query` with `message` and waits for its frame at the client.
    Bytes answer(HomeDnsTcpQuery query, Bytes message) {
        // The size is read first because the next step moves the message away.
        const std::size_t size = message.size();
        // The reservation leaves the query and travels with the answer, so the share stays taken
        // until the service is done with that answer.
        EXPECT_TRUE(answers->try_send(HomeDnsTcpAnswer{std::move(message), std::move(query.reservation)}));
        Bytes frame;
        std::atomic<bool> received{false};
        // Reading happens on a second thread because this one has to pump the runtime that writes
        // the frame. The flag only signals completion; the frame itself is read after the join.
        std::thread reader([&] {
            frame = link.receive(2 + size);
            received = true;
        });
        testing::pump_until(f.runtime, [&] { return received.load(); });
        reader.join();
        return frame;
    }

    // Runs everything that is ready before looking, so false means the service is really waiting
    // and not merely unscheduled.
    bool finished() {
        f.runtime.run_until_idle();
        return service->is_finished();
    }

    // "ok" or the error's text, once the service has ended.
    std::string outcome() {
        // Three kinds of result stay apart: no end in time, a join that brings no result, and a
        // real outcome, which is turned into text.
        if (!testing::pump_until(f.runtime, [&] { return service->is_finished(); })) return "still running";
        auto joined = f.runtime.block_on(service->join());
        if (!joined || !joined->has_value()) return "aborted";
        return admission::home_authorization::testing::outcome_text(**joined);
    }

    // Counts reservations wherever they live, including those inside queries the test has taken
    // and not yet answered or destroyed.
    std::uint64_t held() const { return testing::dns_tcp_queries(*budget, *device); }

    // Must stay the first member: the authorization's initializer uses it, and members are
    // destroyed in reverse, so the service handle and the queue ends go before the fixture with
    // its runtime.
    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding(std::chrono::hours(24)));
    std::shared_ptr<home_budget::HomeBudget> budget = testing::roomy_budget();
    // A new share for each rig, so the limit of eight queries starts unused in every row.
    std::shared_ptr<home_budget::HomeDeviceShare> device = home_budget::new_home_device_share();
    rt::CancellationToken cancel;
    LoopbackConnection link;
    std::optional<rt::mpsc::Receiver<HomeDnsTcpQuery>> queries;
    std::optional<rt::mpsc::Sender<HomeDnsTcpAnswer>> answers;
    std::optional<rt::JoinHandle<std::expected<void, ServiceError>>> service;
};

TEST(HomeDnsTcpLocalIo, SilenceAndStalledFramesTimeOut) {
    struct Row {
        const char* name;
        bool observed;
        Bytes sent;
        rt::Duration limit;
    };
    // Being observed lengthens the wait for a silent client from 5 s to 10 s, but a frame that has
    // begun keeps 5 s, even after a single byte. In the last row the prefix 0x0020 announces 32
    // bytes and three follow.
    const std::vector<Row> rows{
        {"silent", false, {}, 5s},
        {"silent, observed", true, {}, 10s},
        {"one prefix byte, observed", true, {0x00}, 5s},
        {"prefix and part of the body", false, {0x00, 0x20, 1, 2, 3}, 5s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalRig r(row.observed);
        if (!row.sent.empty()) {
            r.link.send(row.sent);
            // Every byte is taken, one reservation held for the frame.
            testing::pump_until(r.f.runtime, [&] { return r.held() == 1; });
            r.f.runtime.run_until_idle();
        }
        // Checks both sides of the limit: for 5 s the service must still run at 4,999 ms and end
        // at 5,000 ms. The unfinished frame's reservation must go with it.
        r.f.advance(row.limit - 1ms);
        EXPECT_FALSE(r.finished());
        r.f.advance(1ms);
        EXPECT_EQ(r.outcome(), kClientTimedOut);
        EXPECT_EQ(r.held(), 0u);
    }
}

TEST(HomeDnsTcpLocalIo, PipelinedQueriesAreAnsweredInOrderAndTheClientCloses) {
    LocalRig r;
    const Bytes q1 = testing::dns_query(1, "nas.home.test");
    const Bytes q2 = testing::dns_query(2, "printer.home.test");
    // Two frames in one segment, then the end of the client's input.
    Bytes both = testing::framed(q1);
    const Bytes second = testing::framed(q2);
    both.insert(both.end(), second.begin(), second.end());
    r.link.send(both);
    r.link.close_sending();

    auto first = r.next_query();
    auto next = r.next_query();
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first->message, q1);
    EXPECT_EQ(next->message, q2);
    EXPECT_EQ(r.held(), 2u);
    // The end of input closes the query queue.
    auto closed = r.f.runtime.block_on(r.queries->receive());
    // The outer value says that block_on finished; the empty inner one is the queue's end, which
    // tells the resolver side that no more queries come.
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());

    // Draining has no deadline of its own.
    r.f.advance(30s);
    EXPECT_FALSE(r.finished());
    EXPECT_EQ(r.answer(std::move(*first), {0xA1, 0xA2, 0xA3}), (Bytes{0, 3, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(r.held(), 1u);
    // One query is still unanswered, so the service must stay although the client's input ended
    // long ago. Only the second answer lets it end with success.
    EXPECT_FALSE(r.finished());
    EXPECT_EQ(r.answer(std::move(*next), {0xB1}), (Bytes{0, 1, 0xB1}));
    EXPECT_EQ(r.outcome(), "ok");
    EXPECT_EQ(r.held(), 0u);
}

TEST(HomeDnsTcpLocalIo, AnAnswerRestartsTheIdleTime) {
    LocalRig r;
    r.link.send(testing::framed(testing::dns_query(9, "nas.home.test")));
    auto query = r.next_query();
    ASSERT_TRUE(query);
    // Outstanding: no idle limit.
    r.f.advance(30s);
    EXPECT_FALSE(r.finished());
    r.answer(std::move(*query), {0xCC});
    // The answer goes out at 30 s, so the 5 s count from there: still open at 34.999 s, timed out
    // at 35 s.
    r.f.advance(5s - 1ms);
    EXPECT_FALSE(r.finished());
    r.f.advance(1ms);
    EXPECT_EQ(r.outcome(), kClientTimedOut);
}

TEST(HomeDnsTcpLocalIo, BrokenClientFramesEndTheConnection) {
    struct Row {
        const char* name;
        Bytes sent;
    };
    // A length of zero is refused even though the frame is complete. In the second row 0x0010
    // announces 16 bytes and five arrive. The end of input is a clean close only between frames.
    const std::vector<Row> rows{
        {"prefix 0", {0x00, 0x00}},
        {"closed inside the body", {0x00, 0x10, 1, 2, 3, 4, 5}},
        {"closed after one prefix byte", {0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalRig r;
        r.link.send(row.sent);
        r.link.close_sending();
        EXPECT_EQ(r.outcome(), kFrameInvalid);
        EXPECT_EQ(r.held(), 0u);
        // Closed, not empty: the service has dropped its sender, so a resolver side waiting for
        // queries would wake and end.
        EXPECT_EQ(r.queries->try_receive().error(), rt::TryRecvError::closed);
    }
}

TEST(HomeDnsTcpLocalIo, AnswersOfEveryLengthUpToTheFrameLimit) {
    struct Row {
        std::size_t size;
        bool written;
    };
    // 65,535 is the largest length two prefix bytes can hold, so 65,536 cannot be framed. An empty
    // answer is written as two zero bytes, although the same prefix from the client is an error.
    for (const Row row : {Row{65'535, true}, Row{0, true}, Row{65'536, false}}) {
        SCOPED_TRACE(row.size);
        LocalRig r;
        r.link.send(testing::framed(testing::dns_query(3, "nas.home.test")));
        auto query = r.next_query();
        ASSERT_TRUE(query);
        Bytes message(row.size);
        // The values repeat every 256 bytes, so lost or shifted bytes show up in the comparison.
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<std::uint8_t>(i);
        if (!row.written) {
            // Sent directly and not through answer(), which would wait for a frame that never
            // comes.
            ASSERT_TRUE(r.answers->try_send(HomeDnsTcpAnswer{std::move(message), std::move(query->reservation)}));
            EXPECT_EQ(r.outcome(), "VPN protocol error: strict Home DNS TCP frame is too large");
            // The size is checked before writing: not even the prefix may reach the client.
            EXPECT_TRUE(r.link.nothing_more());
            EXPECT_EQ(r.held(), 0u);
            continue;
        }
        const Bytes frame = r.answer(std::move(*query), message);
        EXPECT_EQ(frame, testing::framed(message));
        EXPECT_EQ(r.held(), 0u);
        EXPECT_FALSE(r.finished());
    }
}

TEST(HomeDnsTcpLocalIo, AShareUsedUpByItsOwnQueriesPausesUntilAnAnswer) {
    platform::logging::TestSink logs;
    LocalRig r;
    // Nine queries against the device's share of eight, in one write.
    Bytes all;
    for (std::uint16_t id = 1; id <= 9; ++id) {
        const Bytes frame = testing::framed(testing::dns_query(id, "nas.home.test"));
        all.insert(all.end(), frame.begin(), frame.end());
    }
    r.link.send(all);
    std::vector<HomeDnsTcpQuery> taken;
    for (int i = 0; i < 8; ++i) {
        auto query = r.next_query();
        ASSERT_TRUE(query);
        taken.push_back(std::move(*query));
    }
    r.f.runtime.run_until_idle();
    // Empty, not closed: the ninth query is held back while the service keeps its sender. The
    // eight in `taken` hold the whole share.
    EXPECT_EQ(r.queries->try_receive().error(), rt::TryRecvError::empty);
    EXPECT_EQ(logs.count(kLocalIoLogTarget, kLocalIoPausedMessage), 1u);
    const auto events = logs.events();
    for (const auto& event : events)
        if (event.message == kLocalIoPausedMessage) {
            EXPECT_EQ(event.field("error"), "service state error: Home device DNS query share is exhausted");
        }
    // Paused with answers outstanding: no deadline applies.
    r.f.advance(30s);
    EXPECT_FALSE(r.finished());

    // One answer frees one place, which is enough for the service to resume and pass on the ninth
    // query without new input from the client.
    r.answer(std::move(taken.front()), {0x01});
    auto ninth = r.next_query();
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->message, testing::dns_query(9, "nas.home.test"));
    EXPECT_EQ(logs.count(kLocalIoLogTarget, kLocalIoPausedMessage), 1u);
    // Seven unanswered queries and the ninth make eight again.
    EXPECT_EQ(r.held(), 8u);
}

TEST(HomeDnsTcpLocalIo, AShareUsedUpElsewhereEndsTheConnection) {
    LocalRig r;
    // These fill the device's share without any query on this connection. No answer of its own
    // could free a place, so the service ends where it would otherwise pause.
    std::vector<home_budget::HomeReservation> elsewhere;
    for (int i = 0; i < 8; ++i)
        elsewhere.push_back(*home_budget::reserve_home_flow_budget(r.budget, r.device));
    r.link.send(testing::framed(testing::dns_query(4, "nas.home.test")));
    EXPECT_EQ(r.outcome(), "service state error: Home device DNS query share is exhausted");
    // The eight are the ones held in `elsewhere`; the refused query left none behind.
    EXPECT_EQ(r.held(), 8u);
}

TEST(HomeDnsTcpLocalIo, EndsAtOnceWhenTheAuthorizationOrTheConnectionIsCancelled) {
    enum class State { waiting, paused, draining };
    enum class By { authorization, token };
    struct Row {
        const char* name;
        State state;
        By by;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"paused, authorization", State::paused, By::authorization, "Home authorization needs to be renewed"},
        {"draining, authorization", State::draining, By::authorization, "Home authorization needs to be renewed"},
        {"waiting, token", State::waiting, By::token, "service state error: Home DNS forwarding was cancelled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalRig r;
        std::vector<HomeDnsTcpQuery> taken;
        // Eight queries use up the share and the ninth makes the service pause. One query is
        // enough for the other states, where closing the input is what separates draining from
        // waiting.
        const int sent = row.state == State::paused ? 9 : 1;
        for (int i = 0; i < sent; ++i)
            r.link.send(testing::framed(testing::dns_query(static_cast<std::uint16_t>(i), "nas.home.test")));
        if (row.state == State::draining) r.link.close_sending();
        // At most eight queries come out; the paused ninth would never arrive.
        for (int i = 0; i < std::min(sent, 8); ++i) {
            auto query = r.next_query();
            ASSERT_TRUE(query);
            taken.push_back(std::move(*query));
        }
        r.f.runtime.run_until_idle();
        EXPECT_FALSE(r.finished());
        if (row.by == By::authorization)
            admission::home_authorization::cancel_home_authorization(r.authorization);
        else
            r.cancel.cancel();
        EXPECT_EQ(r.outcome(), row.expected);
        // The taken queries still own their reservations, so they must be destroyed before the
        // count can reach zero.
        taken.clear();
        EXPECT_EQ(r.held(), 0u);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
