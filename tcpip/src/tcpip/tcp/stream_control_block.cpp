#include "tcpip/tcp/stream_control_block.hpp"

#include <thread>

namespace korvane::tcpip::tcp {

std::string_view half_state_name(HalfState state) {
    switch (state) {
        case HalfState::Open: return "open";
        case HalfState::AbortRequested: return "abort requested";
        case HalfState::CloseRequested: return "close requested";
        case HalfState::Closing: return "closing";
        case HalfState::Closed: return "closed";
    }
    return "closed";
}

void SpinLock::relax() {
    std::this_thread::yield();
}

void StreamControlBlock::end_connection(Waker& woken_reader, Waker& woken_writer) {
    read_half = HalfState::Closed;
    write_half = HalfState::Closed;
    woken_reader = std::exchange(reader, nullptr);
    woken_writer = std::exchange(writer, nullptr);
}

Waker replace_waker(Waker& slot, Waker fresh) {
    Waker old = std::exchange(slot, std::move(fresh));
    return old;
}

}  // namespace korvane::tcpip::tcp
