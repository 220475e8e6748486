// One pass of the connection driver at a time, over a connection that
// completed its handshake with the in-memory libngtcp2 server, a socket
// that accepts what each test scripts, and a clock that moves only when
// told: partial acceptances, counts the socket cannot have accepted, send
// errors that lose datagrams or end the connection, a pass after the one
// that finished, refusals with would-block, and a deadline that has already
// passed.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "quic/driver/connection_driver.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic::driver {
namespace {

namespace rt = platform::runtime;

// A clock that stands where the test puts it.
class StandingClock final : public rt::Clock {
public:
    // Time is kept as the engine's Instant and converted at each reading, so a test can set it
    // straight from an engine deadline.
    explicit StandingClock(Instant at) : at_(at) {}
    rt::Instant now() const override { return runtime::to_clock_instant(at_); }
    // Finishes at once and does not move the clock, so a sleep never holds up a test.
    rt::Task<void> sleep_until(rt::Instant) override { co_return; }
    void set(Instant at) { at_ = at; }

private:
    Instant at_;
};

// One call to the port as the driver made it. The offset is relative to the start of the datagram
// buffer, which lets a test tell a re-offered remainder from a new transmit.
struct Submission {
    std::size_t offset_in_buffer = 0;
    std::size_t bytes = 0;
    std::optional<std::size_t> segment_size;
};

// Accepts what `answer` says for each submission (all of it by default).
class ScriptedPort final : public DatagramPort {
public:
    std::size_t max_batch = kTransmitSegmentCap;
    // The second argument is the number of the call, starting at 1, because the submission is
    // recorded before the answer is asked for.
    std::function<runtime::IoResult<std::size_t>(const udp::UdpTransmit&, std::size_t)> answer =
        [](const udp::UdpTransmit& transmit, std::size_t) { return transmit.contents.size(); };
    std::function<bool()> writable = [] { return true; };
    // Set by transmit() just before the pass; the test that compares offsets goes through that
    // helper.
    const std::uint8_t* buffer_start = nullptr;
    std::vector<Submission> submissions;
    std::size_t writability_polls = 0;

    std::size_t max_batch_datagrams() const override { return max_batch; }
    // The waker is not kept, so nothing wakes the driver after a pending answer. That is enough
    // here, since the tests run each pass themselves.
    runtime::Poll<runtime::IoResult<void>> poll_socket_writable(const runtime::Waker&) override {
        ++writability_polls;
        if (!writable()) return runtime::pending;
        return runtime::IoResult<void>();
    }
    runtime::IoResult<std::size_t> submit_datagrams(const udp::UdpTransmit& transmit) override {
        submissions.push_back(Submission{static_cast<std::size_t>(transmit.contents.data() - buffer_start),
                                         transmit.contents.size(), transmit.segment_size});
        return answer(transmit, submissions.size());
    }
};

std::error_code os_error(int number) {
    return std::error_code(number, std::system_category());
}

// Holds an established client connection inside the driver's shared state, with the port and the
// clock under the test's control. The shared state owns the port, so port_ is valid only while
// that state lives. shared_ is declared after runtime_, so this reference is released before the
// runtime is destroyed.
class DriverPass : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.server) << pair_.error;
        ASSERT_TRUE(pair_.complete_handshake());
        // Starts at the time the handshake ended on, so the engine does not see time run
        // backwards.
        clock_ = std::make_shared<StandingClock>(pair_.now);
        auto port = std::make_unique<ScriptedPort>();
        // The raw pointer has to be taken before the port is moved into the shared state. The
        // client is moved as well, so from then on the tests reach the engine through shared_.
        port_ = port.get();
        shared_ = new_connection_shared(ConnectionIndex{0}, std::move(pair_.client), std::nullopt, std::nullopt,
                                        std::move(port),
                                        std::make_shared<runtime::RuntimeBinding>(runtime_.handle(), clock_));
    }

    // Queues `bytes` on a new bidirectional stream.
    void queue_stream_data(std::size_t bytes) {
        auto locked = shared_->lock();
        auto& streams = locked->engine->streams();
        const auto id = streams.open(Dir::Bi, true);
        ASSERT_TRUE(id);
        const std::vector<std::uint8_t> data(bytes, 0x42);
        ASSERT_TRUE(streams.write(*id, data, true));
    }

    TransmitOutcome transmit() {
        auto locked = shared_->lock();
        // Reserving 64 KiB first keeps the buffer in place while the pass writes up to that much;
        // a reallocation would leave buffer_start pointing at old storage and make the offsets
        // meaningless.
        locked->datagram_buffer.reserve(1 << 16);
        port_->buffer_start = locked->datagram_buffer.data();
        return run_transmit_phase(*locked, waker_);
    }

    test::InteropPair pair_;
    rt::Runtime runtime_{rt::Runtime::current_thread()};
    std::shared_ptr<StandingClock> clock_;
    ScriptedPort* port_ = nullptr;
    std::shared_ptr<ConnectionShared> shared_;
    runtime::Waker waker_{[] {}};
};

