/*
 * Maps each batch sender error to a fixed name and text through one constant table.
 */
#include "relay/transport/batch_sender_error.hpp"

#include "relay/errors/kind_table.hpp"

#include <array>

namespace korvane::relay::transport {

namespace {

// Rows follow the enumerator order: DirectSendTimedOut is 3 and has the fourth row. The returned
// views point at string literals, so they stay valid for the whole run.
constexpr std::array<KindText, 6> entries = {{
    {"SendTimedOut", "batch send timed out"},
    {"StoppedBeforeDelivery", "batch sender stopped before delivery"},
    {"PermitPoolClosed", "semaphore closed"},
    {"DirectSendTimedOut", "batch sender direct send timed out"},
    {"StreamTimedOut", "batch sender stream timed out"},
    {"AbortedAfterExpiry", "batch stream aborted after signed packet expiration"},
}};

}  // namespace

std::string_view to_string(BatchSenderError error) {
    return kind_entry(entries, error).text;
}

std::string_view debug_form(BatchSenderError error) {
    return kind_entry(entries, error).name;
}

}  // namespace korvane::relay::transport
