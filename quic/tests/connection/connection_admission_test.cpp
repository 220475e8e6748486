// Pacing admission on a real connection: activation reaches the path's
// pacing model, a closed connection refuses it, and an accounting fault ends
// the connection with INTERNAL_ERROR.
#include "quic/connection/connection_admission.hpp"

#include <gtest/gtest.h>

#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

TEST(ConnectionAdmission, ActivationSetsThePacingModelsAdmissionMode) {
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    // Asking for a snapshot before activation gives nothing and does not activate admission as a
    // side effect; the pacer check after it confirms that.
    EXPECT_FALSE(compute_send_admission_snapshot(*conn, hooks));
    EXPECT_FALSE(conn->path().pacer.admission_active());
    ASSERT_TRUE(pacing_admission_state(*conn, hooks));
    EXPECT_TRUE(conn->path().pacer.admission_active());
    const auto snapshot = compute_send_admission_snapshot(*conn, hooks);
    ASSERT_TRUE(snapshot);
    // The quantum is bounded by multiples of the current MTU. At 1200 bytes that means between
    // 12000 and 307200 bytes. The last check ties the snapshot to the function that computes the
    // quantum, so the two cannot drift apart.
    const std::uint64_t mtu = conn->path().mtu();
    EXPECT_GE(snapshot->pacing_quantum_bytes, 10 * mtu);
    EXPECT_LE(snapshot->pacing_quantum_bytes, 256 * mtu);
    EXPECT_EQ(snapshot->pacing_quantum_bytes, connection_pacing_quantum(*conn));
}

TEST(ConnectionAdmission, ClosedConnectionRefusesActivation) {
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    // Closing comes first, so the activation below has to fail with Closed and must leave the
    // pacer untouched.
    conn->close_quic_connection(test::kStart, VarInt::from_u64_unchecked(0), {});
    EXPECT_EQ(pacing_admission_state(*conn, hooks), std::unexpected(StreamAdmissionError::Closed));
    EXPECT_FALSE(conn->path().pacer.admission_active());
}

TEST(ConnectionAdmission, AccountingFaultEndsTheConnection) {
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    // Admission has to be active before the false entry below, since it is the active account that
    // gets checked.
    ASSERT_TRUE(pacing_admission_state(*conn, hooks));
    hooks.admission().note_first_packetized(1);  // more than was ever written
    // This query notices the underflow and ends the connection itself. It drains at once, without
    // a close timer, and the error is recorded as a transport error.
    EXPECT_FALSE(has_admissible_stream_data(*conn, hooks));
    ASSERT_TRUE(conn->is_drained());
    ASSERT_TRUE(conn->error());
    EXPECT_EQ(conn->error()->kind(), QuicConnectionError::Kind::TransportError);
    EXPECT_NE(conn->error()->to_string().find("never-first-packetized stream accounting underflow"), std::string::npos);
    // The snapshot stays available after the connection has ended and names the fault, so a caller
    // can still learn why nothing may be sent.
    EXPECT_EQ(compute_send_admission_snapshot(*conn, hooks)->accounting_fault, AccountingFault::Underflow);
}

TEST(ConnectionAdmission, TheStreamAndSendAccessorsCheckTheAccountFirst) {
    // An accounting fault surfaces at the application's next stream or
    // send access; reading a receive side leaves the account alone.
    const StreamId stream = StreamId::make(Side::Client, Dir::Bi, 0);
    struct Case {
        const char* accessor;
        bool ends_connection;
    };
    // Each accessor gets its own connection, because a detected fault ends the one it was called
    // on. The account used is the connection's own, reached through `stream_hooks()`, as the
    // accessors take no hooks argument.
    for (const Case c :
         {Case{"streams_handle", true}, Case{"send_stream_handle", true}, Case{"recv_stream_handle", false}}) {
        SCOPED_TRACE(c.accessor);
        auto conn = test::client_connection();
        ASSERT_TRUE(pacing_admission_state(*conn, conn->stream_hooks()));
        conn->stream_hooks().admission().note_first_packetized(1);  // more than was ever written
        // A std::string makes the comparisons below compare the text; two `const char*` would
        // compare addresses.
        const std::string accessor = c.accessor;
        if (accessor == "streams_handle") {
            conn->streams_handle();
        } else if (accessor == "send_stream_handle") {
            conn->send_stream_handle(stream);
        } else {
            conn->recv_stream_handle(stream);
        }
        EXPECT_EQ(conn->is_drained(), c.ends_connection);
    }
}

TEST(ConnectionAdmission, RefusedWritersAreHandedBackByTheApplicationPollOnlyWithoutAdmission) {
    for (const bool admission : {false, true}) {
        auto conn = test::client_connection();
        TransportParameters peer;
        peer.initial_max_streams_bidi = VarInt::from_u32(4);
        peer.initial_max_data = VarInt::from_u32(1'000'000);
        // Transport parameters are named from the side that sends them. A stream opened here is
        // remote to the peer, so this is the limit that lets the client write on its own
        // bidirectional stream.
        peer.initial_max_stream_data_bidi_remote = VarInt::from_u32(1'000'000);
        conn->streams().apply_peer_parameters(peer);
        if (admission) {
            ASSERT_TRUE(pacing_admission_state(*conn, conn->stream_hooks()));
        }
        const auto id = conn->streams().open(Dir::Bi, true);
        ASSERT_TRUE(id);
        // One accepted byte gives the stream its send record.
        ASSERT_TRUE(conn->streams().write(*id, std::vector<std::uint8_t>{1}, true));
        // Puts the stream in the queue of refused writers directly, without having to exhaust a
        // limit first.
        conn->streams().blocked_writers().insert(id->value(), 1);

        bool writable = false;
        // Reads until no event is left, as the writable notice need not be the first one; `|=`
        // keeps an earlier hit when other activity follows.
        while (auto event = conn->poll_application_event()) {
            if (const auto* activity = std::get_if<StreamActivity>(&*event)) {
                writable |= activity->notice.kind == streams::StreamNotice::Kind::Writable;
            }
        }
        // Without admission the poll reports the stream as writable and takes it off the queue.
        // With admission neither happens.
        EXPECT_EQ(writable, !admission);
        // Under admission the writer keeps its place in the queue.
        EXPECT_EQ(conn->streams().blocked_writers().head() == id->value(), admission);
        EXPECT_FALSE(conn->error());
    }
}

TEST(ConnectionAdmission, NoRegistrationWithoutASendRecord) {
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    // Stream 2 was never opened on this connection, so it has no send record to attach a
    // completion to. The refusal must leave nothing half registered, which the held-back datagram
    // below then confirms.
    EXPECT_EQ(register_quic_stream_completion(*conn, hooks, StreamId(2), test::kStart),
              std::unexpected(streams::CompletionRegistrationError::Unavailable));
    // Without a registration a held-back datagram leaves no trace.
    note_held_back_datagram(*conn, hooks, streams::RefusalKind::Pacing, test::kStart, 1200, test::kStart);
    EXPECT_FALSE(hooks.completion().active());
}

}  // namespace
}  // namespace korvane::quic
