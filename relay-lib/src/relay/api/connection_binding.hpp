// The channel binding of a live relay connection: what `channel_exporter_binding`
// needs of a QUIC connection's TLS session (its negotiated application
// protocol and its keying-material exporter), read through the connection
// handle. The client's channel handshake signs this value, and the check of
// the relay's answer recomputes it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quic/driver/connection_handle.hpp"
#include "relay/api/channel_binding.hpp"

namespace korvane::relay::api {

// A connection as a binding source; it keeps its own handle on the
// connection.
class ConnectionBindingSource final : public ChannelBindingSource {
public:
    explicit ConnectionBindingSource(quic::driver::QuicConnectionHandle connection)
        : connection_(std::move(connection)) {}
    // None before the handshake completed, or when the relay chose none.
    std::optional<std::string> negotiated_alpn() const override;
    bool export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                std::span<std::uint8_t> out) const override;

private:
    quic::driver::QuicConnectionHandle connection_;
};

// The binding of `connection`: SessionProtocolNotNegotiated unless it
// negotiated one of the four session protocols, Exporter when its TLS
// session cannot export.
std::expected<ChannelBinding, ChannelBindingError> channel_exporter_binding(
    const quic::driver::QuicConnectionHandle& connection);

}  // namespace korvane::relay::api
