// Why an outgoing QUIC connection could not be started: what the endpoint's
// connect and the client TLS configuration hand back to the layer that asked
// for the connection, with its texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

namespace korvane::quic {

class QuicConnectError {
public:
    enum class Kind : std::uint8_t {
        EndpointStopping,
        CidsExhausted,
        InvalidServerName,
        InvalidRemoteAddress,
        NoDefaultClientConfig,
        UnsupportedVersion,
    };

    static QuicConnectError endpoint_stopping() { return QuicConnectError(Kind::EndpointStopping, {}); }
    static QuicConnectError cids_exhausted() { return QuicConnectError(Kind::CidsExhausted, {}); }
    static QuicConnectError invalid_server_name(std::string name) {
        return QuicConnectError(Kind::InvalidServerName, std::move(name));
    }
    // The address as text, e.g. "0.0.0.0:443".
    static QuicConnectError invalid_remote_address(std::string address) {
        return QuicConnectError(Kind::InvalidRemoteAddress, std::move(address));
    }
    static QuicConnectError no_default_client_config() { return QuicConnectError(Kind::NoDefaultClientConfig, {}); }
    static QuicConnectError unsupported_version() { return QuicConnectError(Kind::UnsupportedVersion, {}); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    std::string to_string() const;
    std::string debug_form() const;

    friend bool operator==(const QuicConnectError&, const QuicConnectError&) = default;

private:
    QuicConnectError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const QuicConnectError& error);

}  // namespace korvane::quic
