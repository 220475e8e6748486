/*
 * Turns outcomes into encoded replies, delivers each as one record and tells the session whether
 * it may go on. Building and delivery are separate: the reply builders only make values, while
 * send_helper_reply logs, encodes and sends one. refuse_connection encodes and sends by itself, so
 * a refusal is not logged here and yields no ReplyOutcome. Records from callers come in through
 * receive_caller_record, which passes no descriptor on.
 */
#include "mesh_vpn/home_helper/server/helper_replies.hpp"

#include <sys/socket.h>

#include <utility>
#include <vector>

#include "mesh_vpn/home_helper/protocol/service_codec.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::home_helper::server {

namespace {

using errors::ServiceError;
using platform::logging::field;
using platform::runtime::Task;
using protocol::HelperFailureKind;
using protocol::HelperReply;

constexpr std::string_view kLogTarget = "mesh_vpn::home_helper::server";

}  // namespace

HelperReply new_failed_reply(HelperFailureKind kind, std::string_view text) {
    return HelperReply{HelperReply::Failed{protocol::new_helper_failure(kind, text)}};
}

HelperReply new_failed_reply_owned(HelperFailureKind kind, std::string text) {
    return HelperReply{HelperReply::Failed{protocol::new_helper_failure_owned(kind, std::move(text))}};
}

HelperReply failure_reply_from_error(const ServiceError& error) {
    return HelperReply{HelperReply::Failed{protocol::failure_from_service_error(error)}};
}

Task<std::expected<void, ServiceError>> send_reply_record(records::HelperSocket& socket,
                                                          std::span<const std::uint8_t> bytes) {
    co_return co_await records::send_helper_record(socket, bytes);
}

Task<ReplyOutcome> send_helper_reply(HelperReply reply, records::HelperSocket& socket) {
    if (const auto* failed = std::get_if<HelperReply::Failed>(&reply.kind)) {
        KLOG_WARN(kLogTarget, "Home helper request failed", field("kind", protocol::debug_form(failed->failure.kind())),
                  field("reason", failed->failure.message()));
    }
    auto encoded = protocol::encode_helper_reply(reply);
    if (!encoded) {
        KLOG_ERROR(kLogTarget, "Home helper response encoding failed",
                   field("error", errors::to_string(encoded.error())));
        co_return ReplyOutcome::EndSession;
    }
    // The send gets only a view of the bytes; encoded lives in this coroutine's frame and so
    // outlasts the wait.
    auto sent = co_await send_reply_record(socket, encoded->bytes());
    if (!sent) {
        KLOG_WARN(kLogTarget, "Home helper response delivery failed", field("error", errors::to_string(sent.error())));
        co_return ReplyOutcome::EndSession;
    }
    co_return ReplyOutcome::Continue;
}

Task<ReplyOutcome> reply_invalid_state(records::HelperSocket& socket) {
    co_await send_helper_reply(new_failed_reply(HelperFailureKind::InvalidRequest, kInvalidStateText), socket);
    co_return ReplyOutcome::EndSession;
}

Task<std::expected<std::size_t, ServiceError>> receive_caller_record(records::HelperSocket& socket,
                                                                     std::span<std::uint8_t> buffer) {
    // Offering a slot makes a lone descriptor arrive as one, so it gets the specific error; with a
    // null slot the record would be reported as over the size limit.
    platform::io::OwnedFd arrived;
    auto received = co_await records::receive_helper_record(socket, buffer, &arrived);
    // `arrived` closes when this returns.
    if (received && arrived) co_return errors::protocol_error(std::string(records::kUnexpectedDescriptorsText));
    co_return received;
}

Task<std::expected<std::size_t, ServiceError>> await_caller_close(records::HelperSocket& socket) {
    // The buffer belongs to this coroutine's frame, so it lives as long as the receive that writes
    // to it.
    std::vector<std::uint8_t> buffer(protocol::kMaxHelperMessageBytes);
    co_return co_await receive_caller_record(socket, buffer);
}

Task<void> refuse_connection(records::HelperSocket& socket, HelperFailureKind kind, std::string text,
                             platform::runtime::Clock& clock) {
    const HelperReply reply = new_failed_reply_owned(kind, std::move(text));
    if (auto encoded = protocol::encode_helper_reply(reply)) {
        static_cast<void>(co_await send_reply_record(socket, encoded->bytes()));
    }
    // Queues the end of the stream behind the refusal, so the caller reads the reply and then 0.
    // Done before the send, it would make the send fail.
    static_cast<void>(::shutdown(socket.native_handle(), SHUT_WR));
    // A single receive decides: a request the caller had already queued ends the wait at once, and
    // otherwise a close or kRefusalGrace does.
    static_cast<void>(co_await platform::runtime::timeout(clock, kRefusalGrace, await_caller_close(socket)));
    records::discard_unread_records(socket);
}

}  // namespace korvane::mesh_vpn::home_helper::server
