#include "tcpip/tcp/packet_input/tcp_admission.hpp"

#include "platform/logging/logger.hpp"

#include <limits>

namespace korvane::tcpip::tcp::packet_input {

namespace logging = platform::logging;

std::string_view debug_name(TcpAdmissionQueue queue) {
    switch (queue) {
        case TcpAdmissionQueue::Listener: return "Listener";
        case TcpAdmissionQueue::SocketCreation: return "SocketCreation";
        case TcpAdmissionQueue::SocketLifetime: return "SocketLifetime";
        case TcpAdmissionQueue::SharedLeaseCapacity: return "SharedLeaseCapacity";
        case TcpAdmissionQueue::SharedElasticCapacity: return "SharedElasticCapacity";
    }
    return "Unknown";
}

void note_syn_refused(std::uint64_t& counter, TcpAdmissionQueue queue, std::uint64_t capacity) {
    if (counter == 0) {
        KLOG_WARN(kPacketInputTarget, kAdmissionExhausted, logging::field("admission_queue", queue),
                  logging::field("capacity", capacity));
    }
    if (counter != std::numeric_limits<std::uint64_t>::max()) {
        ++counter;
    }
}

void note_admission_restored(std::uint64_t& counter) {
    if (counter != 0) {
        KLOG_WARN(kPacketInputTarget, kAdmissionRestored, logging::field("refused_syns", counter));
    }
    counter = 0;
}

}  // namespace korvane::tcpip::tcp::packet_input
