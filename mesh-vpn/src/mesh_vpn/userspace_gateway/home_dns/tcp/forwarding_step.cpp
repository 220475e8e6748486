/*
 * Writes one length-prefixed DNS message, trying first to hand it to the stream without waiting.
 * What the stream does not take at once goes through `run_home_dns_query`, which adds the
 * deadline, the cancellation token and the authorization. The direct path checks token and
 * authorization itself and, when either has ended, leaves it to the waiting step to report how.
 * Prefix, body and flush go strictly in that order, each with only its remaining bytes.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"

#include <algorithm>
#include <array>

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace rt = platform::runtime;

ServiceError home_dns_cancelled_error() {
    return ServiceError{ServiceError::State{std::string(kHomeDnsCancelledText)}};
}

ServiceError home_dns_resolver_timeout() {
    return ServiceError{ServiceError::ConnectionTimeout{std::string(kHomeDnsResolverSubject)}};
}

namespace {

// The steps return a value; a void one stands in for nothing.
rt::Task<std::expected<std::monostate, IoError>> write_step(HomeDnsReadBuffer& writer,
                                                            std::span<const std::uint8_t> bytes) {
    // `writer` and `bytes` are borrowed, so whoever starts this step keeps both alive until it
    // ends.
    std::expected<void, IoError> written = co_await writer.write_all(bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::monostate{};
}

rt::Task<std::expected<std::monostate, IoError>> flush_step(HomeDnsReadBuffer& writer) {
    std::expected<void, IoError> flushed = co_await writer.flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return std::monostate{};
}

// One write step: what the stream takes at once, when the step's first
// look (the token, then the authorization) lets it go; the rest, if any,
// through the forwarding step. The same outcome as the step's first poll.
rt::Task<std::expected<std::monostate, ServiceError>> write_bytes(HomeDnsReadBuffer& writer,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  const HomeAuthorization& authorization,
                                                                  const rt::CancellationToken& cancel) {
    // When this look fails, no byte is written here and the step below produces the matching
    // error.
    if (!cancel.is_cancelled() && admission::home_authorization::check_home_authorization_current(authorization)) {
        while (!bytes.empty()) {
            std::optional<std::expected<std::size_t, IoError>> taken = writer.stream()->try_write_some(bytes);
            // Taking 0 bytes is not judged here: the waiting step tries again, and `write_all`
            // turns a repeated 0 into a broken pipe.
            if (!taken || (*taken && **taken == 0)) break;
            if (!*taken) co_return std::unexpected(ServiceError{ServiceError::Io{std::move(taken->error())}});
            bytes = bytes.subspan(**taken);
        }
        if (bytes.empty()) co_return std::monostate{};
    }
    // Only what is left is passed on, so no byte is sent twice. The time limit counts from this
    // step, not from the attempts above.
    auto write = write_step(writer, bytes);
    co_return co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(write));
}

}  // namespace

rt::Task<std::expected<void, ServiceError>> write_strict_home_dns_tcp_frame(HomeDnsReadBuffer& writer,
                                                                            std::span<const std::uint8_t> message,
                                                                            const HomeAuthorization& authorization,
                                                                            const rt::CancellationToken& cancel) {
    // Checked before any byte leaves. 65,535 is the most two bytes can express; 65,536 would be
    // announced as length 0.
    if (message.size() > kHomeDnsLargestFrame)
        co_return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kHomeDnsFrameTooLargeText)}});
    // High byte first: 300 bytes become 0x01, 0x2C. The array lives in this coroutine's frame, so
    // the span over it holds across the waits below.
    const std::array<std::uint8_t, 2> prefix_bytes{static_cast<std::uint8_t>(message.size() >> 8),
                                                   static_cast<std::uint8_t>(message.size() & 0xFF)};
    std::span<const std::uint8_t> prefix(prefix_bytes);
    // What the stream takes of both at once goes in one write, after the
    // first write's first look; the rest as the two writes, each its own
    // step.
    if (!cancel.is_cancelled() && admission::home_authorization::check_home_authorization_current(authorization)) {
        std::optional<std::expected<std::size_t, IoError>> taken = writer.stream()->try_write_both(prefix, message);
        if (taken && !*taken) co_return std::unexpected(ServiceError{ServiceError::Io{std::move(taken->error())}});
        if (taken) {
            // Splits the joint count. With a 100-byte message, 52 taken clears the prefix and
            // leaves 50 bytes of message; 1 taken leaves one prefix byte and the whole message.
            const std::size_t of_prefix = std::min(**taken, prefix.size());
            prefix = prefix.subspan(of_prefix);
            message = message.subspan(**taken - of_prefix);
        }
    }
    // A prefix still unfinished here means that no byte of the message has gone out, so it must be
    // completed first.
    if (!prefix.empty()) {
        auto write_prefix = write_bytes(writer, prefix, authorization, cancel);
        auto prefix_written = co_await std::move(write_prefix);
        if (!prefix_written) co_return std::unexpected(std::move(prefix_written.error()));
    }
    // Skipped for an empty message, whose frame is the prefix 0, 0 alone. If this step fails, the
    // peer already holds part of a frame, so another frame on the same stream would be misread.
    if (!message.empty()) {
        auto write_body = write_bytes(writer, message, authorization, cancel);
        auto body_written = co_await std::move(write_body);
        if (!body_written) co_return std::unexpected(std::move(body_written.error()));
    }
    // Skips the flush step only when it would succeed at once. A cancellation or ended
    // authorization still goes through the step and is reported, even though every byte was handed
    // over.
    if (writer.stream()->flushes_at_once() && !cancel.is_cancelled() &&
        admission::home_authorization::check_home_authorization_current(authorization))
        co_return std::expected<void, ServiceError>{};
    auto flush = flush_step(writer);
    auto flushed = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(flush));
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return std::expected<void, ServiceError>{};
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
