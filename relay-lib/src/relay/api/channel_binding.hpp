// The channel binding of a relay connection: 32 bytes of TLS keying material
// exported under the channel handshake's label, with the session protocol
// version the connection negotiated as context. Both ends compute it; a
// handshake naming another value was made for another connection.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::relay::api {

using ChannelBinding = std::array<std::uint8_t, 32>;

enum class ChannelBindingError : std::uint8_t { Exporter, SessionProtocolNotNegotiated };

// What the binding needs of a connection's TLS session.
class ChannelBindingSource {
public:
    virtual ~ChannelBindingSource() = default;
    virtual std::optional<std::string> negotiated_alpn() const = 0;
    // RFC 5705 / RFC 8446 exporter; false when the session cannot export.
    virtual bool export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                        std::span<std::uint8_t> out) const = 0;
};

// The session protocol version an application protocol stands for.
std::optional<std::uint8_t> session_protocol_version(std::string_view alpn);

std::expected<ChannelBinding, ChannelBindingError> export_channel_binding(const ChannelBindingSource& source,
                                                                          std::uint8_t version);

std::expected<ChannelBinding, ChannelBindingError> channel_exporter_binding(const ChannelBindingSource& source);

// A GnuTLS session after its handshake.
class GnutlsBindingSource final : public ChannelBindingSource {
public:
    explicit GnutlsBindingSource(gnutls_session_t session) : session_(session) {}
    std::optional<std::string> negotiated_alpn() const override;
    bool export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                std::span<std::uint8_t> out) const override;

private:
    gnutls_session_t session_;
};

}  // namespace korvane::relay::api
