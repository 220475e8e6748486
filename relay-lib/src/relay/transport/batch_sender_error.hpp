// Why a send of the batched unidirectional sender failed on its own account
// (and not by the QUIC layer's, the encoder's or the deadline checks'
// errors, which travel unchanged): one kind per fixed text. The time-outs
// name the step that ran out of time; callers pass the texts on.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::relay::transport {

enum class BatchSenderError : std::uint8_t {
    // No queue permit within 5 seconds, or no result by the member's deadline.
    SendTimedOut,
    // The member's result slot was dropped without a result.
    StoppedBeforeDelivery,
    // The queue permit pool was closed.
    PermitPoolClosed,
    // A message on a stream of its own was not opened, written and finished
    // within its 5 seconds.
    DirectSendTimedOut,
    // A batch stream was not opened, or not written and finished, within 5
    // seconds.
    StreamTimedOut,
    // A batch stream's write failed once the batch's deadline had passed.
    AbortedAfterExpiry,
};

std::string_view to_string(BatchSenderError error);
std::string_view debug_form(BatchSenderError error);

}  // namespace korvane::relay::transport
