// Why one pass of an identity's route announcement confirmed it on no
// relay: the identity is not registered, its registration changed while a
// relay authenticated it, or a relay refused (the last refusal met).
#pragma once

#include <cstdint>
#include <string>

namespace korvane::corvat::network::announce {

struct AnnouncementError {
    enum class Kind : std::uint8_t {
        NotRegistered,    // "identity is not registered"
        IdentityChanged,  // "identity changed during relay authentication"
        RelayRefused,     // "relay {relay} did not confirm identity route: {detail}"
    };
    Kind kind = Kind::NotRegistered;
    std::string relay{};
    std::string detail{};

    std::string message() const;
    std::string debug_form() const;
    friend bool operator==(const AnnouncementError&, const AnnouncementError&) = default;
};

}  // namespace korvane::corvat::network::announce
