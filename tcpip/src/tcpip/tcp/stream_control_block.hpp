// What one accepted TCP connection shares between its stream (the
// application's side) and the socket driver (the socket's side): the bytes
// written and not yet granted to the socket, the bytes received and not yet
// read, the state of each half, one waker per direction and the
// connection's permits. Every access takes the block's short spin lock;
// holders never wait or call out while holding it, so wakers are taken out
// under the lock and called after it.
#pragma once

#include "tcpip/stack_buffers/ring_buffer.hpp"
#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"

#include "platform/runtime/semaphore.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace korvane::tcpip::tcp {

// The state of one half. The read half is never AbortRequested or Closing.
enum class HalfState : std::uint8_t {
    Open = 0,
    AbortRequested = 1,
    CloseRequested = 2,
    // The FIN is queued.
    Closing = 3,
    Closed = 4,
};

std::string_view half_state_name(HalfState state);

// Wakes one waiting task; empty when none waits.
using Waker = std::function<void()>;

// A lock for a few instructions: taken with compare-and-swap, released by a
// store.
class SpinLock {
public:
    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            while (locked_.load(std::memory_order_relaxed)) {
                relax();
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    static void relax();
    std::atomic<bool> locked_{false};
};

// What a connection holds while it lives: one unit of the stack's socket
// limit and, on a leased stack, one permit of the shared pool.
struct ConnectionPermits {
    std::optional<platform::runtime::SemaphorePermit> socket_limit;
    std::optional<socket_pool::TcpPoolPermit> pool;
};

struct StreamControlBlock {
    // `send_size`: the write buffer; `receive_size`: the read buffer.
    StreamControlBlock(std::size_t send_size, std::size_t receive_size, ConnectionPermits held = {})
        : write_buffer(send_size), read_buffer(receive_size), permits(std::move(held)) {}
    StreamControlBlock(const StreamControlBlock&) = delete;
    StreamControlBlock& operator=(const StreamControlBlock&) = delete;

    SpinLock lock;
    // Written by the application, not yet granted to the socket.
    stack_buffers::RingBuffer write_buffer;
    // Moved from the socket, not yet read by the application.
    stack_buffers::RingBuffer read_buffer;
    Waker writer;
    Waker reader;
    HalfState read_half = HalfState::Open;
    HalfState write_half = HalfState::Open;
    ConnectionPermits permits;

    // Both halves closed and both wakers taken out to be called after the
    // lock: the connection has ended. Call under the lock.
    void end_connection(Waker& woken_reader, Waker& woken_writer);
};

// Puts `fresh` in `slot` and gives back the waker it replaces, which the
// caller wakes once the lock is released, so a task waiting there is not
// lost (the task woken by mistake polls again).
Waker replace_waker(Waker& slot, Waker fresh);

// Calls a waker taken out under the lock; nothing when empty.
inline void wake(Waker& waker) {
    if (waker) {
        Waker taken = std::move(waker);
        waker = nullptr;
        taken();
    }
}

}  // namespace korvane::tcpip::tcp
