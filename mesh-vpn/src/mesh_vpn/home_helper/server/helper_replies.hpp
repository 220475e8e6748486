// How the Korvane VPN service answers its callers: the Failed reply built
// from a kind and text or from a ServiceError, the delivery of one reply
// with the session's decision to go on or end, and the refusal of a caller
// that gets no session (one Failed reply, then a short grace period to read
// it before the connection closes). Called by the service's sessions and
// its admission of connections; all of it runs inside the calling task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_helper::server {

// What the session does after a reply.
enum class ReplyOutcome : std::uint8_t { Continue, EndSession };

// The text of the Failed reply to a request the session's state does not allow.
inline constexpr std::string_view kInvalidStateText = "The request is not valid in the current Home connection state";

// How long a refused caller may take to read its refusal.
inline constexpr std::chrono::seconds kRefusalGrace{2};

// A Failed reply whose message follows the failure text rule: at most 1,024
// bytes cut at a character boundary, the kind's default text when empty.
protocol::HelperReply new_failed_reply(protocol::HelperFailureKind kind, std::string_view text);
protocol::HelperReply new_failed_reply_owned(protocol::HelperFailureKind kind, std::string text);

// The Failed reply that tells the caller about `error`: its kind by the
// error's kind, its message the error's own text or its whole display text.
protocol::HelperReply failure_reply_from_error(const errors::ServiceError& error);

// Sends the encoded reply as one record without a descriptor.
platform::runtime::Task<std::expected<void, errors::ServiceError>> send_reply_record(
    records::HelperSocket& socket, std::span<const std::uint8_t> bytes);

// Logs a Failed reply (WARN "Home helper request failed" with `kind` and
// `reason`), encodes and sends the reply. A reply that cannot be encoded
// (ERROR "Home helper response encoding failed") or delivered (WARN "Home
// helper response delivery failed") ends the session.
platform::runtime::Task<ReplyOutcome> send_helper_reply(protocol::HelperReply reply, records::HelperSocket& socket);

// Failed{InvalidRequest, kInvalidStateText}; the session ends whatever the
// delivery gave.
platform::runtime::Task<ReplyOutcome> reply_invalid_state(records::HelperSocket& socket);

// One record from the caller into `buffer`: its length, 0 at the end of the
// stream, or the receive error. Callers never send descriptors: one that
// comes along is closed and the result is "Korvane VPN service sent
// unexpected descriptors".
platform::runtime::Task<std::expected<std::size_t, errors::ServiceError>> receive_caller_record(
    records::HelperSocket& socket, std::span<std::uint8_t> buffer);

// One receive of whatever the caller sends next, as receive_caller_record.
platform::runtime::Task<std::expected<std::size_t, errors::ServiceError>> await_caller_close(
    records::HelperSocket& socket);

// Sends Failed{kind, text} (the send's outcome is ignored), shuts the
// socket's write direction and waits at most kRefusalGrace on `clock` for
// the caller to send or close, then drops what the caller sent unread. The
// caller closes the socket afterwards.
platform::runtime::Task<void> refuse_connection(records::HelperSocket& socket, protocol::HelperFailureKind kind,
                                                std::string text, platform::runtime::Clock& clock);

}  // namespace korvane::mesh_vpn::home_helper::server
