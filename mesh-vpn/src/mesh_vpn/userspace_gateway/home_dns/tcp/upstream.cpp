#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"

#include <array>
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

rt::Task<std::expected<std::monostate, ServiceError>> take_permit(rt::Semaphore& admission) {
    std::expected<rt::SemaphorePermit, rt::AcquireError> permit = co_await admission.acquire();
    if (!permit)
        co_return std::unexpected(ServiceError{ServiceError::State{"Home DNS upstream read admission closed"}});
    // Consumed: each frame needs a new permit from the resolver.
    permit->forget();
    co_return std::monostate{};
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

// One reply: a frame, the end of the stream or the read's error.
rt::Task<ReplyResult> read_reply(const HomeAuthorization& authorization, const rt::CancellationToken& cancel,
                                 HomeDnsReadBuffer& reader) {
    auto wait = wait_for_data(reader);
    auto waited =
        co_await run_home_dns_query<std::size_t>(authorization, cancel, std::move(wait), kHomeDnsUpstreamSilenceLimit);
    if (!waited) co_return std::move(waited.error());
    if (*waited == 0) co_return HomeDnsUpstreamEnd{};

    std::array<std::uint8_t, 2> prefix{};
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

    const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
    if (length == 0) co_return protocol_error(kHomeDnsFrameLengthInvalidText);
    Frame frame(length, 0);
    auto body = read_exactly(reader, frame);
    auto read = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(body));
    if (!read) co_return std::move(read.error());
    co_return std::move(frame);
}

rt::Task<std::expected<std::monostate, ServiceError>> deliver(rt::mpsc::Sender<HomeDnsUpstreamReply>& replies,
                                                              HomeDnsUpstreamReply reply) {
    auto send = replies.send(std::move(reply));
    auto sent = co_await std::move(send);
    if (!sent)
        co_return std::unexpected(ServiceError{ServiceError::State{"Home DNS upstream response receiver closed"}});
    co_return std::monostate{};
}

rt::Task<std::expected<std::monostate, ServiceError>> wait_continue(rt::Notify& signal) {
    co_await signal.notified();
    co_return std::monostate{};
}

rt::Task<std::expected<std::monostate, ServiceError>> place_answer(rt::mpsc::Sender<HomeDnsTcpAnswer>& answers,
                                                                   HomeDnsTcpAnswer record) {
    auto send = answers.send(std::move(record));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(ServiceError{ServiceError::State{"Home DNS response consumer closed"}});
    co_return std::monostate{};
}

}  // namespace

rt::Task<void> run_home_dns_upstream_reader(HomeAuthorization authorization, std::uint64_t generation,
                                            HomeDnsReadBuffer reader, rt::CancellationToken cancel,
                                            std::shared_ptr<rt::Semaphore> read_admission,
                                            rt::mpsc::Sender<HomeDnsUpstreamReply> replies,
                                            std::shared_ptr<rt::Notify> continue_signal) {
    for (;;) {
        auto permit = take_permit(*read_admission);
        auto admitted = co_await run_home_dns_wait<std::monostate>(authorization, cancel, std::move(permit));
        if (!admitted) co_return;

        ReplyResult result = co_await read_reply(authorization, cancel, reader);
        const bool last = !std::holds_alternative<Frame>(result);
        auto send = deliver(replies, HomeDnsUpstreamReply{generation, std::move(result)});
        auto delivered = co_await run_home_dns_wait<std::monostate>(authorization, cancel, std::move(send));
        if (last || !delivered) co_return;

        auto next = wait_continue(*continue_signal);
        auto continued = co_await run_home_dns_wait<std::monostate>(authorization, cancel, std::move(next));
        if (!continued) co_return;
    }
}

rt::Task<std::expected<void, ServiceError>> send_home_dns_tcp_answer(const HomeAuthorization& authorization,
                                                                     const rt::CancellationToken& cancel,
                                                                     rt::mpsc::Sender<HomeDnsTcpAnswer>& answers,
                                                                     HomeDnsTcpAnswer record) {
    auto place = place_answer(answers, std::move(record));
    auto placed = co_await run_home_dns_wait<std::monostate>(authorization, cancel, std::move(place));
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return std::expected<void, ServiceError>{};
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
