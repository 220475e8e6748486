// What the window does after an attempt to connect to a Home: ask for the
// Home's access password, go on with the connection, or show a notice.
// Used by the add-home and connect views.
#pragma once

#include "mesh_vpn/errors/service_error.hpp"

#include <optional>
#include <string>
#include <variant>

namespace korvane::mesh_vpn::admission {

// The host's answer when it did not refuse.
struct HostAnswerAccepted {
    std::string text;  // not used by the window
};
struct HostAnswerPasswordRequired {};
struct HostAnswerPairingRequired {};

using HomeConnectFailure =
    std::variant<errors::ServiceError, HostAnswerAccepted, HostAnswerPasswordRequired, HostAnswerPairingRequired>;

struct HomeConnectOutcome {
    // Show the access-password prompt for `home`, with an optional error text.
    struct AskPassword {
        std::string home;
        std::optional<std::string> message;
        friend bool operator==(const AskPassword&, const AskPassword&) = default;
    };
    // Go on with the Home text and the password used for the attempt.
    struct Continue {
        std::string home;
        std::optional<std::string> password;
        friend bool operator==(const Continue&, const Continue&) = default;
    };
    struct Notice {
        std::string title;
        std::string body;
        friend bool operator==(const Notice&, const Notice&) = default;
    };
    std::variant<AskPassword, Continue, Notice> kind;
    friend bool operator==(const HomeConnectOutcome&, const HomeConnectOutcome&) = default;
};

// The password prompt shown after too many wrong access passwords.
HomeConnectOutcome password_attempts_limited_message(std::string_view home);

// Chooses the window's next step for the outcome of a connect attempt to
// `home`, made with the access password `password` if one was sent.
HomeConnectOutcome home_refusal_text(HomeConnectFailure failure, std::string home, std::optional<std::string> password);

}  // namespace korvane::mesh_vpn::admission
