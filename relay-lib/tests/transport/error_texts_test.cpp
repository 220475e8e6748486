// Display and diagnostic forms of the relay transport's error kinds, one
// table per type.
#include <gtest/gtest.h>

#include "relay/transport/batch_sender_error.hpp"
#include "relay/transport/mailbox_error.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/transport/receive_admission_error.hpp"
#include "support/error_rows.hpp"

namespace korvane::relay::transport {
namespace {

using test::check;
using test::Row;

TEST(RelayErrors, ReceiveAdmissionError) {
    using R = ReceiveAdmissionError;
    const Row<R> rows[] = {
        {{R::PacketTooLarge{}}, "received packet exceeds its admission limit", "PacketTooLarge"},
        {{R::PolicyChanged{}}, "recipient bandwidth policy changed during admission", "PolicyChanged"},
        {{R::Scheduler{PacingDeadlineError::Unavailable}},
         "pacing deadline state is unavailable",
         "Scheduler(Unavailable)"},
        {{R::Scheduler{PacingDeadlineError::Capacity}}, "pacing deadline capacity is exhausted", "Scheduler(Capacity)"},
        {{R::Scheduler{PacingDeadlineError::CounterExhausted}},
         "pacing deadline counter is exhausted",
         "Scheduler(CounterExhausted)"},
    };
    check(rows);
}

TEST(RelayErrors, BatchSenderError) {
    using B = BatchSenderError;
    const Row<B> rows[] = {
        {B::SendTimedOut, "batch send timed out", "SendTimedOut"},
        {B::StoppedBeforeDelivery, "batch sender stopped before delivery", "StoppedBeforeDelivery"},
        {B::PermitPoolClosed, "semaphore closed", "PermitPoolClosed"},
        {B::DirectSendTimedOut, "batch sender direct send timed out", "DirectSendTimedOut"},
        {B::StreamTimedOut, "batch sender stream timed out", "StreamTimedOut"},
        {B::AbortedAfterExpiry, "batch stream aborted after signed packet expiration", "AbortedAfterExpiry"},
    };
    check(rows);
}

TEST(RelayErrors, MailboxError) {
    using M = MailboxError;
    const Row<M> rows[] = {
        {{M::Database{"disk full"}}, "mailbox database error: disk full", R"(Database("disk full"))"},
        {{M::Transaction{"conflict"}}, "mailbox transaction error: conflict", R"(Transaction("conflict"))"},
        {{M::InvalidFlatBuffer{"buffer too small"}},
         "invalid mailbox FlatBuffer: buffer too small",
         R"(InvalidFlatBuffer("buffer too small"))"},
        {{M::InvalidIdentityKey{}}, "invalid mailbox identity public key", "InvalidIdentityKey"},
        {{M::InvalidLimits{}}, "invalid mailbox limits", "InvalidLimits"},
        {{M::InvalidRetention{}}, "invalid mailbox message retention", "InvalidRetention"},
        {{M::QuotaExceeded{70000, 65536}},
         "mailbox message size 70000 exceeds identity quota 65536",
         "QuotaExceeded { message_size: 70000, identity_quota: 65536 }"},
        {{M::IdentityNotRegistered{}}, "identity has not registered with this relay", "IdentityNotRegistered"},
        {{M::CorruptMetadata{"mailbox message id"}},
         "corrupt mailbox metadata: mailbox message id",
         R"(CorruptMetadata("mailbox message id"))"},
        {{M::ClockBeforeEpoch{}}, "system clock is before the Unix epoch", "ClockBeforeEpoch"},
    };
    check(rows);
}

TEST(RelayErrors, QuicClientError) {
    using Q = QuicClientError;
    const Row<Q> rows[] = {
        {{Q::Kind::no_async_runtime, {}}, "No async runtime found", "NoAsyncRuntime"},
        {{Q::Kind::no_address, {}}, "Could not connect to any address", "NoAddress"},
        {{Q::Kind::no_address_for_host, "relay.example"},
         "Could not connect to any address for relay.example",
         R"(NoAddressForHost("relay.example"))"},
        {{Q::Kind::not_connected, {}}, "Not connected", "NotConnected"},
        {{Q::Kind::send_timed_out, {}}, "send_message (uni) timed out after 5s", "SendTimedOut"},
    };
    check(rows);
}

}  // namespace
}  // namespace korvane::relay::transport
