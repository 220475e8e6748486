#include "tcpip/ip_wire/wire_error.hpp"

namespace korvane::tcpip::ip_wire {

std::string_view Error::message() const {
    return "wire::Error";
}

std::ostream& operator<<(std::ostream& os, Error error) {
    return os << error.message();
}

}  // namespace korvane::tcpip::ip_wire
