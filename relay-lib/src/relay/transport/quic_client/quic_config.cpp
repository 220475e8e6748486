#include "relay/transport/quic_client/quic_config.hpp"

#include <gnutls/gnutls.h>

#include <mutex>

#include "quic/coding/invariant.hpp"
#include "quic/congestion/bbr3_config.hpp"
#include "quic/tls/client_crypto_config.hpp"
#include "relay/protocol/constants.hpp"

namespace korvane::relay::transport {

namespace {

// The default connection windows of a configuration built without settings.
constexpr std::uint32_t kDefaultConnectionReceiveWindow = 16'777'216;
constexpr std::uint64_t kDefaultSendWindow = 8'388'608;

// The relay asks for every ack-eliciting packet to be acknowledged within
// 1 ms, and the first round-trip estimate is 1 ms rather than 333 ms.
constexpr quic::Duration kRelayAckDelay = quic::Duration::from_millis(1);
constexpr quic::Duration kRelayInitialRtt = quic::Duration::from_millis(1);

// The datagram receive buffer: a 64th of the largest block plus 16 KiB.
constexpr std::uint64_t kDatagramBufferDivisor = 64;
constexpr std::uint64_t kDatagramBufferBase = 16'384;

}  // namespace

std::vector<std::string> build_session_alpn_list() {
    return {std::string(protocol::kSessionBatchAlpn), std::string(protocol::kSessionAlpn),
            std::string(protocol::kSessionAlpn169), std::string(protocol::kSessionAlpn168),
            std::string(kLegacyRelayAlpn)};
}

config::QuicConfig builtin_default_quic_settings() {
    config::QuicConfig settings;
    settings.idle_timeout_ms = 60'000;
    settings.keep_alive_interval_ms = 5'000;
    settings.ipv6 = false;
    return settings;
}

std::shared_ptr<const quic::TransportConfig> new_quic_transport_config(const config::QuicConfig& settings,
                                                                       std::uint32_t connection_receive_window,
                                                                       std::uint64_t send_window) {
    auto transport = std::make_shared<quic::TransportConfig>(*quic::default_transport_configuration());
    transport->max_idle_timeout = quic::VarInt::from_u64_unchecked(settings.idle_timeout_ms);
    transport->keep_alive_interval = quic::Duration::from_millis(settings.keep_alive_interval_ms);
    transport->initial_rtt = kRelayInitialRtt;
    transport->ack_frequency = quic::AckFrequencyConfig{
        .ack_eliciting_threshold = quic::VarInt::from_u32(1),
        .max_ack_delay = kRelayAckDelay,
        .reordering_threshold = quic::VarInt::from_u32(2),
    };
    transport->datagram_receive_buffer_size =
        static_cast<std::size_t>(settings.max_block_size / kDatagramBufferDivisor + kDatagramBufferBase);
    transport->max_concurrent_bidi_streams =
        quic::VarInt::from_u64_unchecked(std::uint64_t{settings.max_concurrent_bidi_streams} + 1);
    transport->max_concurrent_uni_streams =
        quic::VarInt::from_u64_unchecked(std::uint64_t{settings.max_concurrent_uni_streams} + 1);
    transport->stream_receive_window = quic::VarInt::from_u32(settings.flow_control.stream_receive_window_bytes);
    transport->receive_window = quic::VarInt::from_u32(connection_receive_window);
    transport->send_window = send_window;
    transport->send_fairness = false;
    auto bbr = std::make_shared<quic::congestion::Bbr3Config>();
    bbr->initial_window = settings.initial_window;
    transport->congestion_controller_factory = std::move(bbr);
    return transport;
}

void install_crypto_provider_once() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        const int rc = gnutls_global_init();
        if (rc < 0) quic::invariant_failed(std::string("TLS library initialisation failed: ") + gnutls_strerror(rc));
    });
}

bool SkipServerVerification::verify_server_certificate(const std::vector<std::vector<std::uint8_t>>&,
                                                       std::string_view) const {
    return true;
}

quic::CertificateVerifier SkipServerVerification::as_verifier() const {
    return [verifier = *this](const std::vector<std::vector<std::uint8_t>>& chain, std::string_view name) {
        return verifier.verify_server_certificate(chain, name);
    };
}

quic::ClientSettings build_quic_client_config(std::shared_ptr<const quic::TransportConfig> transport) {
    install_crypto_provider_once();
    quic::TlsSessionSettings tls;
    tls.alpn_protocols = build_session_alpn_list();
    // No certificate of our own: the credentials stay empty.
    tls.credentials = std::make_shared<quic::TlsCredentials>();
    tls.verifier = SkipServerVerification{}.as_verifier();
    auto crypto = quic::new_quic_client_crypto_config(std::move(tls));
    if (!crypto) quic::invariant_failed("Failed to create QuicClientConfig: " + crypto.error().to_string());
    quic::ClientSettings client(std::move(*crypto));
    client.transport = std::move(transport);
    return client;
}

quic::ClientSettings default_relay_client_config() {
    return build_quic_client_config(new_quic_transport_config(builtin_default_quic_settings(),
                                                              kDefaultConnectionReceiveWindow, kDefaultSendWindow));
}

}  // namespace korvane::relay::transport
