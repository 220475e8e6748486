/*
 * Adapts a QUIC connection to the channel binding code, which asks it for the negotiated protocol
 * and for exported TLS keying material; the free function wraps the connection in a temporary
 * adapter for one computation.
 */
#include "relay/api/connection_binding.hpp"

namespace korvane::relay::api {

std::optional<std::string> ConnectionBindingSource::negotiated_alpn() const {
    const auto handshake = connection_.connection_handshake_data();
    if (!handshake || !handshake->protocol) return std::nullopt;
    return std::string(handshake->protocol->begin(), handshake->protocol->end());
}

bool ConnectionBindingSource::export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                     std::span<std::uint8_t> out) const {
    const std::span label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    // The cause of a failed export is dropped here; the caller learns just that it failed.
    return connection_.export_connection_keying_material(out, label_bytes, context).has_value();
}

std::expected<ChannelBinding, ChannelBindingError> channel_exporter_binding(
    const quic::driver::QuicConnectionHandle& connection) {
    return channel_exporter_binding(ConnectionBindingSource(connection));
}

}  // namespace korvane::relay::api
