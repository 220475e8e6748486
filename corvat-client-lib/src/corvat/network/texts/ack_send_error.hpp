// Why an acknowledgement of a received message could not be sent: the
// sender of the message already has as many acknowledgements in flight as
// it may, every send or route-wait place is taken, or the acknowledgement
// could not be encrypted for the sender.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvane::corvat::network::texts {

struct AckSendError {
    enum class Kind : std::uint8_t { SenderLimit, SendCapacity, RouteWaitCapacity, Encryption };

    Kind kind;
    std::string cause;  // only for Encryption

    static AckSendError encryption(std::string cause) { return {Kind::Encryption, std::move(cause)}; }
    friend bool operator==(const AckSendError&, const AckSendError&) = default;
};

std::string to_string(const AckSendError& error);
std::string debug_form(const AckSendError& error);

}  // namespace korvane::corvat::network::texts
