#include "tcpip/socket/tcp/delivery/tcp_delivery_error.hpp"

namespace korvane::tcpip::socket::tcp::delivery {

std::string_view debug_name(TcpDeliveryError error) {
    switch (error) {
        case TcpDeliveryError::Capacity: return "Capacity";
        case TcpDeliveryError::StaleGroup: return "StaleGroup";
        case TcpDeliveryError::Sequence: return "Sequence";
        case TcpDeliveryError::Accounting: return "Accounting";
    }
    return "Accounting";
}

std::string_view message(TcpDeliveryError error) {
    switch (error) {
        case TcpDeliveryError::Capacity: return "delivery table or record ring is full";
        case TcpDeliveryError::StaleGroup: return "delivery group handle is stale";
        case TcpDeliveryError::Sequence: return "delivery times or sequence numbers out of order";
        case TcpDeliveryError::Accounting: return "delivery counter out of range";
    }
    return "delivery counter out of range";
}

std::ostream& operator<<(std::ostream& os, TcpDeliveryError error) {
    return os << debug_name(error);
}

}  // namespace korvane::tcpip::socket::tcp::delivery
