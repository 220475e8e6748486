#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"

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
    std::expected<void, IoError> written = co_await writer.write_all(bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::monostate{};
}

rt::Task<std::expected<std::monostate, IoError>> flush_step(HomeDnsReadBuffer& writer) {
    std::expected<void, IoError> flushed = co_await writer.flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return std::monostate{};
}

}  // namespace

rt::Task<std::expected<void, ServiceError>> write_strict_home_dns_tcp_frame(HomeDnsReadBuffer& writer,
                                                                            std::span<const std::uint8_t> message,
                                                                            const HomeAuthorization& authorization,
                                                                            const rt::CancellationToken& cancel) {
    if (message.size() > kHomeDnsLargestFrame)
        co_return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kHomeDnsFrameTooLargeText)}});
    const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(message.size() >> 8),
                                             static_cast<std::uint8_t>(message.size() & 0xFF)};
    auto write_prefix = write_step(writer, prefix);
    auto prefix_written = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(write_prefix));
    if (!prefix_written) co_return std::unexpected(std::move(prefix_written.error()));
    if (!message.empty()) {
        auto write_body = write_step(writer, message);
        auto body_written = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(write_body));
        if (!body_written) co_return std::unexpected(std::move(body_written.error()));
    }
    auto flush = flush_step(writer);
    auto flushed = co_await run_home_dns_query<std::monostate>(authorization, cancel, std::move(flush));
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return std::expected<void, ServiceError>{};
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
