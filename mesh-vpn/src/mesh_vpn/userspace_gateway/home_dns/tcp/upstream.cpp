#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using Frame = std::vector<std::uint8_t>;
using ReplyResult = std::variant<Frame, HomeDnsUpstreamEnd, ServiceError>;

ServiceError protocol_error(std::string_view text) {
    return ServiceError{ServiceError::Protocol{std::string(text)}};
}

rt::Task<std::expected<std::size_t, IoError>> wait_for_data(HomeDnsReadBuffer& reader) {
    std::expected<std::span<const std::uint8_t>, IoError> held = co_await reader.fill();
    if (!held) co_return std::unexpected(std::move(held.error()));
    co_return held->size();
}

rt::Task<std::expected<std::size_t, IoError>> read_at_most(HomeDnsReadBuffer& reader, std::span<std::uint8_t> into) {
    co_return co_await reader.read_some(into);
}

rt::Task<std::expected<std::monostate, IoError>> read_exactly(HomeDnsReadBuffer& reader, std::span<std::uint8_t> into) {
    std::expected<void, IoError> done = co_await reader.read_exact(into);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::monostate{};
}

bool ended_stream(const ServiceError& error) {
    const auto* io = std::get_if<ServiceError::Io>(&error.kind);
    return io && is_home_dns_stream_end(io->error);
}

// Whether a step may be taken without its authorized wait: the token,
// then the authorization, as the step's first look would see them.
bool may_step_at_once(const HomeAuthorization& authorization, const rt::CancellationToken& cancel) {
    return !cancel.is_cancelled() && admission::home_authorization::check_home_authorization_current(authorization);
}

// The prefix when both of its bytes can be had without waiting; the end of
// the stream or a read error when that is what the stream gives at once.
// None leaves the buffer as it was or with one byte, for the waiting read.
std::optional<std::variant<std::array<std::uint8_t, 2>, ReplyResult>> prefix_at_once(HomeDnsReadBuffer& reader) {
    std::optional<std::expected<std::span<const std::uint8_t>, IoError>> held = reader.try_fill();
    if (!held) return std::nullopt;
    if (!*held) return ReplyResult{ServiceError{ServiceError::Io{std::move(held->error())}}};
    if ((*held)->empty()) return ReplyResult{HomeDnsUpstreamEnd{}};
    if ((*held)->size() < 2) return std::nullopt;
    std::array<std::uint8_t, 2> prefix{(**held)[0], (**held)[1]};
    reader.consume(2);
    return prefix;
}

// Fills `into` from the front with what arrives without waiting: the
// buffered bytes first, then the stream. Gives how much is still missing;
// the end of the stream or an error leaves the rest to the waiting read,
// which meets them again.
std::span<std::uint8_t> fill_at_once(HomeDnsReadBuffer& reader, std::span<std::uint8_t> into) {
    const std::span<const std::uint8_t> buffered = reader.buffered();
    const std::size_t from_buffer = std::min(buffered.size(), into.size());
    std::memcpy(into.data(), buffered.data(), from_buffer);
    reader.consume(from_buffer);
    into = into.subspan(from_buffer);
    while (!into.empty()) {
        std::optional<std::expected<std::size_t, IoError>> got = reader.stream()->try_read_some(into);
        if (!got || !*got || **got == 0) break;
        into = into.subspan(**got);
    }
    return into;
}

// One reply: a frame, the end of the stream or the read's error. What has
// arrived already is read without the authorized waits (after the same
// first look at the token and the authorization); only a read that would
// wait goes through them, with its own deadline.
rt::Task<ReplyResult> read_reply(const HomeAuthorization& authorization, const rt::CancellationToken& cancel,
                                 HomeDnsReadBuffer& reader) {
    std::array<std::uint8_t, 2> prefix{};
    bool prefixed = false;
    if (may_step_at_once(authorization, cancel)) {
        auto ready = prefix_at_once(reader);
        if (ready && std::holds_alternative<ReplyResult>(*ready)) co_return std::move(std::get<ReplyResult>(*ready));
        if (ready) {
            prefix = std::get<0>(*ready);
            prefixed = true;
        }
    }
    if (!prefixed) {
        auto wait = wait_for_data(reader);
        auto waited = co_await run_home_dns_query<std::size_t>(authorization, cancel, std::move(wait),
                                                               kHomeDnsUpstreamSilenceLimit);
        if (!waited) co_return std::move(waited.error());
        if (*waited == 0) co_return HomeDnsUpstreamEnd{};

        auto first = read_at_most(reader, std::span(prefix).first(1));
        auto got = co_await run_home_dns_query<std::size_t>(authorization, cancel, std::move(first));
        if (!got) co_return std::move(got.error());
        if (*got == 0) co_return HomeDnsUpstreamEnd{};

        auto second = read_exactly(reader, std::span(prefix).subspan(1));
        auto completed = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(second));
        if (!completed) {
            if (ended_stream(completed.error())) co_return protocol_error(kHomeDnsPrefixIncompleteText);
            co_return std::move(completed.error());
        }
    }

    const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
    if (length == 0) co_return protocol_error(kHomeDnsFrameLengthInvalidText);
    Frame frame(length, 0);
    std::span<std::uint8_t> missing(frame);
    if (may_step_at_once(authorization, cancel)) missing = fill_at_once(reader, missing);
    if (!missing.empty()) {
        auto body = read_exactly(reader, missing);
        auto read = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(body));
        if (!read) co_return std::move(read.error());
    }
    co_return std::move(frame);
}