TEST_F(DriverPass, APartlyAcceptedTransmitIsOfferedAgainFromItsOffsetInTheSamePass) {
    queue_stream_data(200'000);
    port_->answer = [](const udp::UdpTransmit& transmit, std::size_t call) -> runtime::IoResult<std::size_t> {
        // Only the first call is cut short, and on a segment boundary. With segments of 1200
        // bytes, 3600 are accepted and the next offer must start 3600 bytes further on, with 3600
        // bytes less.
        if (call == 1 && transmit.segment_size) return 3 * *transmit.segment_size;
        return transmit.contents.size();
    };
    const TransmitOutcome outcome = transmit();
    ASSERT_GE(port_->submissions.size(), 2u);
    const Submission& first = port_->submissions[0];
    const Submission& second = port_->submissions[1];
    ASSERT_TRUE(first.segment_size);
    // Without more than three segments in the first transmit there would be no remainder to offer
    // again.
    ASSERT_GT(first.bytes, 3 * *first.segment_size);
    EXPECT_EQ(second.offset_in_buffer, first.offset_in_buffer + 3 * *first.segment_size);
    EXPECT_EQ(second.bytes, first.bytes - 3 * *first.segment_size);
    // 3 datagrams, then the rest of the same transmit: every datagram of it
    // counts once.
    const std::size_t segment = *first.segment_size;
    // Rounds up because the last segment may be short: 11'000 bytes in segments of 1200 are 10
    // datagrams. It is a lower bound, as the same pass may go on to send further transmits.
    EXPECT_GE(outcome.datagrams, (first.bytes + segment - 1) / segment);
    auto locked = shared_->lock();
    EXPECT_FALSE(locked->pending_transmit);
}

TEST_F(DriverPass, AnAcceptedCountOfNoWholeSegmentEndsTheConnection) {
    queue_stream_data(200'000);
    port_->answer = [](const udp::UdpTransmit& transmit, std::size_t) -> runtime::IoResult<std::size_t> {
        const std::size_t segment = transmit.segment_size.value_or(transmit.contents.size());
        // One and a quarter segments, for example 1500 bytes for a segment of 1200. This is never
        // a whole number of datagrams, and for a transmit without a segment size it is also more
        // than was offered.
        return segment + segment / 4;
    };
    const DriveOutcome outcome = drive_connection(*shared_);
    EXPECT_EQ(outcome.kind, DriveOutcome::Kind::Finished);
    EXPECT_EQ(outcome.io_error, std::errc::invalid_argument);
    auto locked = shared_->lock();
    EXPECT_TRUE(locked->engine->is_closed());
    ASSERT_TRUE(locked->error);
    EXPECT_EQ(locked->error->kind(), QuicConnectionError::Kind::LocallyClosed);
    // The driver stops at the bad count: neither the remainder nor any later packet is submitted.
    ASSERT_EQ(port_->submissions.size(), 1u);
}

// The endpoint runs passes of its own after each receive call, so a pass
// can come after the one that finished the connection: it ends the same
// way, with the same socket error for the task to report, and touches
// nothing.
TEST_F(DriverPass, APassAfterTheFinishingOneEndsAgainWithItsErrorAndSendsNothing) {
    queue_stream_data(200'000);
    port_->answer = [](const udp::UdpTransmit& transmit, std::size_t) -> runtime::IoResult<std::size_t> {
        const std::size_t segment = transmit.segment_size.value_or(transmit.contents.size());
        return segment + segment / 4;
    };
    ASSERT_EQ(drive_connection(*shared_).kind, DriveOutcome::Kind::Finished);
    // Two further passes, so that reporting the error once does not use it up.
    for (int pass = 0; pass < 2; ++pass) {
        const DriveOutcome again = drive_connection(*shared_);
        EXPECT_EQ(again.kind, DriveOutcome::Kind::Finished);
        EXPECT_EQ(again.io_error, std::errc::invalid_argument);
    }
    // The entry point used after a receive batch must leave the finished connection alone too,
    // hence still one submission and the same stored error.
    drive_connection_after_batch(*shared_, {});
    EXPECT_EQ(port_->submissions.size(), 1u);
    auto locked = shared_->lock();
    ASSERT_TRUE(locked->error);
    EXPECT_EQ(locked->error->kind(), QuicConnectionError::Kind::LocallyClosed);
}

struct SendErrorRow {
    const char* name;
    int error;
    std::size_t max_batch;
    TransmitOutcome::Kind expected;
};

// DriverPass is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SendErrors : public DriverPass, public ::testing::WithParamInterface<SendErrorRow> {};

TEST_P(SendErrors, LoseTheDatagramsOrEndThePass) {
    queue_stream_data(200'000);
    // With a batch of 1 each transmit holds a single datagram, while 10 lets the driver submit
    // segmented ones. The same error number can end differently in the two cases.
    port_->max_batch = GetParam().max_batch;
    const int error = GetParam().error;
    port_->answer = [error](const udp::UdpTransmit&, std::size_t) -> runtime::IoResult<std::size_t> {
        return std::unexpected(os_error(error));
    };
    const TransmitOutcome outcome = transmit();
    EXPECT_EQ(outcome.kind, GetParam().expected);
    if (GetParam().expected == TransmitOutcome::Kind::Fatal) {
        EXPECT_EQ(outcome.error, os_error(error));
        // A fatal error ends the pass at the first submission, with the error handed back
        // unchanged.
        EXPECT_EQ(port_->submissions.size(), 1u);
    } else {
        // Discarded datagrams count against the pass's budget.
        EXPECT_GE(outcome.datagrams, port_->submissions.size());
        auto locked = shared_->lock();
        EXPECT_FALSE(locked->pending_transmit);
    }
}

// EMSGSIZE costs only the datagram when it was sent alone, but is fatal for a segmented transmit.
// A refused or unreachable destination loses the datagrams and the pass goes on, whereas EPERM is
// fatal.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendErrors,
    ::testing::Values(SendErrorRow{"too_long_single", EMSGSIZE, 1, TransmitOutcome::Kind::Done},
                      SendErrorRow{"too_long_segmented", EMSGSIZE, 10, TransmitOutcome::Kind::Fatal},
                      SendErrorRow{"refused_segmented", ECONNREFUSED, 10, TransmitOutcome::Kind::Done},
                      SendErrorRow{"unreachable_single", ENETUNREACH, 1, TransmitOutcome::Kind::Done},
                      SendErrorRow{"not_permitted", EPERM, 10, TransmitOutcome::Kind::Fatal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverPass, WouldBlockKeepsTheTransmitAndWaitsForWritability) {
    queue_stream_data(50'000);
    bool refused = false;
    port_->answer = [&refused](const udp::UdpTransmit&, std::size_t) -> runtime::IoResult<std::size_t> {
        refused = true;
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // The socket reports writable until the first refusal and pending from then on, which keeps
    // the driver from submitting again in the same pass.
    port_->writable = [&refused] { return !refused; };
    const TransmitOutcome outcome = transmit();
    EXPECT_EQ(outcome.kind, TransmitOutcome::Kind::Done);
    EXPECT_EQ(port_->submissions.size(), 1u);
    // One poll comes before the submission and one after the refusal; the second is what leaves
    // the driver waiting for the socket.
    EXPECT_EQ(port_->writability_polls, 2u);
    auto locked = shared_->lock();
    ASSERT_TRUE(locked->pending_transmit);
    // Nothing was accepted, so the kept transmit is still due from its first byte.
    EXPECT_EQ(locked->pending_transmit->accepted_offset, 0u);
}

TEST_F(DriverPass, ADeadlineAlreadyPassedIsHandledWithoutArmingTheTimer) {
    std::optional<Instant> deadline;
    {
        // The inner block gives the lock back before drive_connection is called on the shared
        // state.
        auto locked = shared_->lock();
        deadline = locked->engine->next_connection_timeout();
    }
    ASSERT_TRUE(deadline);
    // One millisecond past the deadline, so the pass finds it already due rather than still ahead.
    clock_->set(*deadline + Duration::from_millis(1));
    const DriveOutcome outcome = drive_connection(*shared_);
    EXPECT_EQ(outcome.kind, DriveOutcome::Kind::KeepGoing);
    auto locked = shared_->lock();
    // No timer was created and no armed deadline was recorded: the timeout was dealt with inside
    // the pass, which then answers KeepGoing.
    EXPECT_EQ(locked->runtime_timer, nullptr);
    EXPECT_FALSE(locked->armed_deadline);
}

}  // namespace
}  // namespace korvane::quic::driver
