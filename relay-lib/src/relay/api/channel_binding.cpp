/*
 * Derives the binding in three steps that `channel_exporter_binding` chains: ask the session for
 * its negotiated protocol, map that to a version, and run the exporter with the version in its
 * context. The GnuTLS class supplies the two session calls.
 */
#include "relay/api/channel_binding.hpp"

#include "relay/crypto/domain_labels.hpp"
#include "relay/protocol/constants.hpp"

namespace korvane::relay::api {

std::optional<std::uint8_t> session_protocol_version(std::string_view alpn) {
    // Three protocol names share version 169, so they lead to the same exporter context.
    if (alpn == protocol::kSessionBatchAlpn || alpn == protocol::kSessionAlpn || alpn == protocol::kSessionAlpn169) {
        return 169;
    }
    if (alpn == protocol::kSessionAlpn168) {
        return 168;
    }
    return std::nullopt;
}

std::expected<ChannelBinding, ChannelBindingError> export_channel_binding(const ChannelBindingSource& source,
                                                                          std::uint8_t version) {
    // The version is the last context byte, 0xA9 for 169, so each version exports different
    // material.
    const std::array<std::uint8_t, 3> context{0x00, 0x01, version};
    ChannelBinding binding{};
    if (!source.export_keying_material(crypto::labels::kChannelExporter, context, binding)) {
        return std::unexpected(ChannelBindingError::Exporter);
    }
    return binding;
}

std::expected<ChannelBinding, ChannelBindingError> channel_exporter_binding(const ChannelBindingSource& source) {
    const auto alpn = source.negotiated_alpn();
    // A missing protocol and an unknown one end in the same error.
    const auto version = alpn ? session_protocol_version(*alpn) : std::nullopt;
    if (!version) {
        return std::unexpected(ChannelBindingError::SessionProtocolNotNegotiated);
    }
    return export_channel_binding(source, *version);
}

std::optional<std::string> GnutlsBindingSource::negotiated_alpn() const {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session_, &protocol) != GNUTLS_E_SUCCESS) {
        return std::nullopt;
    }
    // The datum carries a length and need not be null-terminated, so the size is passed along.
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

bool GnutlsBindingSource::export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                 std::span<std::uint8_t> out) const {
    return gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), out.size(),
                              reinterpret_cast<char*>(out.data())) == GNUTLS_E_SUCCESS;
}

}  // namespace korvane::relay::api
