#include "mesh_vpn/gateway/tcp/tcp_copy.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::gateway::tcp {

namespace {

namespace runtime = platform::runtime;
using runtime::Task;
using Socket = asio::ip::tcp::socket;

// Client to destination: the stack stream's bytes written to the host
// socket; at the stream's end the host socket's write half is shut down.
Task<TcpCopyResult> copy_to_destination(tcpip::tcp::StackTcpStream& stream, Socket& socket) {
    std::vector<std::uint8_t> buffer(kTcpCopyBuffer);
    for (;;) {
        const std::size_t read = co_await stream.read(buffer);
        if (read == 0) break;
        std::error_code error;
        co_await asio::async_write(socket, asio::buffer(buffer.data(), read),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return std::unexpected(error.message());
    }
    std::error_code error;
    socket.shutdown(asio::socket_base::shutdown_send, error);
    if (error) co_return std::unexpected(error.message());
    co_return TcpCopyResult{};
}

// Destination to client: the host socket's bytes written into the stack
// stream; at the socket's end the stream's write half is shut down and the
// direction waits until that shutdown has completed (at most 10 seconds).
Task<TcpCopyResult> copy_to_client(Socket& socket, tcpip::tcp::StackTcpStream& stream, runtime::Clock& clock) {
    std::vector<std::uint8_t> buffer(kTcpCopyBuffer);
    for (;;) {
        std::error_code error;
        const std::size_t read =
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) break;
        if (error) co_return std::unexpected(error.message());
        std::size_t written = 0;
        while (written < read) {
            auto taken = co_await stream.write(std::span<const std::uint8_t>(buffer.data() + written, read - written));
            if (!taken) co_return std::unexpected(std::string(taken.error().message()));
            written += *taken;
        }
    }
    auto shutdown = stream.shutdown();
    (void)co_await runtime::timeout(clock, kStackShutdownLimit, std::move(shutdown));
    co_return TcpCopyResult{};
}

}  // namespace

TcpTwoWayCopy::TcpTwoWayCopy() : state_(std::make_shared<State>()) {}

void TcpTwoWayCopy::State::finish(std::size_t i, TcpCopyResult result) {
    ended[i] = true;
    --running;
    if (result) {
        ++done;
    } else if (!failure) {
        failure = std::move(result.error());
    }
    changed.notify_one();
}

void TcpTwoWayCopy::start_direction(std::size_t index, const asio::any_io_executor& executor,
                                    Task<TcpCopyResult> direction) {
    auto state = state_;
    asio::co_spawn(executor, std::move(direction),
                   asio::bind_cancellation_slot(
                       state->signals[index].slot(), [state, index](std::exception_ptr failure, TcpCopyResult result) {
                           state->finish(index, failure ? TcpCopyResult(std::unexpected(std::string("copy stopped")))
                                                        : std::move(result));
                       }));
}

void TcpTwoWayCopy::start(const asio::any_io_executor& executor, tcpip::tcp::StackTcpStream& stream, Socket& socket,
                          runtime::Clock& clock) {
    start_direction(0, executor, copy_to_destination(stream, socket));
    start_direction(1, executor, copy_to_client(socket, stream, clock));
}

Task<TcpCopyResult> TcpTwoWayCopy::finished() {
    for (;;) {
        if (state_->failure) co_return std::unexpected(*state_->failure);
        if (state_->done == 2) co_return TcpCopyResult{};
        co_await state_->changed.notified();
    }
}

Task<void> TcpTwoWayCopy::stop() {
    for (std::size_t i = 0; i < 2; ++i)
        if (!state_->ended[i]) state_->signals[i].emit(asio::cancellation_type::terminal);
    while (state_->running > 0)
        co_await state_->changed.notified();
}

}  // namespace korvane::mesh_vpn::gateway::tcp
