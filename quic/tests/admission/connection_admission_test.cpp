// Pacing admission on a real connection: activation reaches the path's
// pacing model, a closed connection refuses it, and an accounting fault ends
// the connection with INTERNAL_ERROR.
#include "admission/connection_admission.hpp"

#include <gtest/gtest.h>

#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

// Nothing is reported until activation: the snapshot is empty and the pacer is not in admission
// mode. One activation call changes both, so the test looks at each side before and after it.
TEST(ConnectionAdmission, ActivationSetsThePacingModelsAdmissionMode)
{
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    EXPECT_FALSE(compute_send_admission_snapshot(*conn, hooks));
    EXPECT_FALSE(conn->path().pacer.admission_active());
    ASSERT_TRUE(pacing_admission_state(*conn, hooks));
    EXPECT_TRUE(conn->path().pacer.admission_active());
    const auto snapshot = compute_send_admission_snapshot(*conn, hooks);
    ASSERT_TRUE(snapshot);
    const std::uint64_t mtu = conn->path().mtu();
    // On a fresh connection the quantum stays between 10 and 256 datagrams of the current MTU.
    // With an MTU of 1200, for example, that is 12,000 to 307,200 bytes.
    EXPECT_GE(snapshot->pacing_quantum_bytes, 10 * mtu);
    EXPECT_LE(snapshot->pacing_quantum_bytes, 256 * mtu);
    EXPECT_EQ(snapshot->pacing_quantum_bytes, connection_pacing_quantum(*conn));
}

TEST(ConnectionAdmission, ClosedConnectionRefusesActivation)
{
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    conn->close_quic_connection(test::kStart, VarInt::from_u64_unchecked(0), {});
    // The refusal must also leave the pacer alone, otherwise a closed path would be left in
    // admission mode.
    EXPECT_EQ(pacing_admission_state(*conn, hooks), std::unexpected(StreamAdmissionError::Closed));
    EXPECT_FALSE(conn->path().pacer.admission_active());
}

TEST(ConnectionAdmission, AccountingFaultEndsTheConnection)
{
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    ASSERT_TRUE(pacing_admission_state(*conn, hooks));
    hooks.admission().note_first_packetized(1);  // more than was ever written
    // The account is still zero, so taking one byte off it underflows. This query is given the
    // connection, and after it the connection is drained with the transport error set.
    EXPECT_FALSE(has_admissible_stream_data(*conn, hooks));
    ASSERT_TRUE(conn->is_drained());
    ASSERT_TRUE(conn->error());
    EXPECT_EQ(conn->error()->kind(), QuicConnectionError::Kind::TransportError);
    EXPECT_NE(conn->error()->to_string().find("never-first-packetized stream accounting underflow"),
              std::string::npos);
    // The snapshot stays available after the connection has ended, so the kind of fault can still
    // be read.
    EXPECT_EQ(compute_send_admission_snapshot(*conn, hooks)->accounting_fault, AccountingFault::Underflow);
}

TEST(ConnectionAdmission, NoRegistrationWithoutASendRecord)
{
    auto conn = test::client_connection();
    EngineStreamHooks hooks;
    // No stream was opened here, so stream 2 has no send record that a completion could be
    // attached to.
    EXPECT_EQ(register_quic_stream_completion(*conn, hooks, StreamId(2), test::kStart),
              std::unexpected(streams::CompletionRegistrationError::Unavailable));
    // Without a registration a held-back datagram leaves no trace.
    note_held_back_datagram(*conn, hooks, streams::RefusalKind::Pacing, test::kStart, 1200, test::kStart);
    EXPECT_FALSE(hooks.completion().active());
}

}  // namespace
}  // namespace korvane::quic