// The reader's frames, one per permit; the caller runs them as one flow
// under the authorization. Ends with a value whenever the reader stops.
rt::Task<std::expected<std::monostate, ServiceError>> read_replies(HomeAuthorization authorization,
                                                                   std::uint64_t generation, HomeDnsReadBuffer reader,
                                                                   rt::CancellationToken cancel,
                                                                   std::shared_ptr<rt::Semaphore> read_admission,
                                                                   rt::mpsc::Sender<HomeDnsUpstreamReply> replies,
                                                                   std::shared_ptr<rt::Notify> continue_signal) {
    const std::expected<std::monostate, ServiceError> stopped = std::monostate{};
    for (;;) {
        // Each step that can be taken at once is, after the same first look
        // its authorized wait would take; the wait only when it must.
        bool admitted_at_once = false;
        if (may_step_at_once(authorization, cancel)) {
            std::expected<rt::SemaphorePermit, rt::TryAcquireError> permit = read_admission->try_acquire();
            if (permit) {
                permit->forget();
                admitted_at_once = true;
            }
        }
        if (!admitted_at_once) {
            // Parked on the semaphore beside the token: no acquiring task.
            std::optional<std::expected<rt::SemaphorePermit, rt::AcquireError>> permit;
            auto admitting = wait_home_dns_source(authorization, cancel, read_admission->permit_source(&permit));
            const std::expected<void, ServiceError> admitted = co_await std::move(admitting);
            // A closed admission ends the reader as a failed one does.
            if (!admitted || !permit || !*permit) co_return stopped;
            // Consumed: each frame needs a new permit from the resolver.
            (*permit)->forget();
        }

        ReplyResult result = co_await read_reply(authorization, cancel, reader);
        const bool last = !std::holds_alternative<Frame>(result);
        HomeDnsUpstreamReply reply{generation, std::move(result)};
        bool delivered_at_once = false;
        if (may_step_at_once(authorization, cancel)) {
            std::expected<rt::mpsc::Permit<HomeDnsUpstreamReply>, rt::TrySendError<std::monostate>> slot =
                replies.try_reserve();
            if (slot) {
                if (!std::move(*slot).send(std::move(reply))) co_return stopped;
                delivered_at_once = true;
            } else if (slot.error().kind == rt::TrySendError<std::monostate>::Kind::closed) {
                co_return stopped;
            }
        }
        if (!delivered_at_once) {
            auto send = send_home_dns_item(authorization, cancel, replies, std::move(reply),
                                           "Home DNS upstream response receiver closed");
            const std::expected<void, ServiceError> delivered = co_await std::move(send);
            if (!delivered) co_return stopped;
        }
        if (last) co_return stopped;

        // A signal the loop has given already is taken without the wait,
        // after the wait's first look.
        const bool continued_at_once = may_step_at_once(authorization, cancel) && continue_signal->try_notified();
        if (continued_at_once) continue;
        auto next = wait_home_dns_source(authorization, cancel, continue_signal->notified_source());
        const std::expected<void, ServiceError> continued = co_await std::move(next);
        if (!continued) co_return stopped;
    }
}

}  // namespace

rt::Task<void> run_home_dns_upstream_reader(HomeAuthorization authorization, std::uint64_t generation,
                                            HomeDnsReadBuffer reader, rt::CancellationToken cancel,
                                            std::shared_ptr<rt::Semaphore> read_admission,
                                            rt::mpsc::Sender<HomeDnsUpstreamReply> replies,
                                            std::shared_ptr<rt::Notify> continue_signal) {
    // One run for the reader's whole life: each wait inside it is a step of
    // this run and takes no watch of its own. How the reader stopped is not
    // reported (the loop learns it from the replies).
    auto reading = read_replies(authorization, generation, std::move(reader), std::move(cancel),
                                std::move(read_admission), std::move(replies), std::move(continue_signal));
    (void)co_await admission::home_authorization::run_home_flow_authorized(authorization, std::move(reading));
}

rt::Task<std::expected<void, ServiceError>> send_home_dns_tcp_answer(const HomeAuthorization& authorization,
                                                                     const rt::CancellationToken& cancel,
                                                                     rt::mpsc::Sender<HomeDnsTcpAnswer>& answers,
                                                                     HomeDnsTcpAnswer record) {
    return send_home_dns_item(authorization, cancel, answers, std::move(record), kHomeDnsResponseConsumerClosedText);
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
