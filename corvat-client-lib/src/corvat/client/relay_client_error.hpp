// The relay client's operation error, returned to the VPN service from its
// sends, pings and session operations, and the engine profile that some
// operations are unavailable under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::corvat::client {

// Which engine profile the relay client runs with.
enum class EngineProfile : std::uint8_t { Messaging = 0, LiveOnly = 1 };

std::string_view to_string(EngineProfile profile);
std::string_view debug_form(EngineProfile profile);

struct RelayClientError {
    struct IdentityNotRegistered {};
    struct NoRelayConnection {};
    struct InvalidKey {
        std::string text;
    };
    struct Encryption {
        std::string text;
    };
    struct BlockBuild {
        std::string text;
    };
    struct NoAuthenticatedCircuit {};
    struct CircuitSendFailed {};
    // A fixed text: points at static storage.
    struct StreamFrame {
        std::string_view text;
    };
    struct LiveSession {
        std::string text;
    };
    struct RelayPing {
        std::string text;
    };
    struct ProfileUnavailable {
        EngineProfile profile;
    };

    using Kind = std::variant<IdentityNotRegistered, NoRelayConnection, InvalidKey, Encryption, BlockBuild,
                              NoAuthenticatedCircuit, CircuitSendFailed, StreamFrame, LiveSession, RelayPing,
                              ProfileUnavailable>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

std::string to_string(const RelayClientError& error);
std::string debug_form(const RelayClientError& error);

}  // namespace korvane::corvat::client
