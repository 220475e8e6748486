// SYN admission's bookkeeping for the packet input: the five limits a new
// connection must pass, the one refusal counter they share and its two
// WARN events (the first refusal of a run names the limit; the next
// admitted SYN reports how many were refused meanwhile), and the
// non-waiting reservation of an admission queue's place. Refusals cost no
// allocation and never wait.
#pragma once

#include "tcpip/stack_error/stack_io_error.hpp"

#include "platform/runtime/mpsc.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::tcpip::tcp::packet_input {

using stack_error::StackIoError;

inline constexpr std::string_view kPacketInputTarget = "netstack_tarnip::tcp::packet_input";
inline constexpr std::string_view kAdmissionExhausted = "TCP admission capacity exhausted; new SYN refused";
inline constexpr std::string_view kAdmissionRestored = "TCP admission capacity restored";
inline constexpr std::string_view kAdmissionReceiverClosed = "TCP admission receiver closed";
inline constexpr std::string_view kSocketAdmissionClosed = "TCP socket admission closed";

// The limit that refused a SYN.
enum class TcpAdmissionQueue : std::uint8_t {
    // The accept queue has no free place.
    Listener = 0,
    // The socket-creation queue has no free place.
    SocketCreation = 1,
    // No socket-limit permit.
    SocketLifetime = 2,
    // The pool lease holds its most sockets.
    SharedLeaseCapacity = 3,
    // The pool's elastic capacity is used up.
    SharedElasticCapacity = 4,
};

// `Listener`, `SocketCreation`, ...
std::string_view debug_name(TcpAdmissionQueue queue);

// The first refusal since the counter was last 0 logs the exhausted WARN
// with `admission_queue` and `capacity`; every refusal counts, saturating.
void note_syn_refused(std::uint64_t& counter, TcpAdmissionQueue queue, std::uint64_t capacity);
// After refusals, the restored WARN with `refused_syns`; the counter
// reopens at 0.
void note_admission_restored(std::uint64_t& counter);

// One place of an admission queue without waiting: the place; none after
// counting a refusal when the queue is full; "TCP admission receiver
// closed" (broken pipe) when its receiver is gone.
template <class T>
std::expected<std::optional<platform::runtime::mpsc::Permit<T>>, StackIoError> reserve_admission_slot(
    platform::runtime::mpsc::Sender<T>& sender, TcpAdmissionQueue queue, std::uint64_t& counter) {
    auto place = sender.try_reserve();
    if (place) {
        return std::optional(std::move(*place));
    }
    if (place.error().kind == platform::runtime::TrySendKind::closed) {
        return std::unexpected(StackIoError::broken_pipe(std::string(kAdmissionReceiverClosed)));
    }
    note_syn_refused(counter, queue, sender.capacity());
    return std::nullopt;
}

}  // namespace korvane::tcpip::tcp::packet_input

template <>
struct fmt::formatter<korvane::tcpip::tcp::packet_input::TcpAdmissionQueue> : fmt::formatter<std::string_view> {
    auto format(korvane::tcpip::tcp::packet_input::TcpAdmissionQueue queue, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::tcp::packet_input::debug_name(queue), ctx);
    }
};
